#include "tavrine-agent/network/access_rules.hpp"

#include <gtest/gtest.h>

namespace tavrine_agent::network {
namespace access_rules_test {

const std::string kA(64, 'a'), kB(64, 'b'), kG1(64, 'c'), kG2(64, 'd');
PubKey key(const std::string& s) {
  return *PubKey::from_str(s);
}
Ipv4Net net(std::string_view s) {
  return *tavrine_controller_api::ip::parse_ipv4_net(s);
}

NetworkConfig config(std::string_view policies) {
  std::string text = fmt::format(R"(network = "10.0.0.0/24"
domain = "corp.example"
node = [
  {{ pk = "{0}", ip = "10.0.0.1", hostname = "a", groups = ["web"] }},
  {{ pk = "{1}", ip = "10.0.0.2", hostname = "b" }},
  {{ pk = "{2}", ip = "10.0.0.3", hostname = "g1" }},
  {{ pk = "{3}", ip = "10.0.0.4", hostname = "g2" }},
]
[[resource]]
dest = "10.9.0.0/16"
gw = "{2}"
groups = ["lan"]
gateway = [{{ pk = "{2}" }}, {{ pk = "{3}" }}]
[[resource]]
dest = "*.corp.example"
gw = "{2}"
groups = ["lan"]
{4}
)",
                                 kA, kB, kG1, kG2, policies);
  auto c = network_config_from_toml(text);
  EXPECT_TRUE(c) << c.error().to_string();
  return *c;
}

constexpr std::string_view kWebToLan =
    "[[policy]]\nsource_groups = [\"web\"]\ndestination_groups = [\"lan\"]\n";

TEST(EvaluateNetworkAcl, PoolsGatewaysOfOneResource) {
  NetworkConfig c = config(kWebToLan);
  struct Case {
    GatewaySelection selection;
    std::string chosen;
  };
  std::vector<Case> cases = {
      {{}, kG1},
      {{{net("10.9.0.0/16"), key(kG2)}}, kG2},
      {{{net("10.9.0.0/16"), key(kB)}}, kG1},  // outside the pool: first member
  };
  for (const auto& cs : cases) {
    auto t = evaluate_network_acl(c, key(kA), std::nullopt, cs.selection, "1.0.0");
    ASSERT_TRUE(t) << t.error().to_string();
    const auto& out = t->at({AccessDirection::Out, net("10.0.0.1/32"), net("10.9.0.0/16")});
    EXPECT_EQ(out.gateway_pool, (std::vector<PubKey>{key(kG1), key(kG2)}));
    EXPECT_EQ(out.public_key, key(cs.chosen));
    EXPECT_EQ(out.action.kind, AccessAction::Kind::AllowAll);
    const auto& to_b = t->at({AccessDirection::Out, net("10.0.0.1/32"), net("10.0.0.2/32")});
    EXPECT_EQ(to_b.action.kind, AccessAction::Kind::Deny);
    EXPECT_EQ(to_b.gateway_pool, std::vector<PubKey>{key(kB)});
  }
}

TEST(EvaluateNetworkAcl, DenyRulesDoNotPool) {
  NetworkConfig c = config("");
  auto t = evaluate_network_acl_for_node(c, key(kA), std::nullopt, "1.0.0");
  ASSERT_TRUE(t);
  const auto& out = t->at({AccessDirection::Out, net("10.0.0.1/32"), net("10.9.0.0/16")});
  EXPECT_EQ(out.action.kind, AccessAction::Kind::Deny);
  EXPECT_EQ(out.public_key, key(kG2));  // the later of the two entries
  EXPECT_EQ(out.gateway_pool, std::vector<PubKey>{key(kG2)});
}

TEST(EvaluateNetworkAcl, NonMemberGetsNoRules) {
  NetworkConfig c = config(kWebToLan);
  auto t = evaluate_network_acl_for_node(c, key(std::string(64, 'e')), std::nullopt, "1.0.0");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->empty());
}

