#include "tavrine-agent/agent/network_state.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tavrine_agent::agent::network_state {
namespace {

using network::AccessAction;
using network::AccessDirection;
using network::EffectiveAccessRule;

PubKey key(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(b);
  return PubKey(bytes);
}
Ipv4Net net(std::string_view s) {
  return *tavrine_controller_api::ip::parse_ipv4_net(s);
}
Ipv4Addr addr(std::string_view s) {
  return *tavrine_controller_api::ip::parse_ipv4(s);
}

const PubKey kLocal = key(0xa1), kB = key(0xb2), kC = key(0xc3), kStranger = key(0xee);

network::NetworkNode node(const PubKey& k, std::string_view ip, std::string name,
                          std::set<std::string> groups = {}) {
  return {k, addr(ip), std::move(name), std::move(groups)};
}

NetworkConfig base_config() {
  NetworkConfig c;
  c.network = net("100.64.0.0/24");
  for (auto n : {node(kLocal, "100.64.0.1", "local"), node(kB, "100.64.0.2", "b"),
                 node(kC, "100.64.0.3", "c")})
    c.nodes.emplace(n.public_key, n);
  return c;
}

void add_route(NetworkConfig& c, std::string_view dest, std::vector<PubKey> gws) {
  c.routes[net(dest)] = network::RouteEntry{net(dest), std::move(gws), {}};
}

void add_rule(AccessRuleTable& t, AccessDirection dir, std::string_view dest, PubKey peer,
              AccessAction::Kind action, std::vector<PubKey> pool = {}) {
  EffectiveAccessRule r;
  r.direction = dir;
  r.source = net("100.64.0.1/32");
  r.dest = net(dest);
  r.public_key = peer;
  r.action.kind = action;
  r.gateway_pool = std::move(pool);
  t[{dir, r.source, r.dest}] = r;
}

TEST(EffectiveRoutes, GatewayChoice) {
  auto c = base_config();
  add_route(c, "10.0.0.0/8", {kB, kC});
  AccessRuleTable both;
  add_rule(both, AccessDirection::Out, "10.0.0.0/8", kB, AccessAction::Kind::AllowAll, {kB, kC});
  AccessRuleTable only_b;
  add_rule(only_b, AccessDirection::Out, "10.0.0.0/8", kB, AccessAction::Kind::AllowAll);
  struct Case {
    const char* name;
    const AccessRuleTable& rules;
    GatewaySelection active;
    PubKey via;
    std::vector<PubKey> pool;
  };
  const Case cases[] = {
      {"active C allowed", both, {{net("10.0.0.0/8"), kC}}, kC, {kB, kC}},
      {"no active gateway", both, {}, kB, {kB, kC}},
      {"active C no longer allowed", only_b, {{net("10.0.0.0/8"), kC}}, kB, {kB}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto r = effective_routes_from_rules(c, kLocal, cs.rules, cs.active);
    ASSERT_TRUE(r) << r.error().to_string();
    const auto& route = r->at(net("10.0.0.0/8"));
    EXPECT_EQ(route.gw_pk, cs.via);
    EXPECT_EQ(route.pool, cs.pool);
    EXPECT_EQ(route.gw, c.nodes.at(cs.via).ip);
  }
}

TEST(EffectiveRoutes, RulesThatDoNotAllowAGateway) {
  auto c = base_config();
  add_route(c, "10.0.0.0/8", {kB});
  struct Case {
    const char* name;
    AccessDirection dir;
    const char* dest;
    AccessAction::Kind action;
  };
  const Case cases[] = {
      {"narrower prefix", AccessDirection::Out, "10.0.0.0/16", AccessAction::Kind::AllowAll},
      {"same address other length", AccessDirection::Out, "10.0.0.0/9",
       AccessAction::Kind::AllowAll},
      {"deny", AccessDirection::Out, "10.0.0.0/8", AccessAction::Kind::Deny},
      {"inbound", AccessDirection::In, "10.0.0.0/8", AccessAction::Kind::AllowAll},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    AccessRuleTable rules;
    add_rule(rules, cs.dir, cs.dest, kB, cs.action, {kB});
    auto r = effective_routes_from_rules(c, kLocal, rules, {});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
  }
}

TEST(EffectiveRoutes, LocalGatewayServesInsteadOfRouting) {
  auto c = base_config();
  add_route(c, "10.5.0.0/16", {kB, kLocal});
  AccessRuleTable rules;
  add_rule(rules, AccessDirection::Out, "10.5.0.0/16", kB, AccessAction::Kind::AllowAll);
  auto r = effective_routes_from_rules(c, kLocal, rules, {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(collect_gateway_destinations(c, kLocal), std::set<Ipv4Net>{net("10.5.0.0/16")});
  EXPECT_TRUE(collect_gateway_destinations(c, kB).contains(net("10.5.0.0/16")));
  EXPECT_TRUE(collect_gateway_destinations(c, kC).empty());
}

TEST(EffectiveRoutes, MissingGatewayNodeNamesTheFirstRouteInDestinationOrder) {
  auto c = base_config();
  PubKey other = key(0xdd);
  add_route(c, "10.9.0.0/16", {kStranger});
  add_route(c, "10.1.0.0/16", {other});
  AccessRuleTable rules;
  add_rule(rules, AccessDirection::Out, "10.9.0.0/16", kStranger, AccessAction::Kind::AllowAll);
  add_rule(rules, AccessDirection::Out, "10.1.0.0/16", other, AccessAction::Kind::AllowAll);
  auto r = effective_routes_from_rules(c, kLocal, rules, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), fmt::format("gateway {} not found in nodes", other.to_string()));
}

TEST(EffectiveRoutes, ThroughThePolicyEvaluation) {
  const std::string a(64, 'a'), g(64, 'c');
  auto text = fmt::format(R"(network = "10.0.0.0/24"
node = [
  {{ pk = "{0}", ip = "10.0.0.1", hostname = "a", groups = ["web"] }},
  {{ pk = "{1}", ip = "10.0.0.3", hostname = "g" }},
]
[[resource]]
dest = "10.9.0.0/16"
gw = "{1}"
groups = ["lan"]
[[policy]]
source_groups = ["web"]
destination_groups = ["lan"]
)",
                          a, g);
  auto c = network::network_config_from_toml(text);
  ASSERT_TRUE(c) << c.error().to_string();
  auto r = build_effective_routes(*c, *PubKey::from_str(a), {std::nullopt, "1.0.0"}, {});
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->begin()->second.gw.to_string(), "10.0.0.3");
}

TEST(NodeHostnames, SharedAddressKeptByTheGreatestKeyWhateverTheInsertionOrder) {
  for (bool reversed : {false, true}) {
    NetworkConfig c;
    auto first = node(kB, "100.64.0.9", "bee"), second = node(kC, "100.64.0.9", "sea");
    if (reversed) std::swap(first, second);
    c.nodes.emplace(first.public_key, first);
    c.nodes.emplace(second.public_key, second);
    c.nodes.emplace(kLocal, node(kLocal, "100.64.0.1", "local"));
    auto names = collect_node_hostnames(c);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names.at(addr("100.64.0.9")), std::make_pair(std::string("sea"), kC));
  }
}

