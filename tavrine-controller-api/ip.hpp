// IPv4/IPv6 addresses and networks in the text forms that network definitions use. Networks keep
// the address as written (host bits included); membership compares only the prefix bits.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "base/ip_addr.hpp"

namespace tavrine_controller_api::ip {

// The parsers' reasons: "invalid IPv4 address syntax", "invalid IP address syntax",
// "invalid socket address syntax".
inline constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address syntax";
inline constexpr std::string_view kInvalidIp = "invalid IP address syntax";
inline constexpr std::string_view kInvalidSocketAddr = "invalid socket address syntax";

// The addresses are the socket layer's own, so that a value passes between the definitions, the
// datapath and the sockets unchanged.
using base::IpAddr;
using base::Ipv4Addr;
using base::Ipv6Addr;
using base::SocketAddr;

// The mask of a prefix length 0..=32; defined for 0 and 32 (no shift by the full width).
constexpr std::uint32_t ipv4_mask(std::uint8_t prefix) {
  return prefix == 0 ? 0u : prefix >= 32 ? 0xffffffffu : ~0u << (32 - prefix);
}

struct Ipv4Net {
  Ipv4Addr addr;  // as written
  std::uint8_t prefix = 32;
  std::uint32_t network() const { return addr.to_u32() & ipv4_mask(prefix); }
  std::uint32_t broadcast() const { return network() | ~ipv4_mask(prefix); }
  bool contains(Ipv4Addr a) const { return (a.to_u32() & ipv4_mask(prefix)) == network(); }
  bool has_host_bits() const { return (addr.to_u32() & ~ipv4_mask(prefix)) != 0; }
  std::string to_string() const;
  friend auto operator<=>(const Ipv4Net&, const Ipv4Net&) = default;
};

struct Ipv6Net {
  Ipv6Addr addr;
  std::uint8_t prefix = 128;
  bool contains(const Ipv6Addr& a) const;
  std::string to_string() const;
  friend auto operator<=>(const Ipv6Net&, const Ipv6Net&) = default;
};

struct IpNet {
  std::variant<Ipv4Net, Ipv6Net> net;
  bool is_v4() const { return net.index() == 0; }
  // Same family and equal prefix bits.
  bool contains(const IpAddr& a) const;
  std::string to_string() const;
  friend auto operator<=>(const IpNet&, const IpNet&) = default;
};

// Dotted quad, four decimal octets 0..=255 (no leading zeros beyond a single 0), nothing else.
std::expected<Ipv4Addr, std::string_view> parse_ipv4(std::string_view text);
std::expected<Ipv6Addr, std::string_view> parse_ipv6(std::string_view text);
std::expected<IpAddr, std::string_view> parse_ip(std::string_view text);
// Address "/" prefix of one or two digits (IPv4, at most 32) or up to three digits (IPv6, at
// most 128). The whole text, nothing trimmed.
std::expected<Ipv4Net, std::string_view> parse_ipv4_net(std::string_view text);
std::expected<IpNet, std::string_view> parse_ip_net(std::string_view text);
// "a.b.c.d:port" or "[v6]:port", port 0..=65535 decimal.
std::expected<SocketAddr, std::string_view> parse_socket_addr(std::string_view text);

// Unicode White_Space trimming, as every text step of the definitions uses. The one trimmer of
// the system: the agent's settings and login options trim with it too.
std::string_view trim(std::string_view text);
// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t c);

}  // namespace tavrine_controller_api::ip
