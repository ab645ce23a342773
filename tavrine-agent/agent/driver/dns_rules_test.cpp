// Domain-resource results checked against the access policy of the definition: which rules a
// dynamic entry may carry, when a result is stale, and what the datapath is told afterwards.
#include "tavrine-agent/agent/driver/dns_rules.hpp"

#include <gtest/gtest.h>

#include "tavrine-agent/agent/driver/testing.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::agent::driver {
namespace {

using tavrine_controller_api::DomainPattern;
using tavrine_controller_api::policy::InitiatingPolicyRule;
using tavrine_controller_api::policy::PolicyProtocol;
using tavrine_controller_api::policy::PortSpec;
using testing::key_of;
using testing::Rig;

const network::PubKey kA = key_of('a');
const network::PubKey kB = key_of('b');
const network::PubKey kC = key_of('c');
const network::PubKey kG1 = key_of('d');
const network::PubKey kG2 = key_of('e');

network::Ipv4Addr ip(std::string_view text) {
  return *tavrine_controller_api::ip::parse_ipv4(text);
}
network::Ipv4Net host(std::string_view text) {
  return network::Ipv4Net{ip(text), 32};
}
DomainPattern pattern(std::string_view text) {
  return *DomainPattern::parse(text);
}

std::shared_ptr<const network::NetworkConfig> parse(const std::string& text) {
  auto c = network::network_config_from_toml(text);
  if (!c) {
    ADD_FAILURE() << c.error().to_string();
    return nullptr;
  }
  return std::make_shared<const network::NetworkConfig>(std::move(*c));
}

// `me` serves *.corp.example. A reaches it through two policies (udp 53 listed first, tcp 443
// second), B without rules, C through none.
std::shared_ptr<const network::NetworkConfig> gateway_definition(const network::PubKey& me) {
  return parse(fmt::format(R"(network = "10.7.0.0/24"
node = [
  {{ pk = "{}", ip = "10.7.0.1", hostname = "gw" }},
  {{ pk = "{}", ip = "10.7.0.2", hostname = "a", groups = ["web", "db"] }},
  {{ pk = "{}", ip = "10.7.0.3", hostname = "b", groups = ["ops"] }},
  {{ pk = "{}", ip = "10.7.0.4", hostname = "c" }},
]
[[resource]]
dest = "*.corp.example"
gw = "{}"
groups = ["lan"]
[[policy]]
source_groups = ["web"]
destination_groups = ["lan"]
[[policy.rule]]
protocol = "udp"
ports = "53"
[[policy]]
source_groups = ["db"]
destination_groups = ["lan"]
[[policy.rule]]
protocol = "tcp"
ports = "443"
[[policy]]
source_groups = ["ops"]
destination_groups = ["lan"]
)",
                           me.to_string(), kA.to_string(), kB.to_string(), kC.to_string(),
                           me.to_string()));
}

// `me` (group web) reaches *.corp.example through G1 and db.corp.example through G2 on tcp 443;
// *.closed.example (G1) no policy opens. 10.9.0.0/16 and the default route are resources too.
std::shared_ptr<const network::NetworkConfig> client_definition(const network::PubKey& me) {
  return parse(fmt::format(R"(network = "10.7.0.0/24"
node = [
  {{ pk = "{0}", ip = "10.7.0.1", hostname = "me", groups = ["web"] }},
  {{ pk = "{1}", ip = "10.7.0.8", hostname = "g1" }},
  {{ pk = "{2}", ip = "10.7.0.9", hostname = "g2" }},
]
[[resource]]
dest = "*.corp.example"
gw = "{1}"
groups = ["lan"]
[[resource]]
dest = "db.corp.example"
gw = "{2}"
groups = ["lan"]
[[resource]]
dest = "*.closed.example"
gw = "{1}"
groups = ["closed"]
[[resource]]
dest = "10.9.0.0/16"
gw = "{1}"
groups = ["lan"]
[[resource]]
dest = "0.0.0.0/0"
gw = "{2}"
groups = ["lan"]
[[policy]]
source_groups = ["web"]
destination_groups = ["lan"]
[[policy.rule]]
protocol = "tcp"
ports = "443"
)",
                           me.to_string(), kG1.to_string(), kG2.to_string()));
}

