/*
 * Pins down what a node is shown of its network: the DNS zones it may see, the exit node chosen
 * for it, the routes its access rules grant, and the text that describes policy rules. The zone
 * and exit node tests build a network from TOML through `definition` and ask on behalf of a node
 * key; the other two build rule values by hand. Each test walks a table of cases and compares the
 * result with the expected value in the same row.
 */
#include "tavrine-agent/agent/network_views.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tavrine-agent/agent/agent_testing.hpp"

namespace tavrine_agent::agent::network_views {
namespace {

namespace policy = tavrine_controller_api::policy;

// Key text in the form `PubKey::from_str` accepts; the repeated letter differs per node, which
// lets a failure trace name a gateway by its first character.
const std::string kMe(64, 'a'), kExit1(64, 'b'), kExit2(64, 'c'), kStranger(64, 'd');

network::PubKey key(const std::string& hex) {
  return *network::PubKey::from_str(hex);
}

// This node in group "a", exit1 in "b", exit2 in none; `extra` is appended as given.
network::NetworkConfig definition(std::string_view extra) {
  std::string text = "network = \"10.7.0.0/24\"\n";
  for (auto [pk, host, n, groups] : {std::tuple{kMe, "me", 1, "[\"a\"]"},
                                     {kExit1, "exit1", 2, "[\"b\"]"},
                                     {kExit2, "exit2", 3, "[]"}})
    text +=
        fmt::format("[[node]]\npk = \"{}\"\nip = \"10.7.0.{}\"\nhostname = \"{}\"\ngroups = {}\n",
                    pk, n, host, groups);
  // Appended after the node tables, so `extra` must open with a table header of its own; a bare
  // key would be read as part of the last node.
  text += extra;
  auto cfg = network::network_config_from_toml(text);
  // An EXPECT, because ASSERT needs a function returning void; on a parse error the calling test
  // goes on with an empty definition.
  EXPECT_TRUE(cfg) << cfg.error().to_string();
  return cfg ? std::move(*cfg) : network::NetworkConfig{};
}

TEST(VisibleDnsZones, ANodeSeesTheZonesOfItsGroupsAndThoseWithout) {
  const auto def = definition(R"([[dns.zone]]
name = "a.example"
groups = ["a"]
[[dns.zone]]
name = "all.example"
[[dns.zone]]
name = "b.example"
groups = ["b", "c"]
)");
  struct Case {
    const char* what;
    std::string node;
    std::vector<std::string> zones;
  };
  const Case cases[] = {
      {"a node of group a", kMe, {"a.example", "all.example"}},
      {"a node of group b only", kExit1, {"all.example", "b.example"}},
      {"a node without groups", kExit2, {"all.example"}},
      {"a node missing from the node table", kStranger, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> names;
    for (const auto& z : visible_dns_zones_for_node(def, key(c.node))) names.push_back(z.name);
    // Compares sequences, so the zones must also come in the order of the definition. One shared
    // group is enough: exit1 is in b, and b.example names b and c.
    EXPECT_EQ(names, c.zones);
  }
}

// `kGrant` lets group "a" use the routes of group "internet".
const std::string kGrant =
    "[[policy]]\nsource_groups = [\"a\"]\ndestination_groups = [\"internet\"]\n";

TEST(ChooseExitNode, TakesAPermittedGatewayOrTheFirstUnpermitted) {
  const std::string pool = testing::route_toml({kExit1, kExit2});
  struct Case {
    const char* what;
    std::string extra;
    std::optional<std::string> preferred;
    std::optional<std::string> chosen;  // host name; none: no choice
    bool permitted;
  };
  // With no grant the preference does not count: exit2 is preferred, yet exit1, first in the pool,
  // is the answer. Nor does a grant make this node's own route permitted: me comes first and is
  // reported with `permitted` false.
  const Case cases[] = {
      {"the first permitted gateway", pool + kGrant, std::nullopt, "exit1", true},
      {"the preferred one when permitted", pool + kGrant, kExit2, "exit2", true},
      {"a preferred node the route does not offer is passed over",
       testing::route_toml({kExit1}) + kGrant, kExit2, "exit1", true},
      {"no rule grants the route: its first gateway, not permitted", pool, kExit2, "exit1", false},
      {"this node carries the route itself", testing::route_toml({kMe, kExit1}) + kGrant,
       std::nullopt, "me", false},
      {"no default route", testing::route_toml({kExit1}, "10.9.0.0/16") + kGrant, std::nullopt,
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<network::PubKey> preferred;
    if (c.preferred) preferred = key(*c.preferred);
    // The definition is a temporary gone at the end of this statement, while the choice is read
    // further down, so the choice must not refer into it.
    auto choice = choose_exit_node(definition(c.extra), key(kMe), std::nullopt, preferred);
    ASSERT_EQ(choice.has_value(), c.chosen.has_value());
    if (!choice) continue;
    EXPECT_EQ(choice->name, *c.chosen);
    EXPECT_EQ(choice->permitted, c.permitted);
    EXPECT_EQ(choice->ip, definition(c.extra).nodes.at(choice->node).ip);
  }
}

// A route is granted through a gateway by an outbound rule towards it that does not deny, naming
// the gateway or listing it in its pool; nothing else grants it.
TEST(GrantedRoutes, OnlyAnOutboundRuleThatAllowsGrantsItsRoute) {
  using network::AccessAction;
  using network::AccessDirection;
  const auto net = [](const char* text) {
    return *tavrine_controller_api::ip::parse_ipv4_net(text);
  };
  const auto rule = [&](AccessDirection d, const char* dest, const std::string& gw,
                        AccessAction::Kind kind, std::vector<std::string> pool = {}) {
    network::EffectiveAccessRule r;
    r.direction = d;
    r.source = net("10.7.0.1/32");
    r.dest = net(dest);
    r.public_key = key(gw);
    r.action = {kind, {}};
    for (const auto& m : pool) r.gateway_pool.push_back(key(m));
    return r;
  };
  network::AccessRuleTable rules;
  // Stored under direction, source and destination. The gateway is no part of the key, so two
  // rules that differ in the gateway alone would replace one another.
  for (auto r : {rule(AccessDirection::Out, "10.9.0.0/16", kExit1, AccessAction::Kind::Allow,
                      {kExit1, kExit2}),
                 rule(AccessDirection::Out, "10.8.0.0/16", kExit1, AccessAction::Kind::Deny),
                 rule(AccessDirection::In, "10.6.0.0/16", kExit1, AccessAction::Kind::AllowAll),
                 rule(AccessDirection::Out, "10.5.0.0/16", kExit2, AccessAction::Kind::AllowAll)})
    rules.insert_or_assign({r.direction, r.source, r.dest}, r);
  const GrantedRoutes granted(rules);
  struct Case {
    const char* dest;
    std::string gw;
    bool granted;
  };
  for (const auto& c : {Case{"10.9.0.0/16", kExit1, true}, Case{"10.9.0.0/16", kExit2, true},
                        Case{"10.9.0.0/16", kStranger, false}, Case{"10.8.0.0/16", kExit1, false},
                        Case{"10.6.0.0/16", kExit1, false}, Case{"10.5.0.0/16", kExit2, true},
                        Case{"10.5.0.0/16", kExit1, false}, Case{"10.9.0.0/24", kExit1, false}}) {
    SCOPED_TRACE(fmt::format("{} through {}", c.dest, c.gw.substr(0, 1)));
    EXPECT_EQ(granted.through(net(c.dest), key(c.gw)), c.granted);
  }
}

TEST(RuleTexts, JoinEachRuleAndPortOrSayThereIsNone) {
  using policy::PortSpec;
  const policy::PolicyRule ssh{policy::PolicyProtocol::Tcp,
                               std::vector{PortSpec::single(22), PortSpec::range(8000, 8080)},
                               false};
  const policy::PolicyRule udp{policy::PolicyProtocol::Udp, std::nullopt, true};
  const policy::PolicyRule icmp{policy::PolicyProtocol::Icmp, std::nullopt, true};
  struct Case {
    std::vector<policy::PolicyRule> rules;
    const char* protocols;
    const char* ports;
  };
  // An empty rule list reads as all protocols. A rule without ports adds nothing to the port text,
  // so udp and icmp give a dash, and ssh with udp gives just the ssh ports.
  const Case cases[] = {
      {{}, "All protocols", "-"},
      {{udp, icmp}, "udp (both ways); icmp (both ways)", "-"},
      {{ssh, udp}, "tcp ports 22,8000-8080 (one-way); udp (both ways)", "22; 8000-8080"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(protocols_text(c.rules), c.protocols);
    EXPECT_EQ(ports_text(c.rules), c.ports);
  }
}

}  // namespace
}  // namespace tavrine_agent::agent::network_views
