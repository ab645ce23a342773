// Reads of the IPv4 and transport headers that the firewall's checks share. `packet` is the
// whole packet, `header_len` the IHL times 4, which the caller has checked to lie within it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrine_agent::agent::firewall::packet {

inline constexpr std::uint8_t kIcmp = 1;
inline constexpr std::uint8_t kTcp = 6;
inline constexpr std::uint8_t kUdp = 17;

inline std::uint16_t be16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}
inline std::uint32_t be32(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint32_t>(p[at]) << 24 | static_cast<std::uint32_t>(p[at + 1]) << 16 |
         static_cast<std::uint32_t>(p[at + 2]) << 8 | p[at + 3];
}

inline std::uint8_t protocol(std::span<const std::uint8_t> p) {
  return p[9];
}
inline std::uint32_t source(std::span<const std::uint8_t> p) {
  return be32(p, 12);
}
inline std::uint32_t destination(std::span<const std::uint8_t> p) {
  return be32(p, 16);
}

// MF clear and fragment offset 0.
inline bool not_fragmented(std::span<const std::uint8_t> p) {
  return (p[6] & 0x20) == 0 && (p[6] & 0x1f) == 0 && p[7] == 0;
}

// The transport part's length (total length minus header), or -1 when the total length does
// not lie between the header length and the bytes received.
inline long transport_len(std::span<const std::uint8_t> p, std::size_t header_len) {
  std::size_t total = be16(p, 2);
  if (total < header_len || total > p.size()) return -1;
  return static_cast<long>(total - header_len);
}

// The TCP header is whole; fragmentation is not looked at.
inline bool tcp_header_whole(std::span<const std::uint8_t> p, std::size_t h) {
  long t = transport_len(p, h);
  if (t < 20) return false;
  std::uint8_t offset = p[h + 12];
  return offset >= 0x50 && static_cast<long>(offset >> 4) * 4 <= t;
}
inline bool udp_header_whole(std::span<const std::uint8_t> p, std::size_t h) {
  long t = transport_len(p, h);
  return not_fragmented(p) && t >= 8 && be16(p, h + 4) == t;
}
// Timestamp request and reply (13, 14 with code 0) are exactly 20 bytes.
inline bool icmp_header_whole(std::span<const std::uint8_t> p, std::size_t h) {
  long t = transport_len(p, h);
  if (!not_fragmented(p) || t < 8) return false;
  std::uint8_t type = p[h], code = p[h + 1];
  if ((type == 13 || type == 14) && code == 0) return t == 20;
  return true;
}

}  // namespace tavrine_agent::agent::firewall::packet
