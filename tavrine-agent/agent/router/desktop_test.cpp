#include "tavrine-agent/agent/router/desktop.hpp"

#include <gtest/gtest.h>

#include "runtime/manual.hpp"
#include "tavrine-agent/agent/agent_testing.hpp"
#include "tavrine-agent/agent/components/datapath_fakes.hpp"
#include "tavrine-agent/agent/firewall/effective.hpp"
#include "tavrine-agent/agent/router/route_table_testing.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::agent::router {
namespace {

using agent::testing::net;
using agent::testing::url;
using components::test_key;
using network::Ipv4Addr;
using testing::MemoryRouteTable;

constexpr std::uint32_t kIfIndex = 7;
const char* kUrl = "https://net.example/a";

EffectiveRoute route(std::uint32_t dest, std::uint8_t len, std::uint32_t gw, std::uint8_t pk,
                     std::vector<std::uint8_t> pool = {}) {
  EffectiveRoute r;
  r.dest = net(dest, len);
  r.gw = Ipv4Addr::from_u32(gw);
  r.gw_pk = test_key(pk);
  for (auto p : pool) r.pool.push_back(test_key(p));
  return r;
}

EffectiveRouteTable list(std::vector<EffectiveRoute> routes) {
  EffectiveRouteTable t;
  for (auto& r : routes) t.insert_or_assign(r.dest, r);
  return t;
}

const EffectiveRoute kA = route(0x0a000000, 8, 0x64400002, 2);
const EffectiveRoute kB = route(0xc0a80100, 24, 0x64400003, 3);

// One network driven through successive applies, its applied record carried forward as the agent
// core does.
struct Rig {
  runtime::ManualRuntime rt;
  std::shared_ptr<MemoryRouteTable> table = std::make_shared<MemoryRouteTable>();
  DesktopRouter router{table};
  components::ApplyPlan plan;
  Rig() {
    plan.tun_if_index = kIfIndex;
    NetworkState& st = plan.network_table[url(kUrl)];
    st.applied_state.address.value = OverlayAddress{Ipv4Addr::from_u32(0x64400001), 10};
  }
  NetworkState& state() { return plan.network_table.at(url(kUrl)); }
  void want(std::optional<EffectiveRouteTable> routes) {
    state().desired_state.routes.value = routes;
  }
  AppliedRoutes& applied() { return state().applied_state.routes; }
  void apply() {
    table->calls.clear();
    rt.block_on(router.apply(plan));
  }
  bool in_table(const EffectiveRoute& r) const {
    for (const auto& s : table->routes)
      if (s == system_route(r, kIfIndex)) return true;
    return false;
  }
};

TEST(DesktopRouter, ProgramsDesiredRoutesAndLeavesThemAlone) {
  Rig r;
  r.want(list({kA, kB}));
  r.apply();
  EXPECT_TRUE(r.in_table(kA));
  EXPECT_TRUE(r.in_table(kB));
  ASSERT_TRUE(r.applied().value);
  EXPECT_TRUE(firewall::route_set_eq(*r.applied().value, list({kA, kB})));
  EXPECT_FALSE(r.applied().error);
  SystemRoute programmed = system_route(kA, kIfIndex);
  EXPECT_EQ(programmed.metric, 4900u);
  EXPECT_EQ(programmed.destination.v4().to_u32(), 0x0a000000u);
  EXPECT_EQ(programmed.gateway->v4().to_u32(), 0x64400002u);

  // In the desired state: one listing (plus the blackhole's), no change, nothing logged.
  tavrine_p2p_proto::testing::LogCapture log("tavrine_agent::agent::router=trace");
  r.apply();
  EXPECT_EQ(r.table->calls, (std::vector<std::string>{"list", "list"}));
  EXPECT_TRUE(log.lines().empty());
}

TEST(DesktopRouter, RestoresARouteRemovedExternally) {
  Rig r;
  r.want(list({kA, kB}));
  r.apply();
  std::erase(r.table->routes, system_route(kB, kIfIndex));
  tavrine_p2p_proto::testing::LogCapture log;
  r.apply();
  std::vector<std::string> warn;
  for (const auto& l :
       log.matching("Route " + firewall::debug_route(kB) + " has been removed externally."))
    if (l.find("WARN") != std::string::npos) warn.push_back(l);
  EXPECT_EQ(warn.size(), 1u);
  EXPECT_EQ(log.matching("route does already exist: " + firewall::debug_route(kA)).size(), 1u);
  EXPECT_EQ(r.table->count("add"), 1u);
  EXPECT_TRUE(r.in_table(kB));
  EXPECT_FALSE(r.applied().error);
  EXPECT_EQ(r.applied().value->size(), 2u);
}

// A system route stands for an applied one only with the same destination, prefix and gateway.
TEST(DesktopRouter, ARouteCountsAsListedOnlyWithItsDestinationPrefixAndGateway) {
  struct Case {
    const char* name;
    std::function<void(SystemRoute&)> change;
  };
  const Case cases[] = {
      {"another gateway",
       [](SystemRoute& s) {
         s.gateway = IpAddr{Ipv4Addr::from_u32(0x64400009)};
         s.metric = 100;
       }},
      {"a longer prefix", [](SystemRoute& s) { s.prefix_len = 25; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.want(list({kA, kB}));
    r.apply();
    auto it = std::ranges::find(r.table->routes, system_route(kB, kIfIndex));
    ASSERT_NE(it, r.table->routes.end());
    c.change(*it);
    r.apply();
    EXPECT_EQ(r.table->count("add"), 1u);
    EXPECT_TRUE(r.in_table(kB));
    EXPECT_TRUE(r.in_table(kA));
  }
}

TEST(DesktopRouter, ChangesOnlyWhatDiffers) {
  Rig r;
  r.want(list({kA, kB}));
  r.apply();
  // A new pool alone is recorded without touching the table.
  EffectiveRoute pooled = route(0x0a000000, 8, 0x64400002, 2, {4, 5});
  r.want(list({pooled, kB}));
  r.apply();
  EXPECT_EQ(r.table->count("add") + r.table->count("delete"), 0u);
  EXPECT_EQ(r.applied().value->at(kA.dest).pool.size(), 2u);
  // A new gateway: the old route goes, the new one comes.
  EffectiveRoute moved = route(0x0a000000, 8, 0x64400009, 9);
  r.want(list({moved, kB}));
  r.apply();
  EXPECT_EQ(r.table->count("delete"), 1u);
  EXPECT_EQ(r.table->count("add"), 1u);
  EXPECT_FALSE(r.in_table(kA));
  EXPECT_TRUE(r.in_table(moved));
  // An empty list: everything goes, the record is an empty list.
  r.want(EffectiveRouteTable{});
  r.apply();
  EXPECT_TRUE(r.table->routes.empty());
  ASSERT_TRUE(r.applied().value);
  EXPECT_TRUE(r.applied().value->empty());
  EXPECT_FALSE(r.applied().error);
}

TEST(DesktopRouter, FailedDeletesAreKeptWithTheirErrorUntilTheySucceed) {
  Rig r;
  r.want(list({kA, kB}));
  r.apply();
  r.want(std::nullopt);
  r.table->fail_delete = [](const SystemRoute& s) -> std::optional<RouteError> {
    if (s.prefix_len == 8)
      return RouteError{RouteError::Kind::PermissionDenied, "1: error deleting entry"};
    return std::nullopt;
  };
  tavrine_p2p_proto::testing::LogCapture log;
  r.apply();
  EXPECT_EQ(log.matching("Failed to delete route " + firewall::debug_route(kA) +
                         ": 1: error deleting entry")
                .size(),
            1u);
  EXPECT_FALSE(r.in_table(kB));
  ASSERT_TRUE(r.applied().value);  // still programmed, so still remembered
  EXPECT_TRUE(firewall::route_set_eq(*r.applied().value, list({kA})));
  EXPECT_EQ(r.applied().error,
            "Failed to delete route " + firewall::debug_route(kA) + ": 1: error deleting entry");

  r.table->fail_delete = nullptr;
  r.apply();
  EXPECT_TRUE(r.table->routes.empty());
  EXPECT_TRUE(r.applied().empty());

  // A route already gone counts as deleted.
  r.want(list({kA}));
  r.apply();
  r.table->routes.clear();
  r.want(std::nullopt);
  r.state().applied_state.address.value.reset();  // no verification without an address
  r.apply();
  EXPECT_EQ(r.table->count("delete"), 1u);
  EXPECT_TRUE(r.applied().empty());
}

TEST(DesktopRouter, WaitsForTheAddressBeforeAdding) {
  Rig r;
  r.state().applied_state.address.value.reset();
  r.table->routes.push_back(system_route(kA, kIfIndex));  // left from an earlier run
  r.want(list({kA, kB}));
  r.apply();
  EXPECT_EQ(r.table->count("add") + r.table->count("delete"), 0u);
  EXPECT_FALSE(r.applied().value);
  EXPECT_EQ(r.applied().error, "TUN device does not exist.");

  r.state().applied_state.address.value = OverlayAddress{Ipv4Addr::from_u32(0x64400001), 10};
  tavrine_p2p_proto::testing::LogCapture log;
  r.apply();
  EXPECT_EQ(log.matching("route does already exist").size(), 1u);
  EXPECT_EQ(r.table->count("add"), 1u);
  EXPECT_EQ(r.applied().value->size(), 2u);
}

TEST(DesktopRouter, RecordsTheFirstAddFailure) {
  Rig r;
  r.table->fail_add = [](const SystemRoute&) -> std::optional<RouteError> {
    return RouteError{RouteError::Kind::InvalidInput, "22: error creating entry"};
  };
  r.want(list({kA, kB}));
  r.apply();
  EXPECT_TRUE(r.applied().value->empty());
  EXPECT_EQ(r.applied().error,
            "Cannot add route 10.0.0.0/8 via 100.64.0.2: 22: error creating entry");

  // The table refuses to list: nothing is added and no text is recorded.
  r.table->fail_add = nullptr;
  r.table->fail_list = RouteError{RouteError::Kind::Other, "105: Error getting table: {}"};
  tavrine_p2p_proto::testing::LogCapture log;
  r.apply();
  EXPECT_EQ(log.matching("Failed to list existing routes").size(), 1u);
  EXPECT_EQ(r.table->count("add"), 0u);
  EXPECT_FALSE(r.applied().error);
}

TEST(DesktopRouter, NamesTheNetworkThatAlreadyRoutesADestination) {
  Rig r;
  const char* other = "https://user:secret@other.example/b";
  NetworkState& o = r.plan.network_table[url(other)];
  o.applied_state.address.value = OverlayAddress{Ipv4Addr::from_u32(0x64500001), 10};
  o.applied_state.routes.value = list({route(0x0a000000, 8, 0x64400063, 8)});
  o.desired_state.routes = o.applied_state.routes;
  r.table->routes.push_back(system_route(route(0x0a000000, 8, 0x64400063, 8), kIfIndex));
  r.want(list({kA}));
  r.apply();
  ASSERT_TRUE(r.applied().error);
  EXPECT_EQ(*r.applied().error,
            "Cannot add route 10.0.0.0/8 via 100.64.0.2: destination is already routed by network "
            "https://****@other.example/b via 100.64.0.99");
  r.plan.network_names[std::string(url(other).href())] = "Office";
  r.apply();
  EXPECT_EQ(*r.applied().error,
            "Cannot add route 10.0.0.0/8 via 100.64.0.2: destination is already routed by network "
            "Office via 100.64.0.99");
}

TEST(DesktopRouter, ExtraRoutesAndUnknownInterfaceIndex) {
  Rig r;
  r.plan.tun_if_index.reset();
  EffectiveRoute own = route(0x0a010203, 32, 0x64400002, 2);
  EffectiveRoute shadowed = route(0x0a010203, 32, 0x64400004, 4);
  EffectiveRoute host = route(0x0a010204, 32, 0x64400004, 4);
  r.want(list({own}));
  r.plan.extra_routes[kUrl] = list({shadowed, host});
  r.apply();
  EXPECT_TRUE(firewall::route_set_eq(*r.applied().value, list({own, host})));
  ASSERT_EQ(r.table->routes.size(), 2u);
  for (const auto& s : r.table->routes) EXPECT_FALSE(s.if_index);
}

TEST(MergeRouteLists, OwnRoutesWin) {
  EffectiveRoute own = route(0x0a000000, 8, 1, 1);
  EffectiveRoute extra = route(0x0a000000, 8, 2, 2);
  EXPECT_FALSE(merge_route_lists(std::nullopt, nullptr));
  auto only_extra = list({extra});
  EXPECT_EQ(merge_route_lists(std::nullopt, &only_extra)->at(extra.dest).gw, extra.gw);
  EXPECT_EQ(merge_route_lists(list({own}), &only_extra)->at(own.dest).gw, own.gw);
}

}  // namespace
}  // namespace tavrine_agent::agent::router
