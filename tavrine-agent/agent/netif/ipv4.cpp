/*
 * Checks raw IPv4 packets and builds ICMP answers to them in network byte order. Decoding comes
 * first: it guarantees the 20 fixed bytes that the address reads, the answer filter and the
 * builder index without a check, and its header length tells them where the payload starts. The
 * filter decides whether a packet may be answered; the builder does not ask it, so the caller has
 * to.
 */
#include "tavrine-agent/agent/netif/ipv4.hpp"

#include <algorithm>

namespace tavrine_agent::agent::netif::ipv4 {

std::string_view to_string(DecodeError e) {
  switch (e) {
    case DecodeError::TooShort:
      return "packet shorter than an IPv4 header";
    case DecodeError::NotIpv4:
      return "not an IPv4 packet";
    case DecodeError::HeaderLengthTooSmall:
      return "IPv4 header length below 5 words";
    case DecodeError::TruncatedHeader:
      return "packet shorter than its IPv4 header length";
  }
  return "unknown decode error";
}

std::expected<ParsedHeader, DecodeError> decode(std::span<const std::uint8_t> p) {
  // Must stay the first check, since the next one reads p[0], which an empty packet does not have.
  if (p.size() < 20) return std::unexpected(DecodeError::TooShort);
  if ((p[0] >> 4) != 4) return std::unexpected(DecodeError::NotIpv4);
  // The low nibble counts 32-bit words: 0x45 gives 5, so 20 bytes, and 0x46 gives 6, so 24 bytes.
  std::size_t ihl = p[0] & 0x0f;
  if (ihl < 5) return std::unexpected(DecodeError::HeaderLengthTooSmall);
  if (p.size() < ihl * 4) return std::unexpected(DecodeError::TruncatedHeader);
  return ParsedHeader{ihl * 4};
}

AddrText format_addr(std::uint32_t addr) {
  AddrText out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned octet = (addr >> shift) & 0xff;
    char digits[3];
    int n = 0;
    // Digits come out lowest first, 100 as 0, 0, 1, and are copied back in reverse. Testing at the
    // end gives a zero octet its single digit.
    do {
      digits[n++] = static_cast<char>('0' + octet % 10);
      octet /= 10;
    } while (octet != 0);
    while (n > 0) out.text[out.len++] = digits[--n];
    if (shift != 0) out.text[out.len++] = '.';
  }
  return out;
}

std::uint16_t checksum(std::span<const std::uint8_t> data) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += std::uint32_t{data[i]} << 8 | data[i + 1];
  // An odd last byte counts as the high half of a word padded with zero.
  if (i < data.size()) sum += std::uint32_t{data[i]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

namespace {

void put16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 8);
  at[1] = static_cast<std::uint8_t>(v);
}

bool broadcast_or_multicast(std::uint32_t addr) {
  return addr == 0xffffffffu || (addr >> 28) == 0xe;
}

}  // namespace

std::size_t build_icmp_unreachable(std::span<const std::uint8_t> packet, ParsedHeader header,
                                   std::uint8_t code, std::uint16_t next_hop_mtu,
                                   IcmpBuffer& out) {
  // A 1500-byte packet with a 20-byte header is quoted for 28 bytes, an answer of 56; a 24-byte
  // packet is quoted whole, an answer of 52.
  std::size_t quote = std::min(packet.size(), header.header_len + 8);
  std::size_t total = 20 + 8 + quote;
  std::uint8_t* ip = out.data();
  // Both checksum fields must be zero while they are summed, and the caller's buffer may hold
  // anything.
  std::fill(out.begin(), out.begin() + 28, std::uint8_t{0});
  ip[0] = 0x45;
  put16(ip + 2, static_cast<std::uint16_t>(total));
  ip[6] = 0x40;  // DF
  ip[8] = 64;
  ip[9] = 1;
  std::copy_n(packet.data() + 16, 4, ip + 12);  // from the unanswered packet's destination
  std::copy_n(packet.data() + 12, 4, ip + 16);  // to its source
  put16(ip + 10, checksum({ip, 20}));
  std::uint8_t* icmp = ip + 20;
  icmp[0] = 3;
  icmp[1] = code;
  if (code == kCodeFragmentationNeeded) put16(icmp + 6, next_hop_mtu);
  std::copy_n(packet.data(), quote, icmp + 8);
  // Covers the quote too, so it has to come after the copy.
  put16(icmp + 2, checksum({icmp, 8 + quote}));
  return total;
}

bool may_answer_with_icmp_error(std::span<const std::uint8_t> p, ParsedHeader header) {
  if (broadcast_or_multicast(destination(p)) || broadcast_or_multicast(source(p))) return false;
  // The low five bits of byte 6 and all of byte 7 form the fragment offset. The flag bits are
  // masked out, so a first fragment can still be answered.
  if ((p[6] & 0x1f) != 0 || p[7] != 0) return false;
  if (p[9] == 1) {
    // Only queries (echo request and the like) may be answered; every error type is left alone.
    if (p.size() < header.header_len + 1) return false;
    std::uint8_t type = p[header.header_len];
    if (type == 3 || type == 4 || type == 5 || type == 11 || type == 12) return false;
  }
  return true;
}

}  // namespace tavrine_agent::agent::netif::ipv4
