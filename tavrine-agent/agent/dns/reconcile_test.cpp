#include "tavrine-agent/agent/dns/reconcile.hpp"

#include <gtest/gtest.h>

#include "runtime/manual.hpp"
#include "tavrine-agent/agent/dns/testing.hpp"
#include "tavrine-agent/agent/dns/windows.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::agent::dns {
namespace reconcile_test {

namespace pol = platform::dns_policy;
using testing::key;
using testing::key_hex;
using List = std::vector<std::string>;
namespace ip = tavrine_controller_api::ip;

// A network on subnet 10.N.0.0/24 with this node (key 1) at .1 and node 2 at .2.
std::string definition(int n, std::string_view extra = "") {
  return fmt::format(R"(network = "10.{0}.0.0/24"
{1}
[[node]]
pk = "{2}"
ip = "10.{0}.0.1"
hostname = "h1"
groups = ["g"]
[[node]]
pk = "{3}"
ip = "10.{0}.0.2"
hostname = "h2"
)",
                     n, extra, key_hex(1), key_hex(2));
}

Ipv4Addr service(int n) {
  return Ipv4Addr::from_u32((10u << 24) | (static_cast<std::uint32_t>(n) << 16) | 254u);
}

struct Rig {
  runtime::ManualRuntime rt;
  std::shared_ptr<pol::MemoryPolicyTable> table = std::make_shared<pol::MemoryPolicyTable>();
  std::shared_ptr<WindowsDnsSettings> settings = std::make_shared<WindowsDnsSettings>(
      table, [](std::set<Ipv4Addr>) -> runtime::Task<std::vector<NameServerConfig>> {
        co_return std::vector<NameServerConfig>{};
      });
  DnsServer server{{}, std::nullopt};

  components::ApplyPlan run(Networks networks) {
    components::ApplyPlan plan;
    plan.network_table = std::move(networks);
    rt.block_on(reconcile_dns(server, *settings, key(1), std::nullopt, plan));
    return plan;
  }
  std::optional<Ipv4Addr> rule() { return *get_dns_server_ip(*table); }
  std::size_t count(std::string_view op) {
    auto j = table->journal();
    return static_cast<std::size_t>(std::count(j.begin(), j.end(), op));
  }
};

Networks nets(std::vector<int> subnets) {
  std::vector<std::pair<std::string, NetworkState>> entries;
  for (int n : subnets)
    entries.emplace_back(fmt::format("file:///{}.toml", n),
                         testing::network_from(definition(n), key(1)));
  return testing::networks_of(std::move(entries));
}

TEST(DnsReconcile, TheRuleFollowsTheActiveNetworks) {
  Rig r;
  // No network and no rule: nothing written, nothing flushed.
  auto plan = r.run({});
  EXPECT_TRUE(plan.dns_service_addresses.empty());
  EXPECT_EQ(r.count("flush"), 0u);
  EXPECT_FALSE(r.table->has_rule());

  // One network: the rule points at its service address; the cache is flushed once.
  plan = r.run(nets({20}));
  EXPECT_EQ(r.rule(), service(20));
  EXPECT_EQ(plan.dns_server_ip, service(20));
  EXPECT_EQ(plan.dns_service_addresses, std::set<Ipv4Addr>{service(20)});
  EXPECT_EQ(r.count("flush"), 1u);
  auto hostnames = plan.network_table.begin()->second.applied_state.hostnames;
  EXPECT_TRUE(hostnames.value && !hostnames.error);
  // The same state again: nothing to write, nothing to flush.
  r.table->clear_journal();
  plan = r.run(plan.network_table);
  EXPECT_EQ(r.count("create"), 0u);
  EXPECT_EQ(r.count("flush"), 0u);

  // Another network that sorts first: the rule stays with the address it has; only the catalog
  // changed, and that flushes.
  r.table->clear_journal();
  plan = r.run(nets({10, 20}));
  EXPECT_EQ(r.rule(), service(20));
  EXPECT_EQ(plan.dns_service_addresses, (std::set<Ipv4Addr>{service(10), service(20)}));
  EXPECT_EQ(r.count("create"), 0u);
  EXPECT_EQ(r.count("flush"), 1u);

  // Its network goes: one run removes the rule, writes it for the other network, flushes once.
  r.table->clear_journal();
  r.run(nets({10}));
  EXPECT_EQ(r.rule(), service(10));
  EXPECT_EQ(r.count("delete"), 1u);
  EXPECT_EQ(r.count("create"), 1u);
  EXPECT_EQ(r.count("flush"), 1u);

  // No active network: the rule goes.
  plan = r.run({});
  EXPECT_FALSE(r.table->has_rule());
  EXPECT_EQ(plan.dns_server_ip, std::nullopt);
}

TEST(DnsReconcile, ANamespaceListChangedByHandIsRewritten) {
  Rig r;
  auto plan = r.run(nets({20}));
  ASSERT_TRUE(r.table->registry().set_value(pol::MemoryPolicyTable::kRulePath, "Name",
                                            pol::multi_string_value({".elsewhere.example"})));
  r.table->clear_journal();
  plan = r.run(plan.network_table);
  EXPECT_EQ(r.count("create"), 1u);
  EXPECT_EQ(get_dns_domains(*r.table)->routing, List{"tavrine.internal"});
  r.table->clear_journal();
  r.run(plan.network_table);
  EXPECT_EQ(r.count("create"), 0u);
  EXPECT_EQ(r.count("flush"), 0u);
}

