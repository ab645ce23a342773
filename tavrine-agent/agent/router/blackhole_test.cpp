#include "tavrine-agent/agent/router/blackhole.hpp"

#include <gtest/gtest.h>

#include "runtime/manual.hpp"
#include "tavrine-agent/agent/agent_testing.hpp"
#include "tavrine-agent/agent/components/datapath_fakes.hpp"
#include "tavrine-agent/agent/router/route_table_testing.hpp"

namespace tavrine_agent::agent::router {
namespace blackhole_test {

using agent::testing::net;
using agent::testing::url;
using tavrine_controller_api::ip::parse_ip;
using testing::MemoryRouteTable;

constexpr std::uint32_t kIfIndex = 7;

SystemRoute v6(std::string_view dest, std::uint8_t len, std::optional<std::uint32_t> if_index,
               std::optional<std::string_view> gw = std::nullopt) {
  SystemRoute s{*parse_ip(dest), len, std::nullopt, if_index, std::nullopt, 4900};
  if (gw) s.gateway = *parse_ip(*gw);
  return s;
}

network::EffectiveRouteTable split() {
  network::EffectiveRouteTable t;
  for (auto d : {net(0, 1), net(0x80000000, 1)})
    t.emplace(d, network::EffectiveRoute{
                     {}, components::test_key(2), base::Ipv4Addr::from_u32(0x64400002), d});
  return t;
}

struct Rig {
  runtime::ManualRuntime rt;
  MemoryRouteTable table;
  std::optional<std::string> reconcile(bool wanted, std::optional<std::uint32_t> index = kIfIndex) {
    table.calls.clear();
    return rt.block_on(reconcile_ipv6_blackhole(table, index, wanted));
  }
};

TEST(Ipv6Blackhole, FollowsTheWantedFlag) {
  Rig r;
  EXPECT_FALSE(r.reconcile(false));
  EXPECT_EQ(r.table.calls, (std::vector<std::string>{"list"}));

  EXPECT_FALSE(r.reconcile(true));
  EXPECT_EQ(r.table.routes,
            (std::vector<SystemRoute>{v6("::", 1, kIfIndex), v6("8000::", 1, kIfIndex)}));

  // Only the missing half is added.
  r.table.routes.erase(r.table.routes.begin());
  EXPECT_FALSE(r.reconcile(true));
  EXPECT_EQ(r.table.count("add"), 1u);
  EXPECT_EQ(r.table.routes.size(), 2u);

  // Blackhole-shaped routes of others stay when the agent's own go.
  r.table.routes.push_back(v6("::", 1, 9));
  r.table.routes.push_back(v6("8000::", 1, kIfIndex, "fe80::1"));
  r.table.routes.push_back(v6("::", 2, kIfIndex));
  EXPECT_FALSE(r.reconcile(false));
  EXPECT_EQ(r.table.count("delete"), 2u);
  EXPECT_EQ(r.table.routes.size(), 3u);
}

TEST(Ipv6Blackhole, ReportsEveryFailure) {
  Rig r;
  EXPECT_EQ(r.reconcile(true, std::nullopt), "the TUN interface index is unknown");
  EXPECT_TRUE(r.table.calls.empty());
  EXPECT_FALSE(r.reconcile(false, std::nullopt));

  r.table.fail_add = [](const SystemRoute&) -> std::optional<RouteError> {
    return RouteError{RouteError::Kind::PermissionDenied, "1: error creating entry"};
  };
  EXPECT_EQ(r.reconcile(true), "failed to add " + debug_route(v6("::", 1, kIfIndex)) +
                                   ": 1: error creating entry; " + "failed to add " +
                                   debug_route(v6("8000::", 1, kIfIndex)) +
                                   ": 1: error creating entry");

  r.table.fail_list = RouteError{RouteError::Kind::Other, "105: Error getting table: {}"};
  EXPECT_EQ(r.reconcile(true), "failed to list routes: 105: Error getting table: {}");
  EXPECT_EQ(r.table.count("add"), 0u);
}

TEST(Ipv6Blackhole, StatusPerNetwork) {
  const std::string e = "the TUN interface index is unknown";
  const SettingsPart<bool> applied{true, std::nullopt}, none{}, failed{std::nullopt, e},
      old{std::nullopt, std::string("old")};
  struct Case {
    const char* what;
    bool full_tunnel;
    const SettingsPart<bool>& before;
    bool with_error;
    const SettingsPart<bool>& after;
  };
  const Case cases[] = {
      {"full tunnel, applied", true, none, false, applied},
      {"full tunnel, failed", true, applied, true, failed},
      {"other network, fine", false, applied, false, none},
      {"other network that showed the blackhole sees the failure", false, applied, true, failed},
      {"other network that showed an error keeps seeing it", false, old, true, failed},
      {"other network that showed nothing stays quiet", false, none, true, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NetworkStates networks;
    auto& st = networks[url("https://net.example/a")];
    if (c.full_tunnel) st.desired_state.routes.value = split();
    st.applied_state.ipv6_blackhole = c.before;
    record_blackhole_status(networks, c.with_error ? std::optional(e) : std::nullopt);
    EXPECT_EQ(st.applied_state.ipv6_blackhole, c.after);
  }
}

}  // namespace blackhole_test
}  // namespace tavrine_agent::agent::router