std::vector<PolicyProtocol> protocols(const std::vector<InitiatingPolicyRule>& rules) {
  std::vector<PolicyProtocol> out;
  for (const auto& r : rules) out.push_back(r.protocol);
  return out;
}

TEST(DnsRuleSets, ForwarderMatchMergesTheClientsRulesInRuleOrder) {
  auto me = key_of('9');
  auto cfg = gateway_definition(me);
  ASSERT_TRUE(cfg);
  struct Case {
    const char* name;
    network::PubKey peer;
    const char* peer_ip;
    const char* resource;
    const char* domain;
    enum { None, All, Tcp443Udp53 } want;
  };
  const Case cases[] = {
      {"two policies, merged and sorted", kA, "10.7.0.2", "*.corp.example", "db.corp.example",
       Case::Tcp443Udp53},
      {"a policy without rules", kB, "10.7.0.3", "*.corp.example", "x.y.corp.example", Case::All},
      {"no policy for the client", kC, "10.7.0.4", "*.corp.example", "db.corp.example", Case::None},
      {"the client's address changed", kA, "10.7.0.9", "*.corp.example", "db.corp.example",
       Case::None},
      {"not a member", key_of('7'), "10.7.0.2", "*.corp.example", "db.corp.example", Case::None},
      {"exact pattern for a wildcard resource", kA, "10.7.0.2", "db.corp.example",
       "db.corp.example", Case::None},
      {"domain outside the pattern", kA, "10.7.0.2", "*.corp.example", "corp.example", Case::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got =
        match_forwarder_resolution(*cfg, me, pattern(c.resource), c.domain, c.peer, ip(c.peer_ip));
    switch (c.want) {
      case Case::None:
        EXPECT_FALSE(got);
        break;
      case Case::All:
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->all);
        EXPECT_EQ(dynamic_value(*got), std::nullopt);
        break;
      case Case::Tcp443Udp53: {
        ASSERT_TRUE(got);
        ASSERT_FALSE(got->all);
        EXPECT_EQ(protocols(got->rules),
                  (std::vector<PolicyProtocol>{PolicyProtocol::Tcp, PolicyProtocol::Udp}));
        ASSERT_EQ(got->rules.size(), 2u);
        EXPECT_EQ(got->rules[0].ports, (std::vector<PortSpec>{PortSpec::single(443)}));
        EXPECT_EQ(got->rules[1].ports, (std::vector<PortSpec>{PortSpec::single(53)}));
        EXPECT_EQ(dynamic_value(*got), std::optional(got->rules));
        break;
      }
    }
  }
  // Another node of the network serves nothing, so nothing matches there.
  EXPECT_FALSE(match_forwarder_resolution(*cfg, kB, pattern("*.corp.example"), "db.corp.example",
                                          kA, ip("10.7.0.2")));
}

