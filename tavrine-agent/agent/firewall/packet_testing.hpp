// Test helper: IPv4 packets with a TCP, UDP or ICMP header, lengths and checks consistent
// unless a test changes them.
#pragma once

#include <cstdint>
#include <vector>

namespace tavrine_agent::agent::firewall::testing {

// Builds IPv4 packets as byte vectors for tests. The TCP, UDP and ICMP builders each start from
// `ipv4`, which lays down a 20-byte header and a zeroed transport part, then write their own
// fields from offset 20. Bytes that no builder sets stay zero, checksums included.
constexpr std::uint32_t ip(int a, int b, int c, int d) {
  return static_cast<std::uint32_t>(a) << 24 | b << 16 | c << 8 | d;
}

inline constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

struct Packet {
  std::vector<std::uint8_t> bytes;
  std::size_t header_len = 20;
  // Big-endian, unchecked: `at + 1` must lie within `bytes`.
  void put16(std::size_t at, std::uint16_t v) {
    bytes[at] = static_cast<std::uint8_t>(v >> 8);
    bytes[at + 1] = static_cast<std::uint8_t>(v);
  }
  // Sets MF (more fragments).
  Packet& fragment() {
    bytes[6] |= 0x20;
    return *this;
  }
};

inline Packet ipv4(std::uint8_t protocol, std::uint32_t src, std::uint32_t dst,
                   std::size_t transport_len) {
  Packet p;
  p.bytes.assign(20 + transport_len, 0);
  // Version 4, IHL 5: 5 * 4 = 20, matching `header_len`.
  p.bytes[0] = 0x45;
  p.put16(2, static_cast<std::uint16_t>(p.bytes.size()));
  p.bytes[8] = 64;
  p.bytes[9] = protocol;
  for (int i = 0; i < 4; ++i) {
    p.bytes[12 + i] = static_cast<std::uint8_t>(src >> (24 - 8 * i));
    p.bytes[16 + i] = static_cast<std::uint8_t>(dst >> (24 - 8 * i));
  }
  return p;
}

inline Packet tcp(std::uint32_t src, std::uint16_t sport, std::uint32_t dst, std::uint16_t dport,
                  std::uint8_t flags) {
  Packet p = ipv4(6, src, dst, 20);
  p.put16(20, sport);
  p.put16(22, dport);
  // Data offset 5 words, so 20 bytes: the least `tcp_header_whole` accepts, and all of this
  // transport part.
  p.bytes[32] = 0x50;
  p.bytes[33] = flags;
  return p;
}

inline Packet udp(std::uint32_t src, std::uint16_t sport, std::uint32_t dst, std::uint16_t dport,
                  std::size_t payload = 4) {
  Packet p = ipv4(17, src, dst, 8 + payload);
  p.put16(20, sport);
  p.put16(22, dport);
  // Counts header and payload, 12 by default; `udp_header_whole` wants it equal to the transport
  // length.
  p.put16(24, static_cast<std::uint16_t>(8 + payload));
  return p;
}

inline Packet icmp(std::uint32_t src, std::uint32_t dst, std::uint8_t type, std::uint8_t code,
                   std::uint16_t id, std::size_t len = 8) {
  // `len` must be at least 6, as the id fills bytes 24 and 25. Types 13 and 14 with code 0 need 20
  // to pass `icmp_header_whole`.
  Packet p = ipv4(1, src, dst, len);
  p.bytes[20] = type;
  p.bytes[21] = code;
  p.put16(24, id);
  return p;
}

// An ICMP error from `src` to `dst` that quotes the first `quote` bytes of `original` (its header
// and 8 bytes when 0).
inline Packet icmp_error(std::uint32_t src, std::uint32_t dst, std::uint8_t type, std::uint8_t code,
                         const Packet& original, std::size_t quote = 0) {
  if (quote == 0) quote = original.header_len + 8;
  Packet p = icmp(src, dst, type, code, 0, 8 + quote);
  // The quote starts after both headers, 20 + 8 = 28, and must not exceed `original.bytes`.
  for (std::size_t i = 0; i < quote; ++i) p.bytes[28 + i] = original.bytes[i];
  return p;
}

}  // namespace tavrine_agent::agent::firewall::testing
