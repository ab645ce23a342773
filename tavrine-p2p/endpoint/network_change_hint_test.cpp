#include "tavrine-p2p/endpoint/network_change_hint.hpp"

#include <gtest/gtest.h>

#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_p2p::endpoint {
namespace {

IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return base::Ipv4Addr{{a, b, c, d}};
}
IpAddr mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  base::Ipv6Addr m{};
  m.octets[10] = m.octets[11] = 0xff;
  m.octets[12] = a, m.octets[13] = b, m.octets[14] = c, m.octets[15] = d;
  return m;
}
underlay::UnderlayInterface iface(std::string name, std::uint32_t index, std::vector<IpAddr> ips) {
  underlay::UnderlayInterface i{std::move(name), {}, index, 0};
  for (auto& ip : ips) i.addresses.push_back({ip, false});
  return i;
}

TEST(NetworkChangeHint, TakesTheAddressesOfTheBoundInterfacesByNameOrIndex) {
  const std::vector<underlay::UnderlayInterface> interfaces{
      iface("eth0", 2, {v4(10, 0, 0, 5)}),
      iface("wlan0", 3, {v4(192, 168, 1, 9)}),
      iface("eth1", 4, {mapped(192, 0, 2, 1)}),
  };
  struct Case {
    const char* what;
    std::vector<UdpInterfaceBinding> bindings;
    std::set<IpAddr> expected;
  };
  const Case cases[] = {
      {"by name only", {{"eth0", std::nullopt}}, {v4(10, 0, 0, 5)}},
      {"another name, the index of wlan0", {{"renamed", 3}}, {v4(192, 168, 1, 9)}},
      {"both families' bindings", {{"eth0", 2}, {"wlan0", std::nullopt}}, {v4(10, 0, 0, 5), v4(192, 168, 1, 9)}},
      {"an IPv4-mapped address folds to IPv4", {{"eth1", 4}}, {v4(192, 0, 2, 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto hint = network_change_hint(interfaces, c.bindings);
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->local_ips(), c.expected);
  }
}

TEST(NetworkChangeHint, NoAddressOnTheBoundInterfacesGivesNoHint) {
  tavrine_p2p_proto::testing::LogCapture log;
  const std::vector<underlay::UnderlayInterface> interfaces{iface("eth0", 2, {}),
                                                            iface("eth1", 4, {v4(10, 0, 0, 5)})};
  EXPECT_FALSE(network_change_hint(interfaces, {{"eth0", 2}}));
  EXPECT_FALSE(network_change_hint(interfaces, {}));
  auto lines = log.matching("No local addresses on the bound interfaces; leaving path recovery to quorel's default");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("eth0"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("index: Some(2)"), std::string::npos) << lines[0];
}

TEST(NetworkChangeHint, APathIsViableWithoutALocalAddressOrOnABoundOne) {
  LocalAddressesHint hint({v4(192, 0, 2, 1)});
  EXPECT_TRUE(hint.is_path_viable(std::nullopt));
  EXPECT_TRUE(hint.is_path_viable(SocketAddr{mapped(192, 0, 2, 1), 5000, 0, 0}));
  EXPECT_TRUE(hint.is_path_viable(SocketAddr{v4(192, 0, 2, 1), 5000, 0, 0}));
  EXPECT_FALSE(hint.is_path_viable(SocketAddr{v4(192, 0, 2, 2), 5000, 0, 0}));
  // As QUIC asks it: by the local IP of the path's previous network path.
  quorel_proto::NetworkPath gone{SocketAddr{v4(198, 18, 0, 1), 4433, 0, 0}, v4(10, 9, 9, 9)};
  quorel_proto::NetworkPath kept{SocketAddr{v4(198, 18, 0, 1), 4433, 0, 0}, mapped(192, 0, 2, 1)};
  quorel_proto::NetworkPath unknown{SocketAddr{v4(198, 18, 0, 1), 4433, 0, 0}, std::nullopt};
  EXPECT_FALSE(hint.is_path_recoverable(quorel_proto::PathId{0}, gone));
  EXPECT_TRUE(hint.is_path_recoverable(quorel_proto::PathId{0}, kept));
  EXPECT_TRUE(hint.is_path_recoverable(quorel_proto::PathId{1}, unknown));
  EXPECT_EQ(hint.debug(), "LocalAddressesHint { local_ips: {192.0.2.1} }");
}

}  // namespace
}  // namespace tavrine_p2p::endpoint