TEST(DnsRuleSets, ClientMatchTakesTheBestRouteOnly) {
  auto me = key_of('9');
  auto cfg = client_definition(me);
  ASSERT_TRUE(cfg);
  auto facts = local_policy_facts();
  struct Case {
    const char* name;
    const char* domain;
    const char* resource;
    network::PubKey gateway;
    const char* gateway_ip;
    bool match;
  };
  const Case cases[] = {
      {"wildcard route", "x.corp.example", "*.corp.example", kG1, "10.7.0.8", true},
      {"the longer exact route", "db.corp.example", "db.corp.example", kG2, "10.7.0.9", true},
      {"the wildcard loses to the exact route", "db.corp.example", "*.corp.example", kG1,
       "10.7.0.8", false},
      {"another gateway", "x.corp.example", "*.corp.example", kG2, "10.7.0.9", false},
      {"the gateway's address changed", "x.corp.example", "*.corp.example", kG1, "10.7.0.7", false},
      {"a resource no policy opens", "a.closed.example", "*.closed.example", kG1, "10.7.0.8",
       false},
      {"the parent of a wildcard", "corp.example", "*.corp.example", kG1, "10.7.0.8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = match_client_resolution(*cfg, me, facts, pattern(c.resource), c.domain, c.gateway,
                                       ip(c.gateway_ip));
    ASSERT_EQ(got.has_value(), c.match);
    if (!got) continue;
    ASSERT_FALSE(got->all);
    EXPECT_EQ(protocols(got->rules), (std::vector<PolicyProtocol>{PolicyProtocol::Tcp}));
  }
}

// Registers a worker's command channel and returns its receiving end.
runtime::mpsc::Receiver<components::NodePeerCommand> register_worker(AgentInner& s,
                                                                     const network::PubKey& key) {
  auto [tx, rx] = runtime::mpsc::unbounded_channel<components::NodePeerCommand>();
  s.node_peer_command_senders.insert_or_assign(key, tx);
  return std::move(rx);
}

std::vector<std::size_t> commands(runtime::mpsc::Receiver<components::NodePeerCommand>& rx) {
  std::vector<std::size_t> got;
  while (auto c = rx.try_recv()) got.push_back(c->index());
  return got;
}

void add_network(AgentInner& s, const base::Url& u,
                 std::shared_ptr<const network::NetworkConfig> cfg) {
  s.insert_network(network::Network(u, std::nullopt));
  s.networks[u].retrieval_result = std::move(cfg);
  refresh_desired_states(s);
}

// The exit node serves DNS to the clients an inbound rule lets through its default route: A (group
// web) is let through, B (ops) is not; C is the route's second gateway and never a client.
TEST(ExitDnsServices, EntitleTheDefaultRoutesClients) {
  const auto definition = [](const network::PubKey& first_gateway, const char* groups) {
    return parse(fmt::format(R"(network = "10.7.0.0/24"
node = [
  {{ pk = "{0}", ip = "10.7.0.1", hostname = "gw" }},
  {{ pk = "{1}", ip = "10.7.0.2", hostname = "a", groups = ["web"] }},
  {{ pk = "{2}", ip = "10.7.0.3", hostname = "b", groups = ["ops"] }},
  {{ pk = "{3}", ip = "10.7.0.4", hostname = "c", groups = ["web"] }},
]
[[route]]
dest = "0.0.0.0/0"
gw = "{4}"
gateway = [{{ pk = "{4}" }}, {{ pk = "{3}" }}]
groups = ["internet"]
[[policy]]
source_groups = {5}
destination_groups = ["internet"]
)",
                             kG1.to_string(), kA.to_string(), kB.to_string(), kC.to_string(),
                             first_gateway.to_string(), groups));
  };
  auto open = definition(kG1, R"(["web"])");
  ASSERT_TRUE(open);
  auto served = exit_dns_service(*open, kG1, std::nullopt);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->gateway_ip, ip("10.7.0.1").to_u32());
  EXPECT_EQ(served->entitled,
            (std::set<components::ForwarderClient>{{kA, ip("10.7.0.2").to_u32()}}));
  // Not a gateway of the default route, or nobody let through: no exit DNS.
  EXPECT_FALSE(exit_dns_service(*definition(kB, R"(["web"])"), kG1, std::nullopt));
  EXPECT_FALSE(exit_dns_service(*definition(kG1, R"(["nobody"])"), kG1, std::nullopt));
}

