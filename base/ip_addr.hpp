// IP addresses and socket addresses, shared by the UDP socket layer and the QUIC protocol so that
// an address crosses between them unchanged.
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <string>
#include <variant>

namespace base {

struct Ipv4Addr {
  std::array<std::uint8_t, 4> octets{};  // as on the wire
  constexpr Ipv4Addr() = default;
  // Not an aggregate, so that a number in braces (`Ipv4Addr{1}`) does not quietly become the
  // first octet: numbers go through `from_u32`.
  constexpr Ipv4Addr(std::array<std::uint8_t, 4> o) : octets(o) {}
  // The address as a number, first octet most significant (192.0.2.1 is 0xc0000201): prefix
  // masks and ranges compute on it, and it orders as the octets do.
  static constexpr Ipv4Addr from_u32(std::uint32_t v) {
    return Ipv4Addr{{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                     static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}};
  }
  constexpr std::uint32_t to_u32() const {
    return std::uint32_t{octets[0]} << 24 | std::uint32_t{octets[1]} << 16 |
           std::uint32_t{octets[2]} << 8 | std::uint32_t{octets[3]};
  }
  std::string to_string() const;  // "192.0.2.1"
  friend auto operator<=>(const Ipv4Addr&, const Ipv4Addr&) = default;
};
struct Ipv6Addr {
  std::array<std::uint8_t, 16> octets{};
  friend auto operator<=>(const Ipv6Addr&, const Ipv6Addr&) = default;
  // ::ffff:0:0/96.
  bool is_v4_mapped() const;
  std::string to_string() const;  // RFC 5952
};

struct IpAddr {
  std::variant<Ipv4Addr, Ipv6Addr> v;
  IpAddr() = default;
  IpAddr(Ipv4Addr a) : v(a) {}
  IpAddr(Ipv6Addr a) : v(a) {}
  bool is_v4() const { return std::holds_alternative<Ipv4Addr>(v); }
  const Ipv4Addr& v4() const { return std::get<Ipv4Addr>(v); }
  const Ipv6Addr& v6() const { return std::get<Ipv6Addr>(v); }
  std::string to_string() const;
  friend auto operator<=>(const IpAddr&, const IpAddr&) = default;
  // Written out, in words: the variant's own comparison visits through a table of calls and the
  // octet arrays' through memcmp, and every received packet compares addresses.
  friend bool operator==(const IpAddr& a, const IpAddr& b) {
    if (a.v.index() != b.v.index()) return false;
    if (const auto* x = std::get_if<Ipv4Addr>(&a.v)) {
      return std::bit_cast<std::uint32_t>(x->octets) ==
             std::bit_cast<std::uint32_t>(std::get_if<Ipv4Addr>(&b.v)->octets);
    }
    if (const auto* x = std::get_if<Ipv6Addr>(&a.v)) {
      using Words = std::array<std::uint64_t, 2>;
      const auto p = std::bit_cast<Words>(x->octets);
      const auto q = std::bit_cast<Words>(std::get_if<Ipv6Addr>(&b.v)->octets);
      return p[0] == q[0] && p[1] == q[1];
    }
    return true;  // both valueless
  }
};

// An IPv4 or IPv6 socket address; `flowinfo` and `scope_id` mean something for IPv6 only, and
// take part in comparisons.
struct SocketAddr {
  IpAddr ip = Ipv6Addr{};
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;
  std::uint32_t scope_id = 0;
  std::string to_string() const;
  friend auto operator<=>(const SocketAddr&, const SocketAddr&) = default;
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// "192.0.2.1" or the RFC 5952 form of an IPv6 address.
std::string to_string(const IpAddr& ip);
// "192.0.2.1:443", "[2001:db8::1]:443", "[fe80::1%7]:443".
std::string to_string(const SocketAddr& a);

// An IPv4 address as ::ffff:a.b.c.d with the same port (flow info and scope 0); any other
// address unchanged.
SocketAddr v4_mapped(const SocketAddr& a);

}  // namespace base
