// Which path of a multipath peer connection carries the peer's datagrams: the ranking of path
// candidates, the switch rule with its hysteresis against the selected path, and the test that
// classifies a path's remote address as relayed.
//
// Pure functions over plain values; no lock, no clock, no allocation in `rank_paths`. Path
// selection calls `rank_paths` under the connection's "path state" lock; the super-peer client
// uses the same rule for the paths of its HTTP/3 connection (never relayed, never stale).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/ip_addr.hpp"

namespace tavrine_p2p::endpoint::path_ranking {

using base::Duration;
using base::IpAddr;
using base::SocketAddr;

// What `rank_paths` ranks for one path.
struct PathCandidate {
  Duration rtt{};            // the path's current RTT estimate
  std::uint32_t path_id = 0;  // the QUIC multipath path id
  bool relayed = false;       // the path runs through a relay
  IpAddr remote_ip;           // the IP of the path's remote address
  // A path that no longer answers (the path state decides: a relayed one silent for 12 s, a
  // direct one whose packets wait for their acknowledgement); always false on super-peer paths.
  bool stale = false;
};

// One path as collected for selection: its candidate (stale false) and what the caller needs to
// find receive progress between runs.
struct PathCandidateRecord {
  PathCandidate candidate;
  SocketAddr remote;
  std::uint64_t rx_counter = 0;  // grows while the path receives
  std::uint32_t path_id = 0;
  bool own_relay_flag = false;  // the path itself says it is relayed
};

// The addresses a connection's path state treats as relays. Only IPs are compared.
struct RelayAddressSet {
  std::set<SocketAddr> relay_addresses_a;
  std::set<SocketAddr> relay_addresses_b;
  // The connection's own remote address (made or accepted on) counts as a relay address.
  bool made_to_relay = false;
};

// The least RTT lead a path of the same class needs to replace the selected one.
inline constexpr Duration kPathSwitchMargin = std::chrono::milliseconds(5);
// The RTT bonus of a native IPv6 direct path.
inline constexpr Duration kNativeIpv6Bonus = std::chrono::milliseconds(3);

// Smaller is better, compared element by element: stale, relayed, adjusted RTT, not native IPv6,
// path id. A relayed path that answers goes before a direct one that no longer does.
struct PathRankKey {
  bool stale = false;
  bool relayed = false;
  Duration adjusted_rtt{};
  bool not_native_ipv6 = false;
  std::uint32_t path_id = 0;
  friend auto operator<=>(const PathRankKey&, const PathRankKey&) = default;
};

// An IPv4-mapped IPv6 address as the IPv4 address in its last four bytes; others unchanged.
IpAddr canonical_ip(const IpAddr& ip);

// Direct, IPv6 and not IPv4-mapped.
bool is_native_ipv6(const PathCandidate& c);
PathRankKey path_rank_key(const PathCandidate& c);

// The fold that finds the best candidate: starts from `first` and its key, walks `rest` in
// order, and replaces the running best only with a strictly smaller key (the earlier stays on a
// tie).
std::pair<PathRankKey, const PathCandidate*> min_path_candidate(
    std::span<const PathCandidate> rest, PathRankKey first_key, const PathCandidate& first);

// The path to switch to, or none when the current selection stays. A better class (fresh before
// stale, then direct before relayed) switches at once; within a class the current path must be
// at least 5 ms slower (adjusted RTTs) than the best.
std::optional<std::uint32_t> rank_paths(std::span<const PathCandidate> candidates,
                                        std::optional<std::uint32_t> current);

// Whether `remote` is a relay: its IP (IPv4-mapped taken as IPv4) is in either relay set, ports
// ignored; or, with `made_to_relay`, it equals the connection's remote in canonical form, port
// included.
bool is_relay_address(const SocketAddr& remote, const SocketAddr& connection_remote,
                      const RelayAddressSet& relays);

// The candidates of one connection in path-id order: `build(path_id)` yields a record or none
// (the path is gone, or the path state excludes it); nones are skipped.
template <typename PathIds, typename Build>
std::vector<PathCandidateRecord> collect_path_candidates(const PathIds& path_ids, Build&& build) {
  std::vector<PathCandidateRecord> out;
  out.reserve(4);
  for (const auto& id : path_ids) {
    std::optional<PathCandidateRecord> r = build(id);
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace tavrine_p2p::endpoint::path_ranking