// The forwarder serves a network's resources and exit DNS only while its status reports no
// failure of its definition.
TEST(ForwardingSnapshot, LeavesOutANetworkInAnErrorState) {
  Rig rig;
  auto gw = testing::url("file:///gw.toml");
  using K = NetworkStatus::Kind;
  for (auto kind :
       {K::Pending, K::Ok, K::InvalidConfigError, K::RetrieveConfigError, K::NotAMemberError}) {
    SCOPED_TRACE(static_cast<int>(kind));
    rig.with([&](AgentInner& s) {
      if (!s.networks.contains(gw)) add_network(s, gw, gateway_definition(rig.me));
      s.networks[gw].status = NetworkStatus{kind, {}};
      const bool serves = kind == K::Pending || kind == K::Ok;
      auto snapshot = build_forwarding_snapshot(s);
      ASSERT_TRUE(snapshot);
      ASSERT_EQ(snapshot->entries.size(), serves ? 1u : 0u);
      if (serves) {
        EXPECT_EQ(snapshot->entries[0].domain, "*.corp.example");
      }
    });
  }
}

// An apply first drops what the definitions no longer give: a gateway's forwardings of a peer at
// another address, of a peer without a policy and of a network gone, and a client's routes from
// another address and through a gateway that no longer serves the name best; a kept entry whose
// rules changed takes the new ones. A second pass changes nothing.
TEST(DynamicDnsPruning, DropsWhatTheDefinitionsNoLongerGive) {
  tavrine_p2p_proto::testing::LogCapture log;
  Rig rig;
  auto gw = testing::url("file:///gw.toml");
  auto client = testing::url("file:///client.toml");
  rig.with([&](AgentInner& s) {
    add_network(s, gw, gateway_definition(rig.me));
    add_network(s, client, client_definition(rig.me));
    const auto forward = [&](std::string url, const network::PubKey& peer, const char* peer_ip) {
      dynamic_dns::ForwardingSubject subject{std::move(url),    "corp.example", 1,
                                             "db.corp.example", peer,           ip(peer_ip)};
      s.dynamic_forwardings.update(subject, std::nullopt, {host("192.0.2.10")},
                                   dynamic_dns::DynamicForwardings::Global{{}, 16});
    };
    forward(std::string(gw.href()), kA, "10.7.0.2");   // kept, with A's rules in place of none
    forward(std::string(gw.href()), kA, "10.7.0.12");  // A is at another address
    forward(std::string(gw.href()), kC, "10.7.0.4");   // no policy lets C in
    forward("file:///gone.toml", kA, "10.7.0.2");      // no such network
    const auto route = [&](const char* domain, const char* client_ip) {
      dynamic_dns::ClientRouteSubject subject{std::string(client.href()),
                                              "corp.example",
                                              1,
                                              domain,
                                              kG1,
                                              ip("10.7.0.8"),
                                              ip(client_ip)};
      s.client_routes.update(subject, std::nullopt, {host("192.0.2.20")},
                             dynamic_dns::DynamicClientRoutes::Global{{}, 16});
    };
    route("x.corp.example", "10.7.0.1");   // kept
    route("x.corp.example", "10.7.0.5");   // not this node's address
    route("db.corp.example", "10.7.0.1");  // G2 serves db.corp.example itself now
    const auto forwardings_before = s.dynamic_forwardings_generation;

    prune_dynamic_dns_state(s);
    ASSERT_EQ(s.dynamic_forwardings.size(), 1u);
    const auto& [kept, rules] = *s.dynamic_forwardings.entries().begin();
    EXPECT_EQ(kept.subject.peer, kA);
    EXPECT_EQ(kept.subject.peer_ip, ip("10.7.0.2"));
    ASSERT_TRUE(rules);
    EXPECT_EQ(protocols(*rules),
              (std::vector<PolicyProtocol>{PolicyProtocol::Tcp, PolicyProtocol::Udp}));
    ASSERT_EQ(s.client_routes.size(), 1u);
    EXPECT_EQ(s.client_routes.entries().begin()->first.subject.domain, "x.corp.example");
    EXPECT_EQ(s.dynamic_forwardings_generation, forwardings_before + 1);
    const auto traced = [&](const char* message, const char* removed) {
      auto lines = log.matching(message);
      return lines.size() == 1 && lines[0].find(removed) != std::string::npos &&
             lines[0].find("remaining=1") != std::string::npos;
    };
    EXPECT_TRUE(traced("Removed invalid dynamic domain-resource forwarding entries", "removed=3"));
    EXPECT_TRUE(traced("Removed invalid dynamic client DNS route entries", "removed=2"));

    prune_dynamic_dns_state(s);
    EXPECT_EQ(s.dynamic_forwardings_generation, forwardings_before + 1);
    EXPECT_EQ(log.matching("Removed invalid dynamic").size(), 2u);
  });
}