TEST(DnsReconcile, AHalfWrittenRuleIsReplacedInsteadOfStoppingEveryRun) {
  tavrine_p2p_proto::testing::LogCapture log;
  Rig r;
  r.table->fail_next("set GenericDNSServers", platform::kErrorAccessDenied);
  auto plan = r.run(nets({20}));
  auto status = plan.network_table.begin()->second.applied_state.hostnames;
  ASSERT_TRUE(status.error);
  EXPECT_EQ(*status.error,
            "Unable to set DNS server IP: Failed to set GenericDNSServers: Access is denied. "
            "(0x80070005)");
  EXPECT_EQ(r.count("flush"), 0u);
  // The rule left behind cannot be read back; the next run removes and rewrites it.
  plan = r.run(plan.network_table);
  EXPECT_EQ(r.rule(), service(20));
  EXPECT_FALSE(plan.network_table.begin()->second.applied_state.hostnames.error);
  EXPECT_EQ(log.matching("Replacing a DNS policy rule that does not read back").size(), 1u);
}

TEST(DnsReconcile, FailuresEndTheRunAndShowInTheHostNameStatus) {
  struct Case {
    const char* name;
    std::function<void(pol::MemoryPolicyTable&)> before;  // after a first good run
    const char* op;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"current address unreadable", [](pol::MemoryPolicyTable&) {}, "open",
       "Unable to determine current DNS IP: Failed to open registry key: Access is denied. "
       "(0x80070005)"},
      // The rule points at an address no longer wanted, so the run removes it first.
      {"rule removal",
       [](pol::MemoryPolicyTable& t) { ASSERT_TRUE(add_nrpt_rule(t, service(99), {"x"})); },
       "delete",
       "Unable to remove DNS server IP: Failed to remove registry key: Access is denied. "
       "(0x80070005)"},
      // The rule is gone, so the run writes it.
      {"refresh after the write",
       [](pol::MemoryPolicyTable& t) {
         ASSERT_TRUE(t.registry().delete_key(pol::MemoryPolicyTable::kRulePath));
       },
       "refresh",
       "Unable to set DNS server IP: DNS policy refresh failed: Access is denied. (0x80070005)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    auto first = r.run(nets({20}));
    c.before(*r.table);
    r.table->clear_journal();
    r.table->fail_next(c.op, platform::kErrorAccessDenied);
    auto plan = r.run(first.network_table);
    auto status = plan.network_table.begin()->second.applied_state.hostnames;
    EXPECT_EQ(status.error.value_or("no error"), c.status);
    EXPECT_FALSE(status.value);
    EXPECT_EQ(r.count("flush"), 0u);
  }
}

TEST(DesiredDnsDomains, WhatTheSystemSendsToTheAgent) {
  const std::string dns = R"([[dns.zone]]
name = "zone.example"
search_domain = true
[[dns.zone]]
name = "hidden.example"
groups = ["other"]
[[dns.server]]
addrs = ["10.9.9.9"]
domains = ["fwd.example", { name = "Search.Example", search_domain = true }]
)";
  auto a = testing::network_from(
      definition(20, "domain = \"Corp.Example\"\n[dns]\n" + std::string(dns)), key(1));
  auto b = testing::network_from(definition(30), key(1));
  auto networks = testing::networks_of({{"file:///a.toml", a}, {"file:///b.toml", b}});
  components::DnsInterceptorSnapshot interceptor;
  interceptor.client_resources = {{"file:///a.toml", "*.svc.example", key(2)},
                                  {"file:///gone.toml", "gone.example", key(2)}};
  auto d = desired_dns_domains(key(1), networks, &interceptor);
  EXPECT_EQ(d.hostname, (List{"corp.example", "tavrine.internal"}));
  EXPECT_EQ(d.search, (List{"search.example", "zone.example"}));
  EXPECT_EQ(d.routing, (List{"corp.example", "fwd.example", "search.example", "svc.example",
                             "tavrine.internal", "zone.example"}));

  // With all IPv4 traffic through an exit node the root takes everything but the host-name
  // domains and the search domains.
  network::EffectiveRouteTable routes;
  for (auto half : {network::Ipv4Net{ip::Ipv4Addr{}, 1},
                    network::Ipv4Net{ip::Ipv4Addr::from_u32(0x80000000u), 1}})
    routes.emplace(
        half, network::EffectiveRoute{{key(2)}, key(2), ip::Ipv4Addr::from_u32(0x0a140002), half});
  networks.begin()->second.desired_state.routes.value = routes;
  auto exit = desired_dns_domains(key(1), networks, nullptr);
  EXPECT_EQ(exit.routing,
            (List{".", "corp.example", "search.example", "tavrine.internal", "zone.example"}));
}

}  // namespace reconcile_test
}  // namespace tavrine_agent::agent::dns
