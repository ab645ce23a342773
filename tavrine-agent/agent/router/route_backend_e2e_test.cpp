/*
 * Drives the router from create_route_handle against the kernel's tables in a network namespace
 * and reads the result back with the ip tool, so the checks do not go through the agent's own
 * listing. One plan is applied four times: first programming, repair after an outside deletion,
 * narrowing, then withdrawal. The applied state carries over from step to step, so their order
 * matters.
 */
#include <gtest/gtest.h>

#include "platform/testing.hpp"
#include "runtime/manual.hpp"
#include "tavrine-agent/agent/agent_testing.hpp"
#include "tavrine-agent/agent/components/datapath_fakes.hpp"
#include "tavrine-agent/agent/router/desktop.hpp"
#include "tavrine-agent/agent/router/route_backend.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::agent::router {
namespace {

using agent::testing::net;
using agent::testing::url;
using network::Ipv4Addr;

network::EffectiveRoute via(network::Ipv4Net dest, std::uint32_t gw) {
  return network::EffectiveRoute{{}, components::test_key(2), Ipv4Addr::from_u32(gw), dest};
}

// The agent's routes as `ip -j route` shows them, by destination.
std::map<std::string, nlohmann::json> routes(const platform::testing::NetnsScope& ns, bool v6) {
  std::vector<std::string> args;
  if (v6) args.push_back("-6");
  args.insert(args.end(), {"route", "show", "proto", std::to_string(kRouteProtocol)});
  std::map<std::string, nlohmann::json> out;
  auto j = ns.ip_json(args);
  EXPECT_TRUE(j.is_array()) << j.dump();
  if (!j.is_array()) return out;
  // Keyed by destination alone: two routes to one destination would collapse into one entry, so
  // the size counts distinct destinations.
  for (const auto& r : j) out[r.value("dst", "")] = r;
  return out;
}

TEST(RouteBackendNetns, ProgramsVerifiesAndRestoresRoutes) {
  platform::testing::NetnsScope ns("rt");
  ASSERT_EQ(ns.error(), "");
  ASSERT_EQ(ns.ip({"tuntap", "add", "dev", "tvd0", "mode", "tun"}), "");
  ASSERT_EQ(ns.ip({"addr", "add", "100.64.0.1/10", "dev", "tvd0"}), "");
  ASSERT_EQ(ns.ip({"link", "set", "tvd0", "up"}), "");
  auto link = ns.ip_json({"link", "show", "tvd0"});
  ASSERT_TRUE(link.is_array() && !link.empty());
  std::uint32_t index = link[0]["ifindex"].get<std::uint32_t>();

  runtime::ManualRuntime rt;
  auto router = create_route_handle();
  ASSERT_TRUE(router);
  components::ApplyPlan plan;
  plan.tun_if_index = index;
  // A reference into the plan: results of each apply are read through it, and changes to
  // desired_state reach the next apply without building a new plan.
  NetworkState& st = plan.network_table[url("https://net.example/a")];
  st.applied_state.address.value = OverlayAddress{Ipv4Addr::from_u32(0x64400001), 10};
  network::EffectiveRouteTable desired;
  for (auto d : {net(0x0a090000, 16), net(0, 1), net(0x80000000, 1)})
    desired.emplace(d, via(d, 0x64400002));
  st.desired_state.routes.value = desired;
  auto apply = [&] { rt.block_on((*router)->apply(plan)); };

  apply();
  EXPECT_FALSE(st.applied_state.routes.error) << *st.applied_state.routes.error;
  EXPECT_EQ(st.applied_state.ipv6_blackhole.value, true)
      << st.applied_state.ipv6_blackhole.error.value_or("");
  auto v4 = routes(ns, false);
  ASSERT_EQ(v4.size(), 3u);
  for (const char* dst : {"10.9.0.0/16", "0.0.0.0/1", "128.0.0.0/1"}) {
    SCOPED_TRACE(dst);
    ASSERT_TRUE(v4.contains(dst));
    const auto& r = v4[dst];
    EXPECT_EQ(r.value("gateway", ""), "100.64.0.2");
    EXPECT_EQ(r.value("dev", ""), "tvd0");
    EXPECT_EQ(r.value("metric", 0), 4900);
    EXPECT_NE(r.value("flags", nlohmann::json::array()).dump().find("onlink"), std::string::npos);
  }
  auto v6 = routes(ns, true);
  EXPECT_TRUE(v6.contains("::/1"));
  EXPECT_TRUE(v6.contains("8000::/1"));
  for (auto& [dst, r] : v6) {
    EXPECT_EQ(r.value("dev", ""), "tvd0");
    EXPECT_EQ(r.value("metric", 0), 4900);
    EXPECT_FALSE(r.contains("gateway"));
  }

  // Deleted by hand: noticed, logged at WARN and put back.
  ASSERT_EQ(ns.ip({"route", "del", "10.9.0.0/16", "via", "100.64.0.2", "dev", "tvd0"}), "");
  {
    // The capture starts after the first apply, so a line logged by that one cannot count here.
    tavrine_p2p_proto::testing::LogCapture log;
    apply();
    std::size_t warned = 0;
    for (const auto& l : log.matching("has been removed externally."))
      warned += l.find("WARN") != std::string::npos;
    EXPECT_EQ(warned, 1u);
  }
  EXPECT_TRUE(routes(ns, false).contains("10.9.0.0/16"));

  // No longer a full tunnel: the halves and the blackholes go; then nothing is wanted.
  desired.erase(net(0, 1));
  desired.erase(net(0x80000000, 1));
  // The plan holds its own copy of the table, so the erasures above take effect only with this
  // assignment.
  st.desired_state.routes.value = desired;
  apply();
  EXPECT_EQ(routes(ns, false).size(), 1u);
  EXPECT_TRUE(routes(ns, true).empty());
  EXPECT_FALSE(st.applied_state.ipv6_blackhole.value);
  st.desired_state.routes.value.reset();
  apply();
  EXPECT_TRUE(routes(ns, false).empty());
  EXPECT_TRUE(st.applied_state.routes.empty());
}

}  // namespace
}  // namespace tavrine_agent::agent::router