// A name of thousands of addresses leaves as many learned entries, each checked at every apply
// against a definition of thousands of nodes: all are kept with their rules, and all dropped once
// the definition no longer lets the client in.
TEST(DynamicDnsPruning, ThousandsOfEntriesInALargeNetwork) {
  Rig rig;
  auto gw = testing::url("file:///gw.toml");
  auto client = testing::url("file:///client.toml");
  const auto definition = [](const network::PubKey& gateway, const network::PubKey& user,
                             bool open) {
    std::string nodes;
    for (int i = 0; i < 2000; ++i)
      nodes += fmt::format("  {{ pk = \"{:064x}\", ip = \"10.8.{}.{}\", hostname = \"n{}\" }},\n",
                           0x1000 + i, 1 + i / 250, 1 + i % 250, i);
    return parse(fmt::format(R"(network = "10.8.0.0/16"
node = [
  {{ pk = "{0}", ip = "10.8.0.1", hostname = "gw" }},
  {{ pk = "{1}", ip = "10.8.0.2", hostname = "a", groups = ["web"] }},
{2}]
[[resource]]
dest = "*.corp.example"
gw = "{0}"
groups = ["lan"]
[[policy]]
source_groups = ["{3}"]
destination_groups = ["lan"]
[[policy.rule]]
protocol = "udp"
ports = "53"
)",
                             gateway.to_string(), user.to_string(), nodes,
                             open ? "web" : "nobody"));
  };
  rig.with([&](AgentInner& s) {
    add_network(s, gw, definition(rig.me, kA, true));
    add_network(s, client, definition(kG1, rig.me, true));
    std::vector<network::Ipv4Net> addresses;
    for (std::uint32_t i = 0; i < 4000; ++i)
      addresses.push_back(network::Ipv4Net{network::Ipv4Addr::from_u32(0x0a640000 + i), 32});
    s.dynamic_forwardings.update(
        {std::string(gw.href()), "corp.example", 1, "huge.corp.example", kA, ip("10.8.0.2")},
        std::nullopt, addresses, dynamic_dns::DynamicForwardings::Global{{}, 8192});
    s.client_routes.update({std::string(client.href()), "corp.example", 1, "huge.corp.example", kG1,
                            ip("10.8.0.1"), ip("10.8.0.2")},
                           std::nullopt, addresses,
                           dynamic_dns::DynamicClientRoutes::Global{{}, 8192});

    prune_dynamic_dns_state(s);
    ASSERT_EQ(s.dynamic_forwardings.size(), 4000u);
    ASSERT_EQ(s.client_routes.size(), 4000u);
    for (const auto& [key, rules] : s.dynamic_forwardings.entries()) {
      ASSERT_TRUE(rules);
      ASSERT_EQ(protocols(*rules), std::vector<PolicyProtocol>{PolicyProtocol::Udp});
    }
    for (const auto& [key, rules] : s.client_routes.entries()) {
      ASSERT_TRUE(rules);
      ASSERT_EQ(protocols(*rules), std::vector<PolicyProtocol>{PolicyProtocol::Udp});
    }

    s.networks[gw].retrieval_result = definition(rig.me, kA, false);
    s.networks[client].retrieval_result = definition(kG1, rig.me, false);
    prune_dynamic_dns_state(s);
    EXPECT_EQ(s.dynamic_forwardings.size(), 0u);
    EXPECT_EQ(s.client_routes.size(), 0u);
  });
}

