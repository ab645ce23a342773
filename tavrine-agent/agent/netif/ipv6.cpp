#include "tavrine-agent/agent/netif/ipv6.hpp"

#include <algorithm>

namespace tavrine_agent::agent::netif::ipv6 {
namespace {

constexpr std::uint8_t kIcmpv6 = 58;
constexpr std::uint8_t kDestinationUnreachable = 1;

bool multicast(const std::uint8_t* addr) {
  return addr[0] == 0xff;
}
bool unspecified(const std::uint8_t* addr) {
  return std::all_of(addr, addr + 16, [](std::uint8_t b) { return b == 0; });
}

void put16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 8);
  at[1] = static_cast<std::uint8_t>(v);
}

std::uint32_t sum(const std::uint8_t* p, std::size_t n, std::uint32_t acc) {
  std::size_t i = 0;
  for (; i + 1 < n; i += 2) acc += std::uint32_t{p[i]} << 8 | p[i + 1];
  if (i < n) acc += std::uint32_t{p[i]} << 8;
  return acc;
}

}  // namespace

bool may_answer_with_error(std::span<const std::uint8_t> p) {
  if (p.size() < kHeaderLen || p[0] >> 4 != 6) return false;
  const std::uint8_t* src = p.data() + 8;
  const std::uint8_t* dst = p.data() + 24;
  if (multicast(src) || multicast(dst) || unspecified(src)) return false;
  // Error messages are types 0 to 127; an ICMPv6 header behind extension headers is not looked
  // for, so such a packet counts as no error.
  if (p[6] == kIcmpv6) return p.size() > kHeaderLen && p[kHeaderLen] >= 128;
  return true;
}

std::size_t build_unreachable(std::span<const std::uint8_t> packet, std::uint8_t code,
                              ErrorBuffer& out) {
  const std::size_t quote = std::min(packet.size(), kMaxErrorLen - kHeaderLen - 8);
  const std::size_t payload = 8 + quote;
  std::uint8_t* ip = out.data();
  std::fill(out.begin(), out.begin() + kHeaderLen + 8, std::uint8_t{0});
  ip[0] = 0x60;
  put16(ip + 4, static_cast<std::uint16_t>(payload));
  ip[6] = kIcmpv6;
  ip[7] = 64;
  std::copy_n(packet.data() + 24, 16, ip + 8);  // from the unanswered packet's destination
  std::copy_n(packet.data() + 8, 16, ip + 24);  // to its source
  std::uint8_t* icmp = ip + kHeaderLen;
  icmp[0] = kDestinationUnreachable;
  icmp[1] = code;
  std::copy_n(packet.data(), quote, icmp + 8);
  // The pseudo-header: both addresses, the upper-layer length and the next header.
  std::uint32_t acc = sum(ip + 8, 32, 0) + static_cast<std::uint32_t>(payload) + kIcmpv6;
  acc = sum(icmp, payload, acc);
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  put16(icmp + 2, static_cast<std::uint16_t>(~acc));
  return kHeaderLen + payload;
}

}  // namespace tavrine_agent::agent::netif::ipv6
