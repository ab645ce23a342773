// IP addresses and socket addresses as they appear in frames, tokens and transport parameters.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <variant>

namespace quorel_proto {

struct Ipv4Addr {
  std::array<std::uint8_t, 4> octets{};
  friend auto operator<=>(const Ipv4Addr&, const Ipv4Addr&) = default;
};
struct Ipv6Addr {
  std::array<std::uint8_t, 16> octets{};
  friend auto operator<=>(const Ipv6Addr&, const Ipv6Addr&) = default;
};

struct IpAddr {
  std::variant<Ipv4Addr, Ipv6Addr> v;
  IpAddr() = default;
  IpAddr(Ipv4Addr a) : v(a) {}
  IpAddr(Ipv6Addr a) : v(a) {}
  bool is_v4() const { return std::holds_alternative<Ipv4Addr>(v); }
  const Ipv4Addr& v4() const { return std::get<Ipv4Addr>(v); }
  const Ipv6Addr& v6() const { return std::get<Ipv6Addr>(v); }
  friend auto operator<=>(const IpAddr&, const IpAddr&) = default;
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

struct SocketAddr {
  IpAddr ip;
  std::uint16_t port = 0;
  friend auto operator<=>(const SocketAddr&, const SocketAddr&) = default;
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// "1.2.3.4" or the RFC 5952 form of an IPv6 address.
std::string to_string(const IpAddr& ip);
// "1.2.3.4:443" or "[2001:db8::1]:443".
std::string to_string(const SocketAddr& a);

}  // namespace quorel_proto