TEST(DnsResolutionEvents, ForwardingChangeRebuildsAndSendsTheSnapshot) {
  Rig rig;
  auto u = testing::url("file:///gw.toml");
  rig.with([&](AgentInner& s) {
    add_network(s, u, gateway_definition(rig.me));
    auto rx = register_worker(s, kA);
    auto resolved = [&](std::vector<network::Ipv4Net> dests) {
      auto [tx, reply] = runtime::oneshot::channel<CommandResult>();
      handle_domain_resource_resolved(s, *rig.hooks,
                                      {u, pattern("*.corp.example"), "db.corp.example",
                                       std::move(dests), kA, ip("10.7.0.2"), std::move(tx)});
      return std::move(reply);
    };

    auto first = resolved({host("192.0.2.10")});
    // The entry carries the client's merged rules.
    ASSERT_EQ(s.dynamic_forwardings.size(), 1u);
    const auto& value = s.dynamic_forwardings.entries().begin()->second;
    ASSERT_TRUE(value);
    EXPECT_EQ(protocols(*value),
              (std::vector<PolicyProtocol>{PolicyProtocol::Tcp, PolicyProtocol::Udp}));
    // Snapshot rebuilt from the definition, sent to the worker, apply asked for, reply parked.
    ASSERT_TRUE(s.forwarding_snapshot);
    ASSERT_EQ(s.forwarding_snapshot->entries.size(), 1u);
    const auto& entry = s.forwarding_snapshot->entries[0];
    EXPECT_EQ(entry.network_url, std::string(u.href()));
    EXPECT_EQ(entry.domain, "*.corp.example");
    EXPECT_EQ(entry.clients, (std::set<components::ForwarderClient>{
                                 {kA, ip("10.7.0.2").to_u32()}, {kB, ip("10.7.0.3").to_u32()}}));
    EXPECT_EQ(commands(rx), (std::vector<std::size_t>{3}));
    EXPECT_EQ(rig.apply->spawned, 1);
    EXPECT_EQ(s.pending_replies.size(), 1u);
    EXPECT_FALSE(first.try_recv());

    // The same answer again changes nothing: nothing is sent and no apply is asked for.
    auto before = s.forwarding_snapshot;
    s.apply_in_flight = false;
    auto again = resolved({host("192.0.2.10")});
    EXPECT_TRUE(commands(rx).empty());
    EXPECT_EQ(rig.apply->spawned, 1);
    EXPECT_EQ(s.forwarding_snapshot, before);
    auto r = again.try_recv();
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);

    // C has no policy to the resource: stale, and nothing changes.
    auto [tx, stale] = runtime::oneshot::channel<CommandResult>();
    handle_domain_resource_resolved(s, *rig.hooks,
                                    {u,
                                     pattern("*.corp.example"),
                                     "db.corp.example",
                                     {host("192.0.2.11")},
                                     kC,
                                     ip("10.7.0.4"),
                                     std::move(tx)});
    auto sr = stale.try_recv();
    ASSERT_TRUE(sr);
    ASSERT_FALSE(*sr);
    EXPECT_EQ(sr->error().to_string(),
              "Configuration parse error: stale domain-resource forwarding update");
    EXPECT_EQ(s.dynamic_forwardings.size(), 1u);
    EXPECT_TRUE(commands(rx).empty());
  });
}

