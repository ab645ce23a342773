// Addresses between the controller model's form (host-order IPv4) and the socket layers' form.
#pragma once

#include <cstdint>

#include "base/ip_addr.hpp"
#include "tavrine-controller-api/ip.hpp"

namespace tavrine_agent::network {

inline base::IpAddr to_base(const tavrine_controller_api::ip::IpAddr& a) {
  if (a.is_v4()) {
    std::uint32_t v = a.v4().value;
    return base::Ipv4Addr{{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                           static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}};
  }
  return base::Ipv6Addr{a.v6().bytes};
}

inline tavrine_controller_api::ip::IpAddr from_base(const base::IpAddr& a) {
  namespace ip = tavrine_controller_api::ip;
  if (a.is_v4()) {
    const auto& o = a.v4().octets;
    return ip::IpAddr{ip::Ipv4Addr{static_cast<std::uint32_t>(o[0]) << 24 |
                                   static_cast<std::uint32_t>(o[1]) << 16 |
                                   static_cast<std::uint32_t>(o[2]) << 8 | o[3]}};
  }
  return ip::IpAddr{ip::Ipv6Addr{a.v6().octets}};
}

}  // namespace tavrine_agent::network
