// The raw packets of the DNS road through the TUN device: an error reply built straight from a
// query's bytes (without decoding it), and one IPv4 packet carrying one UDP datagram, which every
// reply to a local client and every query towards an exit node travels in. Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "tavrine-agent/agent/dns/io.hpp"
#include "tavrine-controller-api/ip.hpp"

namespace tavrine_agent::agent::dns {

using tavrine_controller_api::ip::SocketAddr;

// The big-endian 16-bit value and the IPv4 address at `at` (the caller checked the length).
inline std::uint16_t read_u16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}
inline tavrine_controller_api::ip::Ipv4Addr read_ipv4(std::span<const std::uint8_t> p,
                                                      std::size_t at) {
  return {{p[at], p[at + 1], p[at + 2], p[at + 3]}};
}

// A 12-byte header with the query's ID (0 below 2 bytes), QR set, `rcode`, the query's opcode
// and RD bit (from 4 bytes on), and the query's question section when it lies whole within the
// bytes (QDCOUNT 0 and no question otherwise). Never fails.
std::vector<std::uint8_t> build_error_reply(std::span<const std::uint8_t> query,
                                            std::uint8_t rcode);

// IPv4 (20-byte header, identification 0, DF, TTL 64) and UDP with both checksums. Errors:
// "src: Only IPv4 supported", "dst: Only IPv4 supported" (invalid input), "payload too large
// for one IPv4 packet" (invalid input).
std::expected<std::vector<std::uint8_t>, IoError> build_ipv4_udp_packet(
    const SocketAddr& source, const SocketAddr& destination, std::span<const std::uint8_t> payload);
// The same headers written into the first 28 bytes of `packet`, whose payload already follows
// them: for callers that reuse one buffer. The same errors.
inline constexpr std::size_t kIpv4UdpHeaders = 28;
std::expected<void, IoError> frame_ipv4_udp_packet(const SocketAddr& source,
                                                   const SocketAddr& destination,
                                                   std::span<std::uint8_t> packet);

}  // namespace tavrine_agent::agent::dns