TEST(DnsResolutionEvents, ClientRouteChangeRebuildsTheInterceptorAndRenewsTheDeadline) {
  Rig rig;
  auto u = testing::url("file:///client.toml");
  std::optional<runtime::Instant> due;
  rig.hooks->dns_renewal_next_due = [&] { return due; };
  rig.with([&](AgentInner& s) {
    add_network(s, u, client_definition(rig.me));
    auto rx = register_worker(s, kG1);
    auto resolved = [&](const char* domain, const char* resource, const network::PubKey& gw,
                        const char* gw_ip) {
      auto [tx, reply] = runtime::oneshot::channel<CommandResult>();
      handle_client_dns_resolved(s, *rig.hooks,
                                 {u,
                                  pattern(resource),
                                  domain,
                                  {host("192.0.2.20")},
                                  gw,
                                  ip(gw_ip),
                                  ip("10.7.0.1"),
                                  std::move(tx)});
      return std::move(reply);
    };

    // Without an interceptor there is no schedule to renew from.
    due = rig.rt.now() + std::chrono::seconds(30);
    s.dns_renewal_at = rig.rt.now();
    (void)resolved("x.corp.example", "*.corp.example", kG1, "10.7.0.8");
    EXPECT_EQ(s.dns_renewal_at, std::nullopt);
    ASSERT_EQ(s.client_routes.size(), 1u);
    const auto& value = s.client_routes.entries().begin()->second;
    ASSERT_TRUE(value);
    EXPECT_EQ(protocols(*value), (std::vector<PolicyProtocol>{PolicyProtocol::Tcp}));
    // The interceptor now holds the client resources of the routes the policy opens.
    ASSERT_TRUE(s.dns_interceptor);
    std::vector<std::pair<std::string, network::PubKey>> resources;
    for (const auto& r : s.dns_interceptor->client_resources) {
      EXPECT_EQ(r.network_url, std::string(u.href()));
      resources.emplace_back(r.domain, r.gateway);
    }
    EXPECT_EQ(resources, (std::vector<std::pair<std::string, network::PubKey>>{
                             {"*.corp.example", kG1}, {"db.corp.example", kG2}}));
    EXPECT_EQ(commands(rx), (std::vector<std::size_t>{4}));
    EXPECT_EQ(rig.apply->spawned, 1);
    EXPECT_EQ(s.pending_replies.size(), 1u);

    // With an interceptor the deadline follows the schedule, for a stale result too.
    struct Case {
      const char* name;
      const char* domain;
      const char* resource;
      network::PubKey gateway;
      const char* gateway_ip;
      std::optional<runtime::Instant> due;
    };
    const Case cases[] = {
        {"unchanged", "x.corp.example", "*.corp.example", kG1, "10.7.0.8",
         rig.rt.now() + std::chrono::seconds(5)},
        {"stale", "db.corp.example", "*.corp.example", kG1, "10.7.0.8",
         rig.rt.now() + std::chrono::seconds(7)},
        {"empty schedule", "x.corp.example", "*.corp.example", kG1, "10.7.0.8", std::nullopt},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      due = c.due;
      s.dns_renewal_at = rig.rt.now();
      (void)resolved(c.domain, c.resource, c.gateway, c.gateway_ip);
      EXPECT_EQ(s.dns_renewal_at, c.due);
      EXPECT_TRUE(commands(rx).empty());
    }
    EXPECT_EQ(rig.apply->spawned, 1);
  });
}

