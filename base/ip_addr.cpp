#include "base/ip_addr.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace base {

bool Ipv6Addr::is_v4_mapped() const {
  return std::all_of(octets.begin(), octets.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         octets[10] == 0xff && octets[11] == 0xff;
}

std::string to_string(const IpAddr& ip) {
  if (ip.is_v4()) {
    const auto& o = ip.v4().octets;
    return fmt::format("{}.{}.{}.{}", o[0], o[1], o[2], o[3]);
  }
  const auto& o = ip.v6().octets;
  std::array<std::uint16_t, 8> g{};
  for (std::size_t i = 0; i < 8; ++i)
    g[i] = static_cast<std::uint16_t>(o[2 * i] << 8 | o[2 * i + 1]);
  if (ip.v6().is_v4_mapped()) return fmt::format("::ffff:{}.{}.{}.{}", o[12], o[13], o[14], o[15]);
  // The longest run of two or more zero groups collapses to "::" (the first such run on a tie).
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

std::string Ipv4Addr::to_string() const {
  return base::to_string(IpAddr{*this});
}
std::string Ipv6Addr::to_string() const {
  return base::to_string(IpAddr{*this});
}
std::string IpAddr::to_string() const {
  return base::to_string(*this);
}

std::string to_string(const SocketAddr& a) {
  if (a.ip.is_v4()) return fmt::format("{}:{}", to_string(a.ip), a.port);
  if (a.scope_id != 0) return fmt::format("[{}%{}]:{}", to_string(a.ip), a.scope_id, a.port);
  return fmt::format("[{}]:{}", to_string(a.ip), a.port);
}

std::string SocketAddr::to_string() const {
  return base::to_string(*this);
}

SocketAddr v4_mapped(const SocketAddr& a) {
  if (!a.ip.is_v4()) return a;
  Ipv6Addr mapped{};
  mapped.octets[10] = 0xff;
  mapped.octets[11] = 0xff;
  std::copy(a.ip.v4().octets.begin(), a.ip.v4().octets.end(), mapped.octets.begin() + 12);
  return SocketAddr{mapped, a.port};
}

}  // namespace base
