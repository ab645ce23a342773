// The gateway's packet reads and builds: the forwarding set's membership rule, the intake's
// parsers of a peer's TCP, UDP and ICMP packets, and the IPv4/UDP reply with its fragments.
//
// Pure and without locks; any thread. The parsers never copy packet bytes: the records they
// fill share the received buffer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "quorel-proto/bytes.hpp"
#include "tavrine-agent/network/routes.hpp"

namespace tavrine_agent::agent::gateway::userspace {

using Bytes = quorel_proto::Bytes;
using network::Ipv4Net;
using network::PubKey;

inline constexpr std::uint8_t kProtoIcmp = 1;
inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::uint8_t kProtoUdp = 17;

// The IPv4 destinations a gateway forwards. Host bits of a stored prefix are ignored, /0 covers
// every address and /32 exactly one.
using ForwardingSet = std::set<Ipv4Net>;
bool forwarding_contains(const ForwardingSet& set, std::uint32_t addr);
bool prefix_covers(const Ipv4Net& net, std::uint32_t addr);

// Peer, source and destination (address and port) of a relayed TCP or UDP flow; ports and
// addresses in host order.
struct FlowKey {
  PubKey peer;
  std::uint32_t src = 0;
  std::uint16_t src_port = 0;
  std::uint32_t dst = 0;
  std::uint16_t dst_port = 0;
  friend auto operator<=>(const FlowKey&, const FlowKey&) = default;
};
struct PeerHash {
  std::size_t operator()(const PubKey& k) const noexcept;
};
struct FlowKeyHash {
  std::size_t operator()(const FlowKey& k) const noexcept;
};

inline std::uint16_t be16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}
inline std::uint32_t be32(std::span<const std::uint8_t> p, std::size_t at) {
  return std::uint32_t{p[at]} << 24 | std::uint32_t{p[at + 1]} << 16 |
         std::uint32_t{p[at + 2]} << 8 | p[at + 3];
}
inline void put16(std::span<std::uint8_t> p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}
inline void put32(std::span<std::uint8_t> p, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
// More Fragments set or a non-zero offset.
inline bool is_fragment(std::span<const std::uint8_t> p) {
  return (p[6] & 0x20) != 0 || (be16(p, 6) & 0x1fff) != 0;
}

// One's-complement sum (RFC 1071) of `data` added to `sum`, not folded.
std::uint32_t checksum_add(std::uint32_t sum, std::span<const std::uint8_t> data);
std::uint16_t checksum_fold(std::uint32_t sum);
// The sum of the IPv4 pseudo-header for a transport segment of `length` bytes.
std::uint32_t pseudo_header_sum(std::uint32_t src, std::uint32_t dst, std::uint8_t protocol,
                                std::size_t length);
// Writes the header checksum of the IPv4 header at the front of `packet`.
void write_ipv4_checksum(std::span<std::uint8_t> packet, std::size_t header_len);
// Writes the TCP or UDP checksum of the segment after `header_len` (its field zeroed first); a
// computed UDP checksum of 0 goes out as 0xffff.
void write_transport_checksum(std::span<std::uint8_t> packet, std::size_t header_len,
                              std::size_t total_len);
// Whether the TCP checksum of the segment after `header_len` up to `total_len` is right.
bool tcp_checksum_ok(std::span<const std::uint8_t> packet, std::size_t header_len,
                     std::size_t total_len);

// A peer's TCP segment, checked as the intake needs it; the key's peer is left for the caller.
struct ParsedTcp {
  FlowKey key;
  bool bare_syn = false;  // SYN set, ACK clear
};
std::optional<ParsedTcp> parse_tcp_segment(std::span<const std::uint8_t> packet,
                                           std::size_t header_len);

// A peer's UDP datagram: its key (peer left out) and where its payload lies in the packet.
struct ParsedUdp {
  FlowKey key;
  std::size_t payload_offset = 0;
  std::size_t payload_len = 0;
};
std::optional<ParsedUdp> parse_udp_datagram(std::span<const std::uint8_t> packet,
                                            std::size_t header_len);

// A peer's ICMP message: every byte after the header up to the packet's end (the total length
// is not consulted). None for a fragment, fewer than 8 bytes, or a Timestamp or Timestamp Reply
// (code 0) that is not exactly 20 bytes.
struct ParsedIcmp {
  std::uint8_t type = 0;
  std::uint8_t code = 0;
  std::uint16_t identifier = 0;  // bytes 4-5, meaningful for Echo
  std::uint16_t sequence = 0;    // bytes 6-7
};
std::optional<ParsedIcmp> parse_icmp_message(std::span<const std::uint8_t> packet,
                                             std::size_t header_len);
inline bool is_echo_request(const ParsedIcmp& m) {
  return m.type == 8 && m.code == 0;
}

// The IPv4 identification of the next reply that needs fragmenting, process-wide, from 0.
std::uint16_t take_fragment_id();

// The reply to a UDP flow's peer, from the key's `dst`:`dst_port` to its `src`:`src_port`, one
// packet or its fragments when it is longer than `mtu`. Errors: "UDP payload too large for an
// IPv4 packet", "MTU too small for IPv4 fragmentation", "invalid IPv4 total length".
std::expected<std::vector<Bytes>, std::string> build_udp_response_packets(
    const FlowKey& key, std::span<const std::uint8_t> payload, std::uint16_t mtu);

// `packet` (a complete IPv4 packet with DF free to clear) split into fragments of at most `mtu`
// bytes, in offset order, all with identification `id` (none: the next `take_fragment_id`,
// taken once the packet passed its checks).
std::expected<std::vector<Bytes>, std::string> fragment_ipv4(std::span<const std::uint8_t> packet,
                                                             std::uint16_t mtu,
                                                             std::optional<std::uint16_t> id);

// A bare IPv4 header (no options) at the front of `out`: DF set, identification 0, TTL 64.
void write_ipv4_header(std::span<std::uint8_t> out, std::size_t total_len, std::uint8_t protocol,
                       std::uint32_t src, std::uint32_t dst);

}  // namespace tavrine_agent::agent::gateway::userspace
