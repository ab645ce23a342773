#include "tavrine-agent/agent/display.hpp"

#include <gtest/gtest.h>

namespace tavrine_agent::agent::display {
namespace {

namespace ip = tavrine_controller_api::ip;

PubKey key(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(b);
  return PubKey(bytes);
}

Ipv4Net net(std::string_view t) {
  return *ip::parse_ipv4_net(t);
}

TEST(ResourceRows, KeepOrderAndFillEveryColumn) {
  auto served = served_resource_rows({net("10.2.0.0/16"), net("10.1.0.0/16")});
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(served[0].destination, "10.2.0.0/16");
  EXPECT_EQ(served[1].type, "IP");

  std::vector<EffectiveRoute> routes = {
      {{key(1)}, key(1), *ip::parse_ipv4("100.64.0.1"), net("10.0.0.0/8")},
      {{key(2)}, key(2), *ip::parse_ipv4("100.64.0.2"), net("0.0.0.0/0")},
  };
  auto rows = accessible_resource_rows(routes, {{key(1), "gw-one"}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (ResourceRow{"IP", "10.0.0.0/8", "100.64.0.1", "gw-one", key(1).to_string()}));
  EXPECT_EQ(rows[1], (ResourceRow{"IP", "0.0.0.0/0", "100.64.0.2", "-", key(2).to_string()}));
  EXPECT_EQ(rows[1].gateway_pubkey.size(), 64u);
}

TEST(FmtOptionalValueWithError, FourCombinations) {
  EffectiveRouteTable empty;
  auto table_text = network::fmt_route_table(empty);
  EXPECT_EQ(fmt_optional_value_with_error(std::nullopt, std::nullopt), "None");
  EXPECT_EQ(fmt_optional_value_with_error(std::nullopt, "no tun"), "None (Error: no tun)");
  EXPECT_EQ(fmt_optional_value_with_error(empty, std::nullopt), table_text);
  EXPECT_NE(table_text, "None");
  EXPECT_EQ(fmt_optional_value_with_error(empty, "e"), table_text + " (Error: e)");
  EXPECT_EQ(fmt_ipv6_blackhole_state(true, std::nullopt), "blackholed into the TUN");
  EXPECT_EQ(fmt_ipv6_blackhole_state(false, "x"), "None (Error: x)");
  EXPECT_EQ(debug(Initiator::Destination), "Destination");
  EXPECT_EQ(debug(ClockSkewOperation::Pairing), "Pairing");
}

}  // namespace
}  // namespace tavrine_agent::agent::display
