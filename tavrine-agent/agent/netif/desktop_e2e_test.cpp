// The interface lifecycle, host firewall and route programming together, in a network namespace
// of the test's own: a real TUN interface, the nftables table and the kernel's route table.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "platform/testing.hpp"
#include "runtime/manual.hpp"
#include "tavrine-agent/agent/agent_testing.hpp"
#include "tavrine-agent/agent/components/datapath_fakes.hpp"
#include "tavrine-agent/agent/netif/agent_netif.hpp"
#include "tavrine-agent/agent/router/route_backend.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::agent::netif {
namespace {

using agent::testing::net;
using agent::testing::url;
using network::Ipv4Addr;
using tavrine_p2p_proto::testing::LogCapture;

const std::string kNft = "/usr/sbin/nft";
const std::string kTun = "tvlife0";
constexpr std::string_view kA = "https://net.example/a";
constexpr std::string_view kB = "https://net.example/b";

network::EffectiveRoute via(network::Ipv4Net dest, std::uint32_t gw) {
  return network::EffectiveRoute{{}, components::test_key(2), Ipv4Addr::from_u32(gw), dest};
}

// The interface's IPv4 addresses as "a.b.c.d/len"; none when the interface does not exist.
std::optional<std::set<std::string>> addresses(const platform::testing::NetnsScope& ns) {
  auto j = ns.ip_json({"-4", "addr", "show", "dev", kTun});
  if (!j.is_array() || j.empty()) return std::nullopt;
  std::set<std::string> out;
  for (const auto& a : j[0].value("addr_info", nlohmann::json::array()))
    out.insert(a.value("local", "") + "/" + std::to_string(a.value("prefixlen", 0)));
  return out;
}

// The overlay addresses the host firewall admits on the interface; none once the agent's table
// is gone, as it goes with its last rule.
std::set<std::string> allowed(const platform::testing::NetnsScope& ns) {
  auto [rc, text] = ns.exec({kNft, "-j", "list", "set", "inet", "tavrine", "rules"});
  std::set<std::string> out;
  if (rc != 0) {
    EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
    return out;
  }
  auto doc = nlohmann::json::parse(text, nullptr, false);
  for (const auto& item : doc.value("nftables", nlohmann::json::array())) {
    if (!item.contains("set")) continue;
    for (const auto& e : item["set"].value("elem", nlohmann::json::array())) {
      const auto& parts = e["elem"]["val"]["concat"];
      EXPECT_EQ(parts[0].get<std::string>(), kTun);
      out.insert(parts[1].get<std::string>());
    }
  }
  return out;
}

// The agent's routes as `ip -j route` shows them, by destination.
std::map<std::string, nlohmann::json> routes(const platform::testing::NetnsScope& ns, bool v6) {
  std::vector<std::string> args;
  if (v6) args.push_back("-6");
  args.insert(args.end(), {"route", "show", "proto", std::to_string(router::kRouteProtocol)});
  std::map<std::string, nlohmann::json> out;
  auto j = ns.ip_json(args);
  if (!j.is_array()) return out;
  for (const auto& r : j) out[r.value("dst", "")] = r;
  return out;
}

struct Agent {
  Agent() {
    for (auto u : {kA, kB}) {
      auto key = url(u);
      inner.insert_network(network::Network(key, std::nullopt));
    }
    inner.tun_platform = create_tun_platform();
  }
  NetworkState& network(std::string_view u) { return inner.networks.at(url(u)); }
  // The apply step: the interface lifecycle, then the routes of every network.
  void apply() {
    inner.tun_device_missing = inner.tun_platform->attach(inner);
    ASSERT_FALSE(inner.tun_device_missing) << network(kA).applied_state.address.error.value_or("");
    components::ApplyPlan plan;
    plan.network_table = inner.networks;
    plan.tun_if_index = inner.tun_if_index;
    rt.block_on((*router)->apply(plan));
    for (auto& [u, st] : inner.networks) {
      st.applied_state.routes = plan.network_table.at(u).applied_state.routes;
      st.applied_state.ipv6_blackhole = plan.network_table.at(u).applied_state.ipv6_blackhole;
    }
  }
  AgentInner inner{agent::testing::test_config()};
  runtime::ManualRuntime rt;
  std::expected<std::shared_ptr<components::Router>, std::string> router =
      router::create_route_handle();
};

TEST(TunLifecycleNetns, AddressesRulesRoutesAndRemoval) {
  platform::testing::NetnsScope ns("life");
  ASSERT_EQ(ns.error(), "");
  ::setenv("TAVRINE_TUN_NAME", kTun.c_str(), 1);
  Agent agent;
  ASSERT_TRUE(agent.router) << agent.router.error();
  agent.network(kA).desired_state.address.value =
      OverlayAddress{Ipv4Addr::from_u32(0x64400007), 10};
  agent.network(kB).desired_state.address.value =
      OverlayAddress{Ipv4Addr::from_u32(0x0a4d0002), 16};
  network::EffectiveRouteTable own{{net(0x0a090000, 16), via(net(0x0a090000, 16), 0x64400002)}};
  agent.network(kA).desired_state.routes.value = own;

  agent.apply();
  EXPECT_EQ(addresses(ns), (std::set<std::string>{"100.64.0.7/10", "10.77.0.2/16"}));
  EXPECT_EQ(allowed(ns), (std::set<std::string>{"100.64.0.7", "10.77.0.2"}));
  ASSERT_TRUE(agent.inner.tun_if_index);
  auto v4 = routes(ns, false);
  ASSERT_TRUE(v4.contains("10.9.0.0/16"));
  EXPECT_EQ(v4["10.9.0.0/16"].value("dev", ""), kTun);
  EXPECT_EQ(v4["10.9.0.0/16"].value("gateway", ""), "100.64.0.2");
  EXPECT_EQ(v4["10.9.0.0/16"].value("metric", 0), 4900);
  EXPECT_NE(v4["10.9.0.0/16"].value("flags", nlohmann::json::array()).dump().find("onlink"),
            std::string::npos);

  // Removed by hand: noticed, logged and put back, with its rule.
  ASSERT_EQ(ns.ip({"addr", "del", "10.77.0.2/16", "dev", kTun}), "");
  ASSERT_EQ(ns.ip({"route", "del", "10.9.0.0/16", "via", "100.64.0.2", "dev", kTun}), "");
  {
    LogCapture log;
    agent.apply();
    std::size_t address_gone = 0, route_gone = 0;
    for (const auto& l : log.matching("has been removed externally.")) {
      if (l.find("WARN") == std::string::npos) continue;
      address_gone += l.find("TUN device address 10.77.0.2/16") != std::string::npos;
      route_gone += l.find("Route EffectiveRoute") != std::string::npos;
    }
    EXPECT_EQ(address_gone, 1u);
    EXPECT_EQ(route_gone, 1u);
  }
  EXPECT_EQ(addresses(ns), (std::set<std::string>{"100.64.0.7/10", "10.77.0.2/16"}));
  EXPECT_EQ(allowed(ns), (std::set<std::string>{"100.64.0.7", "10.77.0.2"}));
  EXPECT_TRUE(routes(ns, false).contains("10.9.0.0/16"));

  // A full tunnel through network B: both IPv4 halves and both IPv6 blackholes.
  agent.network(kB).desired_state.routes.value =
      network::EffectiveRouteTable{{net(0, 1), via(net(0, 1), 0x0a4d0005)},
                                   {net(0x80000000, 1), via(net(0x80000000, 1), 0x0a4d0005)}};
  agent.apply();
  v4 = routes(ns, false);
  EXPECT_TRUE(v4.contains("0.0.0.0/1") && v4.contains("128.0.0.0/1"));
  auto v6 = routes(ns, true);
  EXPECT_TRUE(v6.contains("::/1"));
  EXPECT_TRUE(v6.contains("8000::/1"));
  for (auto& [dst, r] : v6) {
    EXPECT_EQ(r.value("dev", ""), kTun) << dst;
    EXPECT_EQ(r.value("metric", 0), 4900) << dst;
  }
  EXPECT_EQ(agent.network(kB).applied_state.ipv6_blackhole.value, true);

  // Every network disabled: the interface goes and the set empties; the routes went with it.
  for (auto& [u, persisted] : agent.inner.config.network) {
    persisted.disabled = true;
    agent.inner.networks.at(u).desired_state = {};
  }
  agent.apply();
  EXPECT_EQ(agent.inner.tun_current_device, nullptr);
  EXPECT_EQ(addresses(ns), std::nullopt);
  EXPECT_TRUE(allowed(ns).empty());
  EXPECT_TRUE(routes(ns, false).empty());
  EXPECT_TRUE(routes(ns, true).empty());
  ::unsetenv("TAVRINE_TUN_NAME");
}

}  // namespace
}  // namespace tavrine_agent::agent::netif