TEST(DnsDisabledReason, ControllerThenGroupsInListOrder) {
  auto c = base_config();
  c.dns_enabled = false;
  EXPECT_EQ(dns_disabled_reason_for_node(c, kLocal)->kind, DnsDisabledReason::Kind::Controller);
  c.dns_enabled = true;
  EXPECT_EQ(dns_disabled_reason_for_node(c, kLocal), std::nullopt);  // no groups
  // No switch in the definition leaves DNS on.
  c.dns_enabled.reset();
  EXPECT_EQ(dns_disabled_reason_for_node(c, kLocal), std::nullopt);
  c.dns_disabled_groups = {"a", "b"};
  c.nodes.at(kLocal).groups = {"b", "a"};
  auto r = dns_disabled_reason_for_node(c, kLocal);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, DnsDisabledReason::Kind::Group);
  EXPECT_EQ(r->text, "a");
  c.nodes.at(kLocal).groups = {"z"};
  EXPECT_EQ(dns_disabled_reason_for_node(c, kLocal), std::nullopt);
  EXPECT_EQ(dns_disabled_reason_for_node(c, kStranger), std::nullopt);
}

TEST(SelectExitDefaultRoute, KeepsOnlyTheSelectedExit) {
  EffectiveRouteTable t;
  t[net("0.0.0.0/0")] = {{kB}, kB, addr("100.64.0.2"), net("0.0.0.0/0")};
  t[net("10.0.0.0/8")] = {{kC}, kC, addr("100.64.0.3"), net("10.0.0.0/8")};
  auto none = select_exit_default_route(t, std::nullopt);
  EXPECT_FALSE(none.contains(net("0.0.0.0/0")));
  EXPECT_TRUE(none.contains(net("10.0.0.0/8")));
  EXPECT_TRUE(select_exit_default_route(t, kB).contains(net("0.0.0.0/0")));
  EXPECT_FALSE(select_exit_default_route(t, kC).contains(net("0.0.0.0/0")));
}

TEST(NodeDomainForHostnames, NormalisedOrDroppedWhenItCannotCarryAHostLabel) {
  // 189 bytes: with a 63-character label and a dot in front, exactly the 253 a name may have.
  const std::string longest =
      std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(61, 'c');
  const struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {" Corp.Example. ", "corp.example"},
      {"corp.example..", "corp.example"},
      {"...", std::nullopt},
      {"  ", std::nullopt},
      {"bad_label.example", std::nullopt},
      {longest, longest},
      {longest + "c", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(node_domain_for_hostnames(c.in), c.out);
  }
}

TEST(NetworkDnsDomains, OnlyNetworksWithHostnames) {
  const NetworkDomainSource nets[] = {
      {"https://a.example/n", true, std::nullopt},
      {"https://b.example/n", false, "b.corp"},
      {"https://c.example/n", true, "c.corp"},
  };
  auto d = collect_network_dns_domains(nets);
  EXPECT_EQ(d, (std::vector<NetworkDnsDomain>{{"https://a.example/n", "tavrine.internal"},
                                              {"https://c.example/n", "c.corp"}}));
}

TEST(NetworkTeardownComplete, WholeTextsCompared) {
  std::set<std::string> table = {"https://a.example/net/"};
  EXPECT_TRUE(network_teardown_complete("https://a.example/net", {}, table));
  EXPECT_FALSE(network_teardown_complete("https://a.example/net/", {}, table));
  EXPECT_FALSE(network_teardown_complete("https://x.example/", {"https://x.example/"}, table));
}

}  // namespace
}  // namespace tavrine_agent::agent::network_state
