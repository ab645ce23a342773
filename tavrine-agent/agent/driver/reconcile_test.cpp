#include "tavrine-agent/agent/driver/reconcile.hpp"

#include <gtest/gtest.h>

#include "tavrine-agent/agent/apply_merge.hpp"
#include "tavrine-agent/agent/driver/testing.hpp"

namespace tavrine_agent::agent::driver {
namespace {

using namespace testing;

TEST(EvaluateReconcile, DriftCases) {
  ReconcileNetwork enabled_addr{false, true, false, true};
  ReconcileNetwork disabled_addr{true, true, true, true};
  ReconcileNetwork enabled_routes{false, false, true, true};
  ReconcileNetwork drifted{false, false, false, false};
  ReconcileNetwork disabled_drifted{true, false, false, false};
  struct Case {
    const char* name;
    bool should_apply;
    std::optional<bool> dns;
    std::size_t forwardings;
    std::vector<ReconcileNetwork> networks;
    bool runtime_drift, super_peers_match, firewall_drift;
    ReconcileReasons want;
  };
  auto R = [](bool s, bool d, bool sys, bool tries, bool applied, bool sp, bool fw) {
    return ReconcileReasons{s, d, sys, tries, applied, sp, fw};
  };
  const Case cases[] = {
      {"nothing at all", false, std::nullopt, 0, {}, false, true, false, R(0, 0, 0, 0, 0, 0, 0)},
      {"caller asks", true, std::nullopt, 0, {}, false, true, true, R(1, 0, 0, 0, 0, 0, 0)},
      {"dns backend and an addressed network",
       false,
       true,
       0,
       {enabled_addr},
       false,
       true,
       false,
       R(0, 1, 0, 0, 0, 0, 0)},
      {"dns backend says no",
       false,
       false,
       0,
       {enabled_addr},
       false,
       true,
       false,
       R(0, 0, 0, 0, 0, 0, 0)},
      {"no dns backend",
       false,
       std::nullopt,
       0,
       {enabled_addr},
       false,
       true,
       false,
       R(0, 0, 0, 0, 0, 0, 0)},
      {"disabled network gives no dns or system reason",
       false,
       true,
       0,
       {disabled_addr},
       false,
       true,
       false,
       R(0, 0, 0, 0, 0, 0, 0)},
      {"dynamic forwardings",
       false,
       std::nullopt,
       3,
       {},
       false,
       true,
       false,
       R(0, 0, 1, 0, 0, 0, 0)},
      {"applied routes",
       false,
       std::nullopt,
       0,
       {enabled_routes},
       false,
       true,
       false,
       R(0, 0, 1, 0, 0, 0, 0)},
      {"runtime drift", false, std::nullopt, 0, {}, true, true, false, R(0, 0, 0, 1, 0, 0, 0)},
      {"applied differs from desired",
       false,
       std::nullopt,
       0,
       {enabled_addr, drifted},
       false,
       true,
       false,
       R(0, 0, 0, 0, 1, 0, 0)},
      {"disabled network still drifts until torn down",
       false,
       std::nullopt,
       0,
       {disabled_drifted},
       false,
       true,
       false,
       R(0, 0, 0, 0, 1, 0, 0)},
      {"super peers changed",
       false,
       std::nullopt,
       0,
       {},
       false,
       false,
       false,
       R(0, 0, 0, 0, 0, 1, 0)},
      {"firewall drift", false, std::nullopt, 0, {}, false, true, true, R(0, 0, 0, 0, 0, 0, 1)},
      {"firewall not asked when the caller asks",
       true,
       std::nullopt,
       0,
       {},
       false,
       true,
       true,
       R(1, 0, 0, 0, 0, 0, 0)},
      {"every reason",
       true,
       true,
       1,
       {enabled_addr, drifted},
       true,
       false,
       true,
       R(1, 1, 1, 1, 1, 1, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int runtime_asked = 0, firewall_asked = 0;
    ReconcileInputs in;
    in.should_apply = c.should_apply;
    in.dns_backend_query = c.dns;
    in.dynamic_forwardings = c.forwardings;
    in.networks = c.networks;
    in.runtime_state_drift = [&] {
      ++runtime_asked;
      return c.runtime_drift;
    };
    in.super_peers_match = c.super_peers_match;
    in.firewall_runtime_drift = [&] {
      ++firewall_asked;
      return c.firewall_drift;
    };
    EXPECT_EQ(evaluate_reconcile(in), c.want);
    EXPECT_EQ(runtime_asked, 1);  // the drift check runs on every evaluation
    EXPECT_EQ(firewall_asked, c.should_apply ? 0 : 1);
  }
}

TEST(ReconcileNetworks, RequestsAnApplyOnlyWhenAReasonHolds) {
  Rig rig;
  rig.apply->hold = true;
  rig.with([&](AgentInner& s) {
    EXPECT_FALSE(reconcile_networks(s, *rig.hooks, false));
    EXPECT_EQ(rig.apply->spawned, 0);

    // A desired state the last apply did not program.
    auto u = url("file:///n.toml");
    s.insert_network(network::Network(u, std::nullopt));
    s.networks[u].desired_state.address.value =
        OverlayAddress{base::Ipv4Addr::from_u32(0x0a070001), 24};
    EXPECT_TRUE(reconcile_networks(s, *rig.hooks, false));
    EXPECT_EQ(rig.apply->spawned, 1);
    EXPECT_TRUE(s.apply_in_flight);

    // While it runs, another reason only marks a rerun.
    EXPECT_FALSE(reconcile_networks(s, *rig.hooks, true));
    EXPECT_TRUE(s.apply_rerun_requested);
    EXPECT_EQ(rig.apply->spawned, 1);
  });
}

// Every evaluation finds the DNS check due; while an apply runs, that alone must not queue a
// second one, or each fetch cycle applied twice.
TEST(ReconcileNetworks, TheDnsCheckAloneAsksForNoRerunWhileAnApplyRuns) {
  Rig rig;
  rig.apply->hold = true;
  rig.hooks->dns_backend_query = [] { return true; };
  rig.with([&](AgentInner& s) {
    s.dns_server =
        std::make_shared<components::FakeDnsServer>(std::make_shared<components::Journal>());
    auto u = url("file:///n.toml");
    s.insert_network(network::Network(u, std::nullopt));
    const OverlayAddress addr{base::Ipv4Addr::from_u32(0x0a070001), 24};
    s.networks[u].desired_state.address.value = addr;
    s.networks[u].applied_state.address.value = addr;
    ASSERT_TRUE(reconcile_inputs(s, *rig.hooks, false).networks[0].applied_matches_desired);

    EXPECT_TRUE(reconcile_networks(s, *rig.hooks, false));
    EXPECT_EQ(rig.apply->spawned, 1);
    EXPECT_FALSE(reconcile_networks(s, *rig.hooks, false));
    EXPECT_FALSE(s.apply_rerun_requested);
    // A reason the apply in flight may not cover still queues the rerun.
    EXPECT_FALSE(reconcile_networks(s, *rig.hooks, true));
    EXPECT_TRUE(s.apply_rerun_requested);
    EXPECT_EQ(rig.apply->spawned, 1);
  });
}

TEST(ReconcileNetworks, ClientDnsRoutesArePartOfTheDesiredState) {
  Rig rig;
  rig.with([&](AgentInner& s) {
    auto u = url("file:///n.toml");
    s.insert_network(network::Network(u, std::nullopt));
    dynamic_dns::ClientRouteSubject subject{std::string(u.href()),
                                            "corp.example",
                                            1,
                                            "a.corp.example",
                                            key_of('f'),
                                            base::Ipv4Addr::from_u32(0x0a070009),
                                            base::Ipv4Addr::from_u32(0x0a070001)};
    dynamic_dns::apply_dynamic_client_routes(
        s.client_routes, std::nullopt, {network::Ipv4Net{base::Ipv4Addr::from_u32(0x08080808), 32}},
        subject);
    auto in = reconcile_inputs(s, *rig.hooks, false);
    ASSERT_EQ(in.networks.size(), 1u);
    EXPECT_FALSE(in.networks[0].applied_matches_desired);
    // Once the apply programmed the host route, the network matches.
    auto routes = client_dns_routes_by_network(s.client_routes);
    s.networks[u].applied_state.routes.value = routes[std::string(u.href())];
    EXPECT_TRUE(reconcile_inputs(s, *rig.hooks, false).networks[0].applied_matches_desired);
  });
}

}  // namespace
}  // namespace tavrine_agent::agent::driver
