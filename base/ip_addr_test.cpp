#include "base/ip_addr.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace base {
namespace {

Ipv6Addr v6_with(std::size_t at, std::uint8_t value) {
  Ipv6Addr a;
  a.octets[at] = value;
  return a;
}

// Equality is written out word by word: every address differs from every other, wherever the
// difference lies (either word of an IPv6 address, either end of an IPv4 one, or the family
// alone), and agrees with the ordering.
TEST(IpAddr, EqualityTellsEveryAddressFromEveryOther) {
  Ipv6Addr mapped;
  mapped.octets[10] = 0xff;
  mapped.octets[11] = 0xff;
  mapped.octets[12] = 192;
  mapped.octets[15] = 1;
  const std::vector<IpAddr> addrs = {
      Ipv4Addr{{192, 0, 0, 1}},
      Ipv4Addr{{192, 0, 0, 2}},
      Ipv4Addr{{10, 0, 0, 1}},
      Ipv4Addr{},
      Ipv6Addr{},
      v6_with(0, 0x20),
      v6_with(7, 1),
      v6_with(8, 1),
      v6_with(15, 1),
      mapped,
  };
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    const IpAddr copy = addrs[i];
    EXPECT_EQ(copy, addrs[i]) << to_string(copy);
    for (std::size_t j = 0; j < addrs.size(); ++j) {
      EXPECT_EQ(addrs[i] == addrs[j], i == j)
          << to_string(addrs[i]) << " vs " << to_string(addrs[j]);
      EXPECT_EQ(addrs[i] == addrs[j], (addrs[i] <=> addrs[j]) == 0);
    }
  }
}

TEST(SocketAddr, EqualityTakesEveryFieldIntoAccount) {
  const SocketAddr base{Ipv6Addr{}, 443, 0, 0};
  SocketAddr port = base, flow = base, scope = base, ip = base;
  port.port = 444;
  flow.flowinfo = 1;
  scope.scope_id = 7;
  ip.ip = v6_with(15, 1);
  EXPECT_EQ(base, SocketAddr(base));
  for (const SocketAddr& other : {port, flow, scope, ip})
    EXPECT_NE(base, other) << to_string(other);
}

}  // namespace
}  // namespace base
