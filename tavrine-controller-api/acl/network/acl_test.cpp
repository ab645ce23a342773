#include "tavrine-controller-api/acl/network/acl.hpp"

#include <gtest/gtest.h>

namespace tavrine_controller_api::acl::network {
namespace {

using policy::InitiatingPolicyRule;
using policy::Initiator;
using policy::PolicyProtocol;
using policy::PolicyRuleSet;
using policy::PortSpec;

const std::string kA(64, 'a'), kB(64, 'b'), kG1(64, 'c'), kG2(64, 'd');

NetworkAclInput base_input() {
  NetworkAclInput in;
  in.nodes = {{kA, "10.0.0.1", "a", {"web"}},
              {kB, "10.0.0.2", "b", {"db"}},
              {kG1, "10.0.0.3", "g1", {"gw"}},
              {kG2, "10.0.0.4", "g2", {"gw"}}};
  in.resources = {{"10.9.0.0/16", "", {kG1, kG2}, {"lan"}}};
  in.domain = "corp.example";
  return in;
}

AclInputPolicy pol(std::vector<std::string> src, std::vector<std::string> dst,
                   std::vector<NetworkPolicyRuleToml> rules = {},
                   std::vector<NetworkPolicyConditionConfig> conds = {}) {
  return {std::move(src), std::move(dst), std::move(rules), std::move(conds), true};
}

const AclAccessEntry* find(const std::vector<AclAccessEntry>& v, AclDirection d,
                           const std::string& key, std::string_view dest) {
  for (const auto& e : v)
    if (e.direction == d && e.public_key == key &&
        (e.direction == AclDirection::Outbound ? e.destination : e.source).to_string() == dest)
      return &e;
  return nullptr;
}

std::string show(const std::optional<PolicyRuleSet>& r) {
  if (!r) return "deny";
  if (r->all) return "all";
  std::string out = "[";
  for (const auto& x : r->rules) {
    if (out.size() > 1) out += ' ';
    out += x.initiator == Initiator::Source ? "S:" : "D:";
    out += policy::to_string(x.protocol);
    if (x.ports) out += ":" + policy::fmt_port_list(*x.ports);
  }
  return out + "]";
}

// The local node is A (group web, address 10.0.0.1). Each row is one policy set; the expected
// texts are the outbound entry to B, the inbound entry from B and the outbound entry to the
// resource 10.9.0.0/16 (through G1).
TEST(AccessEntries, PolicyEvaluationTable) {
  NetworkPolicyRuleToml ssh_oneway{"tcp", "22", false}, ssh_both{"tcp", "22", true};
  NetworkPolicyConditionConfig only_linux{"source.os.type", "eq", "linux", std::nullopt};
  NetworkPolicyConditionConfig from_lan{"source.ip", "in", std::nullopt,
                                        std::vector<std::string>{"192.168.0.0/16"}};
  struct Case {
    std::string name;
    std::vector<AclInputPolicy> policies;
    std::string to_b, from_b, to_resource;
  };
  std::vector<Case> cases = {
      {"no policy", {}, "deny", "deny", "deny"},
      {"one-way ssh", {pol({"web"}, {"db"}, {ssh_oneway})}, "[S:tcp:22]", "[]", "deny"},
      {"bidirectional ssh", {pol({"web"}, {"db"}, {ssh_both})}, "[S:tcp:22]", "[D:tcp:22]", "deny"},
      {"no rules", {pol({"web"}, {"db"})}, "all", "all", "deny"},
      {"failing condition",
       {pol({"web"}, {"db"}, {ssh_oneway}, {only_linux})},
       "deny",
       "[]",
       "deny"},
      {"failing ip condition", {pol({"web"}, {"db"}, {}, {from_lan})}, "deny", "all", "deny"},
      {"reverse policy", {pol({"db"}, {"web"}, {ssh_oneway})}, "[]", "[S:tcp:22]", "deny"},
      {"ALL to ALL", {pol({"ALL"}, {"ALL"})}, "all", "all", "deny"},
      {"ALL to resource group", {pol({"ALL"}, {"lan"})}, "deny", "deny", "all"},
      {"node key in capitals",
       {pol({"node::" + std::string(64, 'A')}, {"node::" + kB})},
       "all",
       "all",
       "deny"},
      {"resource by plain address",
       {pol({"web"}, {"resource::10.9.0.0/16"})},
       "deny",
       "deny",
       "all"},
      {"resource never a source",
       {pol({"resource::10.9.0.0/16"}, {"web"})},
       "deny",
       "deny",
       "deny"},
      {"empty source set", {pol({}, {"db"})}, "deny", "deny", "deny"},
      {"case-sensitive group", {pol({"Web"}, {"db"})}, "deny", "deny", "deny"},
      {"inactive policy", {AclInputPolicy{{"web"}, {"db"}, {}, {}, false}}, "deny", "deny", "deny"},
      {"two policies merge",
       {pol({"web"}, {"db"}, {{"udp", std::nullopt, false}}), pol({"web"}, {"db"}, {ssh_oneway})},
       "[S:tcp:22 S:udp]",
       "[]",
       "deny"},
  };
  policy::SourceFacts facts;
  facts.addresses = std::vector<ip::IpAddr>{*ip::parse_ip("10.0.0.1")};
  facts.os_type = policy::ConditionOsType::Windows;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkAclInput in = base_input();
    in.policies = c.policies;
    auto acl = compile_network_acl(in);
    ASSERT_TRUE(acl) << acl.error().to_string();
    auto entries = acl->access_entries(kA, facts);
    ASSERT_TRUE(entries);
    auto* to_b = find(*entries, AclDirection::Outbound, kB, "10.0.0.2/32");
    auto* from_b = find(*entries, AclDirection::Inbound, kB, "10.0.0.2/32");
    auto* to_res = find(*entries, AclDirection::Outbound, kG1, "10.9.0.0/16");
    ASSERT_TRUE(to_b && from_b && to_res);
    EXPECT_EQ(show(to_b->rules), c.to_b);
    EXPECT_EQ(show(from_b->rules), c.from_b);
    EXPECT_EQ(show(to_res->rules), c.to_resource);
    // Every other node gets one entry each way, every gateway one per direction.
    EXPECT_EQ(entries->size(), 3u + 2u + 3u + 2u);
  }
}

TEST(AccessEntries, GatewaySideListsEveryClient) {
  NetworkAclInput in = base_input();
  in.policies = {pol({"web"}, {"lan"})};
  auto acl = compile_network_acl(in);
  ASSERT_TRUE(acl);
  auto entries = acl->access_entries(kG1, {});
  ASSERT_TRUE(entries);
  const AclAccessEntry* from_a = nullptr;
  for (const auto& e : *entries)
    if (e.direction == AclDirection::Inbound && e.public_key == kA &&
        e.destination.to_string() == "10.9.0.0/16")
      from_a = &e;
  ASSERT_TRUE(from_a);
  EXPECT_EQ(show(from_a->rules), "all");
}

TEST(CompileNetworkAcl, ErrorsInOrder) {
  struct Case {
    std::string name;
    NetworkAclInput in;
    std::string error;
  };
  auto with = [](auto f) {
    NetworkAclInput in = base_input();
    f(in);
    return in;
  };
  std::vector<Case> cases = {
      {"short key", with([](auto& in) { in.nodes[0].pk = std::string(63, 'a'); }),
       "invalid node public key '" + std::string(63, 'a') + "'"},
      {"blank around key", with([](auto& in) { in.nodes[0].pk = " " + kA; }),
       "invalid node public key ' " + kA + "'"},
      {"duplicate in other case", with([](auto& in) { in.nodes[1].pk = std::string(64, 'A'); }),
       "duplicate node '" + kA + "'"},
      {"ip with prefix", with([](auto& in) { in.nodes[0].ip = "10.0.0.1/32"; }),
       "invalid node ip '10.0.0.1/32': invalid IPv4 address syntax"},
      {"ip trailing blank", with([](auto& in) { in.nodes[0].ip = "10.0.0.1 "; }),
       "invalid node ip '10.0.0.1 ': invalid IPv4 address syntax"},
      {"empty pool and gw", with([](auto& in) { in.resources[0].gateway.clear(); }),
       "invalid gateway public key ''"},
      {"bad gateway before bad dest", with([](auto& in) {
         in.resources[0] = {"intranet", "x", {}, {}};
       }),
       "invalid gateway public key 'x'"},
      {"bad dest", with([](auto& in) { in.resources[0].dest = "intranet"; }),
       "invalid resource destination 'intranet': expected IPv4 subnet, IPv4 address, domain, or "
       "wildcard domain"},
      {"policy position counts inactive ones", with([](auto& in) {
         in.policies = {
             AclInputPolicy{{}, {}, {}, {}, false}, pol({}, {}),
             pol({}, {}, {{"tcp", "0", true}}, {{"source.iq", "in", std::nullopt, std::nullopt}})};
       }),
       "policy 2: unknown policy condition field 'source.iq'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto acl = compile_network_acl(c.in);
    ASSERT_FALSE(acl);
    EXPECT_EQ(acl.error().to_string(), c.error);
  }
}

TEST(CompileNetworkAcl, DomainAndResources) {
  NetworkAclInput in = base_input();
  in.domain = std::nullopt;
  EXPECT_EQ(compile_network_acl(in)->domain, kDefaultDomain);
  in.domain = " .. ";
  EXPECT_EQ(compile_network_acl(in)->domain, kDefaultDomain);
  in.domain = "Corp.Example.";
  EXPECT_EQ(compile_network_acl(in)->domain, "corp.example");
  in.resources = {
      {"10.0.0.0/24", kG1, {}, {}}, {"10.0.0.0/24", kG2, {}, {}}, {"10.0.0.1/24", kG1, {}, {}}};
  auto acl = compile_network_acl(in);
  ASSERT_EQ(acl->ip_resources.size(), 2u);
  EXPECT_EQ(acl->ip_resources.at(*ip::parse_ipv4_net("10.0.0.0/24")).primary_gateway, kG2);
}

TEST(DomainResources, ForeignOnlyAndSortedClients) {
  NetworkAclInput in = base_input();
  in.resources = {{"*.Corp.Example", kG1, {}, {"own"}},  // under the network's domain: never listed
                  {"corp.example", kG1, {}, {"own"}},
                  {"*.partner.example", "", {kG1, kG2}, {"partner"}}};
  in.policies = {pol({"ALL"}, {"partner", "own"})};
  auto acl = compile_network_acl(in);
  ASSERT_TRUE(acl);
  auto routes = acl->domain_resource_routes(kA, {});
  ASSERT_TRUE(routes);
  ASSERT_EQ(routes->size(), 2u);
  EXPECT_EQ((*routes)[0].name, "partner.example");
  EXPECT_TRUE((*routes)[0].wildcard);
  EXPECT_EQ((*routes)[1].gateway, kG2);
  EXPECT_EQ((*routes)[1].gateway_ip.to_string(), "10.0.0.4");
  auto served = acl->served_domain_resources(kG1);
  ASSERT_TRUE(served);
  ASSERT_EQ(served->size(), 1u);
  ASSERT_EQ((*served)[0].clients.size(), 3u);  // A, B, G2
  EXPECT_EQ((*served)[0].clients[0].public_key, kA);
  EXPECT_EQ((*served)[0].clients[2].public_key, kG2);
  EXPECT_FALSE(acl->domain_resource_routes("zz", {}));
}

TEST(PolicyTouchesNode, Table) {
  NetworkAclInput in = base_input();
  auto acl = compile_network_acl(in);
  ASSERT_TRUE(acl);
  struct Case {
    TargetSet src, dst;
    bool touches;
  };
  std::vector<Case> cases = {
      {{"web"}, {"db"}, true},
      {{"db"}, {"web"}, true},
      {{"db"}, {"gw"}, false},
      {{"ALL"}, {"lan"}, true},
      {{"lan"}, {"ALL"}, true},
      {{"lan"}, {"db"}, false},
      {{"resource::10.9.0.0/16"}, {"ALL"}, false},
      {{}, {"db"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(*acl->policy_touches_node(kA, c.src, c.dst), c.touches);
  EXPECT_FALSE(*acl->policy_touches_node(std::string(64, 'e'), {"ALL"}, {"ALL"}));
  auto unknown = acl->access_entries(std::string(64, 'e'), {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "unknown node '" + std::string(64, 'e') + "'");
  EXPECT_EQ(acl->access_entries("", {}).error().to_string(), "invalid node public key ''");
}

}  // namespace
}  // namespace tavrine_controller_api::acl::network
