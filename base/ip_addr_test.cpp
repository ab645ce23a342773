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

// Prefix arithmetic and the datapath's tries work on the number; packets, sockets and the kernel
// see the octets. The two meet only here: the first octet is the most significant, either way
// round, and numbers order as the addresses do.
TEST(Ipv4Addr, NumberIsTheOctetsFirstOctetMostSignificant) {
  struct Case {
    std::uint32_t number;
    std::array<std::uint8_t, 4> octets;
    const char* text;
  };
  const Case cases[] = {
      {0x00000000, {0, 0, 0, 0}, "0.0.0.0"},
      {0x00000001, {0, 0, 0, 1}, "0.0.0.1"},
      {0xc0000201, {192, 0, 2, 1}, "192.0.2.1"},
      {0x0a0b0c0d, {10, 11, 12, 13}, "10.11.12.13"},
      {0x80000000, {128, 0, 0, 0}, "128.0.0.0"},
      {0xffffffff, {255, 255, 255, 255}, "255.255.255.255"},
  };
  for (const auto& c : cases) {
    const Ipv4Addr a = Ipv4Addr::from_u32(c.number);
    EXPECT_EQ(a.octets, c.octets) << c.text;
    EXPECT_EQ(Ipv4Addr{c.octets}.to_u32(), c.number) << c.text;
    EXPECT_EQ(a.to_string(), c.text);
    for (const auto& d : cases)
      EXPECT_EQ(a < Ipv4Addr::from_u32(d.number), c.number < d.number) << c.text << " " << d.text;
  }
  static_assert(Ipv4Addr::from_u32(0x7f000001).octets[0] == 127);
}

}  // namespace
}  // namespace base
