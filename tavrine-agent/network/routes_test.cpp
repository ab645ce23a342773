/*
 * These tests build route tables from destination text and gateway keys, then compare the
 * resulting entries, error messages and printed text with exact expected values. Small helpers
 * turn numbers and literals into keys, networks and table entries, so a gateway can be recognised
 * by its number. The first group covers conversion into a route table, the later ones the
 * splitting of a default route and the column layout of the printout.
 */
#include "tavrine-agent/network/routes.hpp"

#include <gtest/gtest.h>

namespace tavrine_agent::network {
namespace {

namespace ip = tavrine_controller_api::ip;

PubKey key(std::uint8_t b) {
  // All 32 bytes get the same value, so key(1) and key(2) differ and a failed comparison shows
  // which gateway was picked.
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(b);
  return PubKey(bytes);
}

ConvertedRoute entry(std::string dest, std::vector<PubKey> gateways = {key(1)}) {
  return ConvertedRoute{std::move(dest), std::move(gateways), {}};
}

Ipv4Net net(std::string_view text) {
  // The parse result is dereferenced unchecked, so callers must pass text that parses as an IPv4
  // subnet.
  return *ip::parse_ipv4_net(text);
}

TEST(BuildRouteTable, ResourceWinsOverRouteAndBareAddressIsHost) {
  auto t = build_route_table({entry("10.1.0.0/16", {key(2)}), entry("10.1.0.5")},
                             {entry("10.1.0.0/16")});
  ASSERT_TRUE(t) << t.error();
  ASSERT_EQ(t->routes.size(), 2u);
  // key(1) is the resource's gateway and key(2) the route's, so this tells which list won.
  EXPECT_EQ(t->routes.at(net("10.1.0.0/16")).gateways, std::vector<PubKey>{key(1)});
  EXPECT_TRUE(t->routes.contains(net("10.1.0.5/32")));
}

TEST(BuildRouteTable, Errors) {
  struct Case {
    std::vector<ConvertedRoute> routes, resources;
    std::string error;
  };
  // A repeat within one list is refused, unlike the same destination in both lists, which the
  // previous test accepts. The messages say "resource destination" even for entries of the route
  // list.
  std::vector<Case> cases = {
      {{entry("10.1.0.0/16"), entry("10.1.0.0/16")},
       {},
       "duplicate route destination: 10.1.0.0/16"},
      {{},
       {entry("10.1.0.0/16"), entry("10.1.0.0/16")},
       "duplicate route destination: 10.1.0.0/16"},
      {{}, {entry("*.svc.example", {})}, "no gateway for resource destination *.svc.example"},
      // An empty pool would leave nothing to route through: refused for IPv4 too.
      {{entry("10.2.0.0/16", {})}, {}, "no gateway for resource destination 10.2.0.0/16"},
      {{}, {entry("")}, "invalid resource destination '': destination must not be empty"},
      {{entry("intranet")},
       {},
       "invalid resource destination 'intranet': expected IPv4 subnet, IPv4 address, domain, or "
       "wildcard domain"},
  };
  for (auto& c : cases) {
    auto t = build_route_table(c.routes, c.resources);
    ASSERT_FALSE(t) << c.error;
    EXPECT_EQ(t.error(), c.error);
  }
}

TEST(BuildRouteTable, DomainResourceTakesFirstGateway) {
  auto t = build_route_table({}, {entry("*.svc.example", {key(3), key(4)})});
  ASSERT_TRUE(t);
  // A domain has no subnet to be keyed by, so it lands in `resources` and leaves `routes` empty.
  EXPECT_TRUE(t->routes.empty());
  ASSERT_EQ(t->resources.size(), 1u);
  EXPECT_EQ(t->resources[0].pattern.to_string(), "*.svc.example");
  EXPECT_EQ(t->resources[0].gateway, key(3));
}

EffectiveRoute route(std::string_view dest, std::uint8_t gw) {
  // The gateway number also forms the address: gw 2 gives 0x0a000002, which is 10.0.0.2.
  return EffectiveRoute{{key(gw)}, key(gw), Ipv4Addr::from_u32(0x0a000000u + gw), net(dest)};
}

TEST(StaticSplitRoutes, ReplacesDefaultKeepingExistingHalf) {
  EffectiveRouteTable t;
  t.emplace(net("0.0.0.0/0"), route("0.0.0.0/0", 1));
  // The upper half already has its own gateway, key(2). Splitting must add only the missing lower
  // half, with key(1) from the default route.
  t.emplace(net("128.0.0.0/1"), route("128.0.0.0/1", 2));
  EXPECT_FALSE(has_static_split_routes(t));
  static_split_routes(t);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t.at(net("0.0.0.0/1")).gw_pk, key(1));
  // The destination stored in the entry has to change along with its map key.
  EXPECT_EQ(t.at(net("0.0.0.0/1")).dest, net("0.0.0.0/1"));
  EXPECT_EQ(t.at(net("128.0.0.0/1")).gw_pk, key(2));
  EXPECT_TRUE(has_static_split_routes(t));
  EXPECT_FALSE(has_static_split_routes({}));
}

TEST(StaticSplitRoutes, DefaultWithHostBitsIsSplitToo) {
  EffectiveRouteTable t;
  t.emplace(net("10.0.0.1/0"), route("10.0.0.1/0", 1));
  static_split_routes(t);
  EXPECT_TRUE(has_static_split_routes(t));
  EXPECT_EQ(t.size(), 2u);
}

TEST(FmtRouteTable, PadsColumnsAndSortsByAddress) {
  std::string header = "Destination Gateway         PubKey" + std::string(58, ' ') + "\n";
  EXPECT_EQ(fmt_route_table({}), header);
  EffectiveRouteTable t;
  // Inserted with the higher address first, so the expected text also checks the sorting. This
  // destination has 18 characters and widens the first column from the 11 of its heading.
  t.emplace(net("100.100.100.100/32"), route("100.100.100.100/32", 2));
  t.emplace(net("10.0.0.0/8"), route("10.0.0.0/8", 1));
  std::string text = fmt_route_table(t);
  std::string expected = "Destination        Gateway         PubKey" + std::string(58, ' ') + "\n" +
                         "10.0.0.0/8         10.0.0.1        " +
                         std::string(64, '0').replace(0, 64, key(1).to_string()) + "\n" +
                         "100.100.100.100/32 10.0.0.2        " + key(2).to_string() + "\n";
  EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace tavrine_agent::network
