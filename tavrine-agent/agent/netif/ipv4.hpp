// The IPv4 reads and answers the datapath shares between its transmit and receive sides: the
// header decode that every packet goes through, and the ICMP errors it writes back.
//
// Pure and allocation-free (the answers are built into a caller's buffer); any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace tavrine_agent::agent::netif::ipv4 {

// A decoded packet's header: the IHL times 4, checked to lie within the packet.
struct ParsedHeader {
  std::size_t header_len = 0;
};

enum class DecodeError : std::uint8_t {
  TooShort,           // fewer than 20 bytes
  NotIpv4,            // a version other than 4
  HeaderLengthTooSmall,  // IHL below 5
  TruncatedHeader,    // fewer bytes than the IHL says
};
std::string_view to_string(DecodeError e);

// The total-length field plays no part: the packet is what the read returned.
std::expected<ParsedHeader, DecodeError> decode(std::span<const std::uint8_t> packet);

inline std::uint32_t source(std::span<const std::uint8_t> p) {
  return std::uint32_t{p[12]} << 24 | std::uint32_t{p[13]} << 16 | std::uint32_t{p[14]} << 8 |
         p[15];
}
inline std::uint32_t destination(std::span<const std::uint8_t> p) {
  return std::uint32_t{p[16]} << 24 | std::uint32_t{p[17]} << 16 | std::uint32_t{p[18]} << 8 |
         p[19];
}
inline bool dont_fragment(std::span<const std::uint8_t> p) {
  return (p[6] & 0x40) != 0;
}

// Dotted decimal into a fixed buffer (no allocation); the view lives as long as the buffer.
struct AddrText {
  std::array<char, 16> text{};
  std::size_t len = 0;
  std::string_view view() const { return {text.data(), len}; }
};
AddrText format_addr(std::uint32_t addr);

inline constexpr std::uint8_t kCodeHostUnreachable = 1;
inline constexpr std::uint8_t kCodeFragmentationNeeded = 4;
// 20-byte IPv4 header, 8-byte ICMP header, and a quote of at most a 60-byte header plus 8.
inline constexpr std::size_t kMaxIcmpErrorLen = 20 + 8 + 60 + 8;
using IcmpBuffer = std::array<std::uint8_t, kMaxIcmpErrorLen>;

// An ICMP destination-unreachable answer to `packet`, from its destination to its source, quoting
// its header and first 8 payload bytes (RFC 792). `next_hop_mtu` goes into the answer for code 4
// and is ignored otherwise. Returns the answer's length within `out`.
std::size_t build_icmp_unreachable(std::span<const std::uint8_t> packet, ParsedHeader header,
                                   std::uint8_t code, std::uint16_t next_hop_mtu, IcmpBuffer& out);

// RFC 1122: never answer an ICMP error with another, nor a packet to or from a broadcast or
// multicast address, nor a later fragment (its quote would not name the flow).
bool may_answer_with_icmp_error(std::span<const std::uint8_t> packet, ParsedHeader header);

// The Internet checksum (RFC 1071) of `data`.
std::uint16_t checksum(std::span<const std::uint8_t> data);

}  // namespace tavrine_agent::agent::netif::ipv4