// A named resource of an applied definition is resolved by the client at once, through the
// datapath towards its gateway, and again whenever the deadline armed from its schedule comes;
// the wildcard resource never is.
TEST(ClientDnsRenewals, AnAppliedNamedResourceIsResolvedAndRenewedOnItsDeadline) {
  Rig rig;
  auto u = testing::url("file:///client.toml");
  auto [tun_tx, tun_rx] = runtime::mpsc::unbounded_channel<components::TunDeviceEvent>();
  auto own_queries = [&rx = tun_rx] {
    std::vector<network::PubKey> to;
    while (auto ev = rx.try_recv())
      if (auto* send = std::get_if<components::SendToPeer>(&*ev)) to.push_back(send->peer);
    return to;
  };
  rig.with([&](AgentInner& s) {
    s.tun_event_tx = tun_tx;
    add_network(s, u, client_definition(rig.me));
    s.dns_interceptor = build_client_dns_snapshot(s);
    components::ApplyPlan applied;
    applied.dns_interceptor = s.dns_interceptor;
    handle_apply_completed(s, *rig.hooks,
                           event::ApplyCompleted{std::make_unique<ApplyResult>(applied)});
    EXPECT_EQ(own_queries(), (std::vector<network::PubKey>{kG2}));  // db.corp.example's gateway
    EXPECT_EQ(s.dns_renewal_at, rig.rt.now() + std::chrono::seconds(5));

    // Nothing appeared since: another apply sends nothing and keeps the deadline.
    handle_apply_completed(s, *rig.hooks,
                           event::ApplyCompleted{std::make_unique<ApplyResult>(applied)});
    EXPECT_TRUE(own_queries().empty());
    EXPECT_EQ(s.dns_renewal_at, rig.rt.now() + std::chrono::seconds(5));

    // Unanswered, the deadline sends again and moves out by the longer delay.
    run_client_dns_renewal(s, *rig.hooks, rig.rt.now() + std::chrono::seconds(5));
    EXPECT_EQ(own_queries(), (std::vector<network::PubKey>{kG2}));
    EXPECT_EQ(s.dns_renewal_at, rig.rt.now() + std::chrono::seconds(15));
  });
}

TEST(DesiredState, CarriesTheAccessRulesAndTheRoutesThePolicyAllows) {
  Rig rig;
  auto u = testing::url("file:///client.toml");
  auto net = [](std::string_view t) { return *tavrine_controller_api::ip::parse_ipv4_net(t); };
  rig.with([&](AgentInner& s) {
    add_network(s, u, client_definition(rig.me));
    const NetworkSettings& desired = s.networks[u].desired_state;
    ASSERT_TRUE(desired.access_rules.value);
    EXPECT_FALSE(desired.access_rules.value->empty());
    EXPECT_EQ(desired.access_rules.error, std::nullopt);
    ASSERT_TRUE(desired.routes.value);
    // No exit node chosen: the default route stays out.
    EXPECT_TRUE(desired.routes.value->contains(net("10.9.0.0/16")));
    EXPECT_EQ(desired.routes.value->at(net("10.9.0.0/16")).gw_pk, kG1);
    EXPECT_FALSE(desired.routes.value->contains(net("0.0.0.0/0")));

    s.exit_node = ExitNodeSelection{"g2", kG2, ip("10.7.0.9")};
    EXPECT_TRUE(refresh_desired_states(s));
    ASSERT_TRUE(s.networks[u].desired_state.routes.value);
    // The default route through the exit node is carried as its two halves, with IPv6 blackholed.
    const auto& full = *s.networks[u].desired_state.routes.value;
    EXPECT_FALSE(full.contains(net("0.0.0.0/0")));
    ASSERT_TRUE(full.contains(net("0.0.0.0/1")));
    ASSERT_TRUE(full.contains(net("128.0.0.0/1")));
    EXPECT_EQ(full.at(net("0.0.0.0/1")).gw_pk, kG2);
    EXPECT_EQ(full.at(net("128.0.0.0/1")).gw_pk, kG2);
    EXPECT_EQ(s.networks[u].desired_state.ipv6_blackhole.value, true);

    // An exit node of another network leaves this one without a default route.
    s.exit_node = ExitNodeSelection{"elsewhere", key_of('1'), ip("10.8.0.9")};
    EXPECT_TRUE(refresh_desired_states(s));
    EXPECT_FALSE(s.networks[u].desired_state.routes.value->contains(net("0.0.0.0/0")));
    EXPECT_FALSE(s.networks[u].desired_state.routes.value->contains(net("0.0.0.0/1")));
    EXPECT_FALSE(s.networks[u].desired_state.ipv6_blackhole.value);
  });
}

}  // namespace
}  // namespace tavrine_agent::agent::driver
