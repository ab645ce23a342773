// Tunnel-mapped addresses and the table of (peer address, face) pairs behind them.
//
// QUIC knows every peer by a socket address; a peer reached through a super peer's tunnel has
// none on this host. Each (peer address, face) pair therefore gets a synthetic IPv6 address in
// fd54:5652:4e01:1::/64 whose low 64 bits are a per-transport counter that never repeats.
//
// Threads: every operation may run on any thread. Lookups and refreshes take the map's read
// lock only (the use stamp is atomic); creating, evicting, expiring and retiring take the write
// lock. The hash maps are keyed with a per-map random SipHash key because the tunnel picks the
// peer addresses. A poisoned lock ends the calling task (fatal), except in face retirement.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.hpp"
#include "base/ip_addr.hpp"
#include "base/poison_mutex.hpp"
#include "base/siphash.hpp"

namespace tavrine_p2p::endpoint::transport {

using base::Instant;
using base::SocketAddr;

// Numbers faces within one transport; starts at 1, never reused.
struct TunnelFaceId {
  std::uint64_t value = 0;
  friend auto operator<=>(const TunnelFaceId&, const TunnelFaceId&) = default;
};
// "TunnelFaceId(3)".
std::string to_string(TunnelFaceId id);

// A tunnel-mapped IPv6 address: fd 'T' 'V' 'R' 'N' 01 00 01, then the mapping number big-endian.
struct TunnelMappedAddr {
  std::array<std::uint8_t, 16> octets{};
  friend auto operator<=>(const TunnelMappedAddr&, const TunnelMappedAddr&) = default;

  static TunnelMappedAddr from_number(std::uint64_t number) noexcept;
  std::uint64_t number() const noexcept;
};

inline constexpr std::array<std::uint8_t, 8> kTunnelMappedPrefix = {0xfd, 0x54, 0x56, 0x52,
                                                                    0x4e, 0x01, 0x00, 0x01};
inline constexpr std::uint16_t kTunnelMappedPort = 12345;
inline constexpr std::size_t kLiveMappingsPerFace = 1024;
inline constexpr std::uint64_t kMappingIdleLimitMs = 120000;
inline constexpr std::size_t kRetiredRecords = 1024;
inline constexpr std::size_t kRetiredNotesPerFace = 1024;

// The mapped address of an IPv6 socket address in the prefix (port, flow info and scope ignored);
// none for anything else, IPv4 included.
std::optional<TunnelMappedAddr> recognise_mapped(const SocketAddr& addr) noexcept;
// The socket form QUIC sees: port 12345, flow info 0, scope 0.
SocketAddr mapped_socket_addr(const TunnelMappedAddr& addr) noexcept;
// "fd54:5652:4e01:1::7".
std::string to_string(const TunnelMappedAddr& addr);

struct TunnelMappedKey {
  SocketAddr peer_addr;
  TunnelFaceId face_id;
  friend bool operator==(const TunnelMappedKey&, const TunnelMappedKey&) = default;
};

struct TunnelMapping {
  TunnelMappedKey key;
  TunnelMappedAddr addr;
  std::atomic<std::uint64_t> last_seen_ms{0};
};

struct RetiredTunnelAddr {
  std::string super_peer_url;
  SocketAddr peer_addr;
  TunnelFaceId face_id;
  friend bool operator==(const RetiredTunnelAddr&, const RetiredTunnelAddr&) = default;
};

// Keyed hashing of the map keys (the tunnel chooses peer addresses, so the seed is secret).
struct KeyedHash {
  base::SipKey key;
  std::size_t operator()(const TunnelMappedKey& k) const noexcept;
  std::size_t operator()(const TunnelMappedAddr& a) const noexcept;
  std::size_t operator()(const TunnelFaceId& f) const noexcept;
};

struct TunnelAddrMapInner {
  explicit TunnelAddrMapInner(base::SipKey key);

  template <typename K, typename V>
  using Map = std::unordered_map<K, V, KeyedHash>;

  Map<TunnelMappedKey, std::shared_ptr<TunnelMapping>> forward;
  Map<TunnelMappedAddr, std::shared_ptr<TunnelMapping>> live_reverse;
  Map<TunnelFaceId, std::vector<TunnelMappedAddr>> by_face;
  Map<TunnelMappedAddr, RetiredTunnelAddr> retired;
  std::deque<TunnelMappedAddr> retired_order;
  Map<TunnelFaceId, std::deque<SocketAddr>> retired_notes;
  // Faces already retired: a pair met through one of them afterwards (a receive that took the
  // face before it went, a send that chose it) gets a retired address, never a live one that
  // would outlive its face.
  std::unordered_set<TunnelFaceId, KeyedHash> retired_faces;
  std::deque<TunnelFaceId> retired_faces_order;

  // Takes a live mapping out of the tables, leaving a note for its face and a retired record.
  void retire_mapping(const TunnelMappedAddr& addr, const std::string& super_peer_url);
  // The same for an address already taken out of its face's list.
  void retire_unlisted(const TunnelMappedAddr& addr, const std::string& super_peer_url);
  // Remembers a retired address, forgetting the oldest beyond 1024.
  void record_retired(const TunnelMappedAddr& addr, RetiredTunnelAddr record);
  // Remembers a retired face, forgetting the oldest beyond 1024.
  void record_retired_face(TunnelFaceId face);
  // Empty when the invariants hold, else what is broken (for tests).
  std::string check_invariants() const;
};

class TunnelAddrMap {
 public:
  explicit TunnelAddrMap(Instant epoch);
  TunnelAddrMap(const TunnelAddrMap&) = delete;
  TunnelAddrMap& operator=(const TunnelAddrMap&) = delete;

  // The address of the pair, created on first use (evicting one of the face's mappings when the
  // face already holds 1024) and refreshed otherwise. Never fails.
  TunnelMappedAddr map_peer(const TunnelMappedKey& key, const std::string& super_peer_url,
                            Instant now);
  // The key of a live mapping (a use: it refreshes the mapping), or none.
  std::optional<TunnelMappedKey> resolve_live(const TunnelMappedAddr& addr, Instant now);
  std::optional<RetiredTunnelAddr> lookup_retired(const TunnelMappedAddr& addr);

  // Retires every mapping of the face idle for 120 s or more.
  void expire_face(TunnelFaceId face, const std::string& super_peer_url, Instant now);
  // The peer addresses of the face's mappings retired one by one, oldest first; emptied.
  std::vector<SocketAddr> take_retired_notes(TunnelFaceId face);

  // Whole milliseconds from the epoch; 0 before it.
  std::uint64_t stamp(Instant now) const noexcept;

  base::PoisonRwLock<TunnelAddrMapInner>& inner() noexcept { return inner_; }
  Instant epoch() const noexcept { return epoch_; }

 private:
  base::PoisonRwLock<TunnelAddrMapInner> inner_;
  std::atomic<std::uint64_t> next_tunnel_addr_{1};
  Instant epoch_;
};

}  // namespace tavrine_p2p::endpoint::transport