TEST(EvaluateNetworkAcl, LocalOsTypeAndVersionReachConditions) {
  std::string policy =
      std::string(kWebToLan) +
      "[[policy.condition]]\nfield = \"source.tavrine.version\"\nop = \"gte\"\nvalue = \"1.2.0\"\n";
  NetworkConfig c = config(policy);
  auto old = evaluate_network_acl_for_node(c, key(kA), std::nullopt, "1.1.9 (abc)");
  auto now = evaluate_network_acl_for_node(c, key(kA), std::nullopt, "1.2.0 (abc)");
  AccessRuleKey k{AccessDirection::Out, net("10.0.0.1/32"), net("10.9.0.0/16")};
  EXPECT_EQ(old->at(k).action.kind, AccessAction::Kind::Deny);
  EXPECT_EQ(now->at(k).action.kind, AccessAction::Kind::AllowAll);
  auto facts = build_acl_context(std::nullopt, "not a version");
  EXPECT_FALSE(facts.version);
  EXPECT_EQ(facts.os_type, tavrine_controller_api::policy::local_condition_os_type());
}

TEST(CompiledAcl, KeptByTheDefinitionButNotByACopy) {
  NetworkConfig allowed = config(kWebToLan);
  AccessRuleKey k{AccessDirection::Out, net("10.0.0.1/32"), net("10.9.0.0/16")};
  auto action_in = [&](const NetworkConfig& c) {
    auto t = evaluate_network_acl_for_node(c, key(kA), std::nullopt, "1.0.0");
    EXPECT_TRUE(t) << t.error().to_string();
    return t ? t->at(k).action.kind : AccessAction::Kind::Deny;
  };
  EXPECT_EQ(action_in(allowed), AccessAction::Kind::AllowAll);
  EXPECT_EQ(compiled_acl(allowed).get(), compiled_acl(allowed).get());

  // Each changed after the original was evaluated: a copy, an assignment over a definition that
  // was evaluated itself, and what the original moved into.
  NetworkConfig copied = allowed;
  copied.policies.clear();
  NetworkConfig assigned = config("");
  EXPECT_EQ(action_in(assigned), AccessAction::Kind::Deny);
  assigned = allowed;
  EXPECT_EQ(action_in(assigned), AccessAction::Kind::AllowAll);
  NetworkConfig moved = std::move(allowed);
  moved.policies.clear();
  for (const NetworkConfig* edited : {&copied, &moved})
    EXPECT_EQ(action_in(*edited), AccessAction::Kind::Deny);
}

TEST(CompiledAcl, LastEvaluationServesOnlyTheSameInputs) {
  using tavrine_controller_api::ip::IpAddr;
  const NetworkConfig c = config(kWebToLan);
  struct Inputs {
    const char* name;
    std::string local;
    std::optional<std::vector<IpAddr>> addresses;
    GatewaySelection selection;
    std::string version;
  };
  const Inputs base{"base", kA, std::nullopt, {}, "1.0.0"};
  auto evaluate = [](const NetworkConfig& cfg, const Inputs& in) {
    auto t = evaluate_network_acl(cfg, key(in.local), in.addresses, in.selection, in.version);
    EXPECT_TRUE(t) << t.error().to_string();
    return t ? *t : SharedAccessRuleTable{};
  };
  auto shown = [](const AccessRuleTable& t) {
    std::string out;
    for (const auto& [k, r] : t)
      out += fmt::format("{} {} {} {} {};", static_cast<int>(r.direction), r.source.to_string(),
                         r.dest.to_string(), r.public_key.to_string(),
                         static_cast<int>(r.action.kind));
    return out;
  };
  const auto first = evaluate(c, base);
  EXPECT_TRUE(evaluate(c, base).shares(first));
  const Inputs others[] = {
      {"another node", kG1, std::nullopt, {}, "1.0.0"},
      {"addresses",
       kA,
       std::vector<IpAddr>{*tavrine_controller_api::ip::parse_ip("192.0.2.7")},
       {},
       "1.0.0"},
      {"a selected gateway", kA, std::nullopt, {{net("10.9.0.0/16"), key(kG2)}}, "1.0.0"},
      {"a version", kA, std::nullopt, {}, "1.2.0"},
  };
  for (const auto& in : others) {
    SCOPED_TRACE(in.name);
    const auto held = evaluate(c, base);
    const auto got = evaluate(c, in);
    EXPECT_FALSE(got.shares(held));
    const NetworkConfig fresh = c;  // a copy, which holds no evaluation
    EXPECT_EQ(shown(got), shown(evaluate(fresh, in)));
    EXPECT_TRUE(evaluate(c, in).shares(got));
  }
  // Two sets of inputs in turn are both kept; a third drops the one used longest ago.
  const auto a = evaluate(c, base), b = evaluate(c, others[0]);
  EXPECT_TRUE(evaluate(c, base).shares(a));
  EXPECT_TRUE(evaluate(c, others[0]).shares(b));
  EXPECT_TRUE(evaluate(c, base).shares(a));
  (void)evaluate(c, others[1]);
  EXPECT_TRUE(evaluate(c, base).shares(a));
  EXPECT_FALSE(evaluate(c, others[0]).shares(b));
}

