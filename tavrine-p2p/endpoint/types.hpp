// Small shared values of the peer endpoint: candidate kinds, attempt keys, the candidate address
// helpers every module uses. Plain values.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/ip_addr.hpp"
#include "tavrine-p2p-proto/identity/identity.hpp"
#include "tavrine-p2p-proto/node/node.hpp"
#include "tavrine-p2p/endpoint/bind.hpp"

namespace tavrine_p2p::endpoint {

using base::Duration;
using base::Instant;
using base::IpAddr;
using base::SocketAddr;
using tavrine_p2p_proto::identity::PubKey;
using tavrine_p2p_proto::node::SuperPeerUrl;

// What a dialled candidate is: an address of the peer itself, or one reached through a relay.
enum class CandidateKind : std::uint8_t { Host = 0, Relay = 1 };
// The candidate kind recorded for a connection the peer opened to this node.
inline constexpr std::uint8_t kAcceptedKind = 2;
std::string_view to_string(CandidateKind k);

// One dial: a candidate socket address of one peer.
struct AttemptKey {
  SocketAddr candidate;
  PubKey peer;
  friend auto operator<=>(const AttemptKey&, const AttemptKey&) = default;
  friend bool operator==(const AttemptKey&, const AttemptKey&) = default;
};

// An IPv4-mapped IPv6 address folded to IPv4; any other IP unchanged.
IpAddr fold_ip(const IpAddr& ip);
// Same IP after folding, ports ignored.
bool same_ip(const SocketAddr& a, const SocketAddr& b);
// Same folded IP and the same port.
bool same_ip_port(const SocketAddr& a, const SocketAddr& b);

// The first instant after `t` on a grid of the clock `every` apart. Timers of many peers or
// connections that fall on one grid wake the driver together, a few times a second however many
// there are, instead of each at its own phase.
Instant next_on_grid(Instant t, Duration every);

// The synthetic IPv6 address of a peer behind a tunnel face: 0xfd, "TVRN", 0x01 0x00 0x01.
bool is_tunnel_mapped(const SocketAddr& a);

// The address in the form the bound socket sends to, or none when it cannot carry it: IPv4-only
// keeps IPv4, IPv6-only keeps IPv6, dual-stack maps IPv4 into ::ffff:0:0/96. Port 0 is refused,
// and so is an address no peer can be reached at: unspecified, broadcast, loopback, multicast
// and link-local ones (IPv4 also inside an IPv4-mapped address). IPv6 results carry no flow
// label and no scope.
std::optional<SocketAddr> filter_candidate_addr(const SocketAddr& a, UdpSocketMode mode);

// An IP network: the addresses whose first `prefix_len` bits are those of `addr`.
struct IpPrefix {
  IpAddr addr;
  std::uint8_t prefix_len = 0;
  // Same family and the same prefix bits; an IPv4-mapped address counts as its IPv4 address.
  bool contains(const IpAddr& ip) const;
  friend bool operator==(const IpPrefix&, const IpPrefix&) = default;
};
std::string to_string(const IpPrefix& p);

// The text form of a super-peer URL used as a map key.
inline std::string url_key(const SuperPeerUrl& u) { return std::string(u.as_str()); }

}  // namespace tavrine_p2p::endpoint