// The views a table gives the fetch cycle: rules that deny count for nothing, though an
// evaluation leaves them their gateway pool too.
TEST(SharedAccessRuleTable, ViewsLeaveOutWhatDenies) {
  using K = AccessAction::Kind;
  auto rule = [](AccessDirection d, const char* src, const char* dst, const std::string& pk, K kind,
                 std::vector<PubKey> pool = {}) {
    EffectiveAccessRule r{d, net(src), net(dst), key(pk), {kind, {}}, std::move(pool)};
    return std::pair{AccessRuleKey{d, r.source, r.dest}, r};
  };
  const auto O = AccessDirection::Out, I = AccessDirection::In;
  const SharedAccessRuleTable t(AccessRuleTable{
      rule(O, "10.0.0.1/32", "10.9.0.0/16", kG1, K::AllowAll, {key(kG2), key(kG1)}),
      rule(O, "10.0.0.1/32", "10.0.0.2/32", kB, K::Deny, {key(kB)}),
      rule(O, "10.0.0.1/32", "10.0.0.3/32", kG1, K::Allow),
      rule(I, "10.0.0.2/32", "10.0.0.1/32", kB, K::Allow),
      rule(I, "10.0.0.3/32", "10.0.0.1/32", kG1, K::AllowAll),
      rule(I, "10.0.0.5/32", "10.0.0.1/32", kA, K::Deny),
  });
  const auto& v = t.views();
  EXPECT_EQ(v.allowed_peers, (std::vector<PubKey>{key(kB), key(kG1), key(kG2)}));
  auto keys = [](const AccessRuleViews::ByDest& by, const char* dest) {
    std::vector<PubKey> out;
    if (auto it = by.find(net(dest)); it != by.end())
      for (const auto* r : it->second) out.push_back(r->public_key);
    return out;
  };
  EXPECT_EQ(keys(v.inbound, "10.0.0.1/32"), (std::vector<PubKey>{key(kB), key(kG1)}));
  EXPECT_EQ(keys(v.outbound, "10.9.0.0/16"), std::vector<PubKey>{key(kG1)});
  EXPECT_TRUE(keys(v.outbound, "10.0.0.2/32").empty());
  EXPECT_EQ(v.inbound.size() + v.outbound.size(), 3u);
  const SharedAccessRuleTable copy = t;
  EXPECT_EQ(&copy.views(), &v);
  EXPECT_TRUE(SharedAccessRuleTable{}.views().allowed_peers.empty());
}

TEST(BuildAclInput, CarriesTheDefinitionsDomain) {
  NetworkConfig c = config(kWebToLan);
  auto in = build_acl_input(c);
  ASSERT_TRUE(in.domain);
  EXPECT_EQ(*in.domain, "corp.example");
  auto acl = tavrine_controller_api::acl::network::compile_network_acl(in);
  ASSERT_TRUE(acl);
  // The *.corp.example resource sits under the network's own domain: no domain route.
  auto routes = acl->domain_resource_routes(kA, {});
  ASSERT_TRUE(routes);
  EXPECT_TRUE(routes->empty());
}

}  // namespace access_rules_test
}  // namespace tavrine_agent::network
