/*
 * Builds small access policies, compiles them and checks what a given node may reach, first
 * against written tables and then against a slow matcher that tries each policy on each pair.
 * Input flows from base_input, or from a generated network, through compile_network_acl into the
 * evaluations for the local node, and show turns the resulting rule sets into short text that can
 * be compared. The random test recomputes its expectations from the compiled policies and target
 * sets, so it tests the lookup and the direction of rules, while the tables and error cases cover
 * the compile. The tests share nothing but constant keys and helpers, so their order does not
 * matter.
 */
#include "tavrine-controller-api/acl/network/acl.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

namespace tavrine_controller_api::acl::network {
namespace {

using policy::InitiatingPolicyRule;
using policy::Initiator;
using policy::PolicyProtocol;
using policy::PolicyRuleSet;
using policy::PortSpec;

// Valid 64-digit hex keys that ascend in the order A, B, G1, G2; the test on served clients relies
// on that order.
const std::string kA(64, 'a'), kB(64, 'b'), kG1(64, 'c'), kG2(64, 'd');

NetworkAclInput base_input() {
  NetworkAclInput in;
  in.nodes = {{kA, "10.0.0.1", "a", {"web"}},
              {kB, "10.0.0.2", "b", {"db"}},
              {kG1, "10.0.0.3", "g1", {"gw"}},
              {kG2, "10.0.0.4", "g2", {"gw"}}};
  // gw stays empty because the pool names the gateways, so clearing the pool alone leaves the
  // resource without a gateway, which one error case uses.
  in.resources = {{"10.9.0.0/16", "", {kG1, kG2}, {"lan"}}};
  in.domain = "corp.example";
  return in;
}

AclInputPolicy pol(std::vector<std::string> src, std::vector<std::string> dst,
                   std::vector<NetworkPolicyRuleToml> rules = {},
                   std::vector<NetworkPolicyConditionConfig> conds = {}) {
  return {std::move(src), std::move(dst), std::move(rules), std::move(conds), true};
}

// Compares the far end of an entry: the destination when outbound, the source when inbound. The
// address is needed besides the key because a gateway appears both as a node and as the way to its
// resource. The result points into v, or is null when no entry fits.
const AclAccessEntry* find(const std::vector<AclAccessEntry>& v, AclDirection d,
                           const std::string& key, std::string_view dest) {
  for (const auto& e : v)
    if (e.direction == d && e.public_key == key &&
        (e.direction == AclDirection::Outbound ? e.destination : e.source).to_string() == dest)
      return &e;
  return nullptr;
}

// Keeps three outcomes apart: "deny" when no policy applies, "all" when traffic is unrestricted,
// and a bracketed list otherwise. "[]" is therefore not a denial: a policy does cover the pair,
// but it gives this direction no rule of its own.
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
  // The flag decides the entry of the opposite direction. For web to db on port 22, false leaves
  // B's inbound entry at "[]", while true makes it "[D:tcp:22]", the same rule with the
  // destination as initiator.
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
    // A denied pair still has an entry, with rules unset. A missing entry is thus a failure here
    // and must not be read as "deny".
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
  // The find helper does not fit here, since it compares the source of an inbound entry. A also
  // has a plain node entry towards G1, and only the destination subnet tells the two apart.
  for (const auto& e : *entries)
    if (e.direction == AclDirection::Inbound && e.public_key == kA &&
        e.destination.to_string() == "10.9.0.0/16")
      from_a = &e;
  ASSERT_TRUE(from_a);
  EXPECT_EQ(show(from_a->rules), "all");
}

// Expects the exact text of the first error in each broken input. Where an input holds two faults,
// the row also fixes which one is reported, so reordering the checks in the compile breaks it.
TEST(CompileNetworkAcl, ErrorsInOrder) {
  struct Case {
    std::string name;
    NetworkAclInput in;
    std::string error;
  };
  // Gives each case a fresh copy of the base input with one change applied, so an error can come
  // from that change alone.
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
         // With an empty pool, gw is the gateway that gets checked. Both "x" and "intranet" are
         // invalid, and the expected error is the gateway's.
         in.resources[0] = {"intranet", "x", {}, {}};
       }),
       "invalid gateway public key 'x'"},
      {"bad dest", with([](auto& in) { in.resources[0].dest = "intranet"; }),
       "invalid resource destination 'intranet': expected IPv4 subnet, IPv4 address, domain, or "
       "wildcard domain"},
      {"policy position counts inactive ones", with([](auto& in) {
         // The faulty policy is third, so its zero-based position is 2. Skipping the inactive
         // first one while counting would report 1 and point the user at the wrong policy.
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
  // A domain of nothing but blanks and dots counts as unset and gives the default, whereas the
  // next value keeps its name in lower case without the final dot.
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
  // One pattern gives two routes, one for each gateway in pool order, so the second carries G2 and
  // its address 10.0.0.4.
  ASSERT_EQ(routes->size(), 2u);
  EXPECT_EQ((*routes)[0].name, "partner.example");
  EXPECT_TRUE((*routes)[0].wildcard);
  EXPECT_EQ((*routes)[1].gateway, kG2);
  EXPECT_EQ((*routes)[1].gateway_ip.to_string(), "10.0.0.4");
  auto served = acl->served_domain_resources(kG1);
  ASSERT_TRUE(served);
  ASSERT_EQ(served->size(), 1u);
  // G1 serves the resource and is not its own client, though ALL matches it as well. The other
  // three nodes come back ordered by key.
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
  // A well-formed key that the network does not hold is no error here but simply untouched;
  // access_entries reports the same key as unknown.
  EXPECT_FALSE(*acl->policy_touches_node(std::string(64, 'e'), {"ALL"}, {"ALL"}));
  auto unknown = acl->access_entries(std::string(64, 'e'), {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "unknown node '" + std::string(64, 'e') + "'");
  EXPECT_EQ(acl->access_entries("", {}).error().to_string(), "invalid node public key ''");
}

// 3 000 nodes in 300 groups and 1 000 policies, each from group j % 300 to the next group on port
// 1000 + j: node 0 (group g0) reaches the nodes of g1 on four ports and is reached from g299 on
// three, and no one else.
TEST(AccessEntries, ThousandsOfNodesAndPolicies) {
  constexpr int kNodes = 3000, kGroups = 300, kPolicies = 1000;
  // Key i holds the number i + 1 in hex, which is why the loop below subtracts 1 before it takes
  // the group.
  auto key = [](int i) { return fmt::format("{:064x}", i + 1); };
  NetworkAclInput in;
  for (int i = 0; i < kNodes; ++i)
    in.nodes.push_back({key(i),
                        fmt::format("10.1.{}.{}", i / 250, i % 250 + 1),
                        fmt::format("n{}", i),
                        {fmt::format("g{}", i % kGroups)}});
  for (int j = 0; j < kPolicies; ++j)
    in.policies.push_back(pol({fmt::format("g{}", j % kGroups)},
                              {fmt::format("g{}", (j + 1) % kGroups)},
                              {{"tcp", std::to_string(1000 + j), false}}));
  auto acl = compile_network_acl(in);
  ASSERT_TRUE(acl);
  auto entries = acl->access_entries(key(0), {});
  ASSERT_TRUE(entries);
  // Each of the other 2999 nodes gives one entry per direction, 5998 in all, and most of them are
  // denials.
  ASSERT_EQ(entries->size(), 2u * (kNodes - 1));
  std::size_t allowed = 0;
  for (const auto& e : *entries) {
    int group = static_cast<int>(std::stoul(e.public_key, nullptr, 16) - 1) % kGroups;
    std::string want = "deny";
    if (e.direction == AclDirection::Outbound && group == 1)
      want = "[S:tcp:1000 S:tcp:1300 S:tcp:1600 S:tcp:1900]";
    else if (e.direction == AclDirection::Outbound && group == 0)
      want = "deny";
    else if (e.direction == AclDirection::Inbound && group == kGroups - 1)
      want = "[S:tcp:1299 S:tcp:1599 S:tcp:1899]";
    else if (e.direction == AclDirection::Outbound && group == kGroups - 1)
      want = "[]";  // the reply side of the inbound ones
    else if (e.direction == AclDirection::Inbound && group == 1)
      want = "[]";
    if (want != "deny") ++allowed;
    ASSERT_EQ(show(e.rules), want) << e.public_key;
  }
  // Four combinations are not denied: both directions for g1 and both for g299. Each group has
  // 3000 / 300 = 10 nodes, which makes 40 entries, and the "[]" ones count among them.
  EXPECT_EQ(allowed, 4u * (kNodes / kGroups));
  EXPECT_TRUE(*acl->policy_touches_node(key(0), {"g299"}, {"g0"}));
  EXPECT_FALSE(*acl->policy_touches_node(key(0), {"g5"}, {"g6"}));
}

// Every evaluation agrees with a reference that tries each policy on each pair, over random
// definitions that mix groups, ALL, node and resource entries (in either case), conditions and
// inactive policies.
namespace reference {

// Decides whether one side of a policy names a node or resource with these targets. The order of
// the tests matters: an empty set matches nothing, and ALL is settled before single entries are
// looked at.
bool matches(const TargetSet& groups, bool source_side, const TargetSet& targets, bool resource) {
  if (groups.empty()) return false;
  // ALL stands for nodes only. A resource can still match the word if it carries "ALL" as a group
  // of its own, through the literal test in the loop.
  if (!resource && groups.contains("ALL")) return true;
  for (const auto& entry : groups) {
    std::string_view e = entry;
    std::optional<RouteDestination> dest;
    if (e.starts_with("resource::"))
      if (auto d = parse_route_destination(e.substr(10))) dest = std::move(*d);
    // Must come before the literal test, or a source entry naming a resource would match a target
    // with the same text. An entry whose destination does not parse is treated as a plain name.
    if (source_side && dest) continue;
    // The literal test runs before the key is normalized, because a generated node may carry a
    // text such as "node::zz" as a group name, and that has to match as written.
    if (targets.contains(entry)) return true;
    if (e.starts_with("node::")) {
      if (auto key = normalize_public_key(e.substr(6)))
        if (targets.contains("node::" + *key)) return true;
      continue;
    }
    if (dest && targets.contains("resource::" + route_destination_text(*dest))) return true;
  }
  return false;
}

// Merges the rules of the policies that join a and b, and returns nothing if none does. Passing no
// facts means that conditions are not judged, as for traffic from other nodes. The initiators say
// which side opens the connection when a policy is read from a to b and when it is read from b to
// a.
std::optional<PolicyRuleSet> rules(const NetworkAcl& acl, const TargetSet& a, const TargetSet& b,
                                   bool b_resource, const policy::SourceFacts* facts,
                                   Initiator first, Initiator second) {
  std::optional<PolicyRuleSet> out;
  for (const auto& p : acl.policies) {
    bool forward = matches(p.source_groups, true, a, false) &&
                   matches(p.destination_groups, false, b, b_resource);
    if (forward && facts)
      for (const auto& c : p.conditions) forward = forward && c.matches(*facts);
    // A policy that fits from a to b counts once, in that reading alone. If its conditions fail,
    // it drops to the reverse test below, where they are not checked, so ALL to ALL with a failing
    // condition still contributes the second initiator's rules.
    if (forward) {
      policy::merge(out, policy::select_initiating_rules(p.rules, first));
      continue;
    }
    if (matches(p.source_groups, true, b, b_resource) &&
        matches(p.destination_groups, false, a, false))
      policy::merge(out, policy::select_initiating_rules(p.rules, second));
  }
  return out;
}

}  // namespace reference

TEST(AccessEntries, AgreeWithEachPairTriedAgainstEachPolicy) {
  // The fixed seed and the plain remainder give the same networks on each run and platform; the
  // standard distributions may differ between libraries. The braced lists below evaluate their
  // draws from left to right, so that order is fixed too.
  std::mt19937 rng(20270104);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    NetworkAclInput in;
    const int nodes = 2 + pick(12);
    std::vector<std::string> keys;
    // These keys end in abc0, abc1 and so on, so they contain letters and the upper-case form of a
    // node entry really is a different text.
    for (int i = 0; i < nodes; ++i) keys.push_back(fmt::format("{:064x}", 0xabc0 + i));
    // Covers a subnet, a single address, a pattern under the network's own domain and two foreign
    // names. The two foreign patterns differ in name, which lets the lookups by name below find
    // one result each.
    const std::vector<std::string> dests = {"10.9.0.0/16", "10.8.1.1", "*.corp.example",
                                            "app.partner.example", "*.partner.example"};
    auto group = [&]() -> std::string {
      switch (pick(9)) {
        case 0:
          return "ALL";
        case 1: {
          std::string k = keys[static_cast<std::size_t>(pick(nodes))];
          if (pick(2)) std::transform(k.begin(), k.end(), k.begin(), ::toupper);
          return "node::" + k;
        }
        case 2:
          return "resource::" + dests[static_cast<std::size_t>(pick(2))];
        case 3:
          return "resource::10.9.0.1/16";  // the same subnet written otherwise
        case 4:
          return "node::zz";
        default:
          return fmt::format("g{}", pick(4));
      }
    };
    // Draws from zero to most entries, possibly with repeats. Zero is wanted too, as an empty side
    // must match nobody.
    auto groups = [&](int most) {
      std::vector<std::string> out;
      for (int i = pick(most + 1); i > 0; --i) out.push_back(group());
      return out;
    };
    for (int i = 0; i < nodes; ++i)
      in.nodes.push_back(
          {keys[static_cast<std::size_t>(i)], fmt::format("10.0.0.{}", i + 1), "n", groups(3)});
    // Each destination is used at most once, so no resource replaces another, and each has exactly
    // one gateway. The checks below rely on this when they look at the first gateway alone.
    for (const auto& d : dests)
      if (pick(3))
        in.resources.push_back({d, "", {keys[static_cast<std::size_t>(pick(nodes))]}, groups(2)});
    NetworkPolicyConditionConfig linux_only{"source.os.type", "eq", "linux", std::nullopt};
    for (int i = pick(10); i > 0; --i) {
      std::vector<NetworkPolicyRuleToml> rules;
      if (pick(2)) rules.push_back({"tcp", std::to_string(1 + pick(100)), pick(2) == 0});
      if (pick(3) == 0) rules.push_back({"udp", std::nullopt, true});
      std::vector<NetworkPolicyConditionConfig> conds;
      if (pick(4) == 0) conds.push_back(linux_only);
      in.policies.push_back({groups(3), groups(3), rules, conds, pick(8) != 0});
    }
    in.domain = "corp.example";
    auto acl = compile_network_acl(in);
    ASSERT_TRUE(acl) << acl.error().to_string();
    policy::SourceFacts facts;
    facts.os_type = pick(2) ? policy::ConditionOsType::Linux : policy::ConditionOsType::Windows;
    const std::string local = keys[static_cast<std::size_t>(pick(nodes))];
    const AclNode& me = acl->nodes.at(local);

    auto entries = acl->access_entries(local, facts);
    ASSERT_TRUE(entries);
    auto host = [](const AclNode& n) { return ip::Ipv4Net{n.ipv4, 32}; };
    const ip::Ipv4Net own = host(me);
    // Compares both addresses as well as the key, since one peer may appear as a node, as a
    // gateway and as a client of several subnets.
    auto exact = [&](AclDirection d, const std::string& key, ip::Ipv4Net src,
                     ip::Ipv4Net dst) -> const AclAccessEntry* {
      for (const auto& e : *entries)
        if (e.direction == d && e.public_key == key && e.source == src && e.destination == dst)
          return &e;
      return nullptr;
    };
    // Counts the entries that ought to exist. Comparing the total at the end catches surplus
    // entries, which the lookups alone would miss.
    std::size_t want_size = 0;
    for (const auto& [k, n] : acl->nodes) {
      if (k == local) continue;
      want_size += 2;
      auto* out = exact(AclDirection::Outbound, k, own, host(n));
      auto* back = exact(AclDirection::Inbound, k, host(n), own);
      ASSERT_TRUE(out && back);
      EXPECT_EQ(show(out->rules),
                show(reference::rules(*acl, me.targets, n.targets, false, &facts, Initiator::Source,
                                      Initiator::Destination)));
      // Inbound, the other node takes the place of the policy source, and no facts are passed
      // because those at hand describe the local node.
      EXPECT_EQ(show(back->rules),
                show(reference::rules(*acl, n.targets, me.targets, false, nullptr,
                                      Initiator::Source, Initiator::Destination)));
    }
    for (const auto& [net, r] : acl->ip_resources) {
      bool serving = std::find(r.gateways.begin(), r.gateways.end(), local) != r.gateways.end();
      for (const auto& [k, n] : acl->nodes) {
        // A serving node is checked against each other node as a client; any other node is checked
        // once, as itself, with the gateway as its peer.
        if (serving && k == local) continue;
        if (!serving && k != local) continue;
        want_size += serving ? 2 : 2 * r.gateways.size();
        const std::string peer = serving ? k : r.gateways.front();
        auto* out = serving ? exact(AclDirection::Outbound, peer, net, host(n))
                            : exact(AclDirection::Outbound, peer, own, net);
        ASSERT_TRUE(out);
        // At the gateway, the outbound entry runs from the subnet to the client, so a policy from
        // client to resource is opened by the entry's destination. The initiators are therefore
        // swapped against the client's own view.
        auto want = serving ? reference::rules(*acl, n.targets, r.targets, true, nullptr,
                                               Initiator::Destination, Initiator::Source)
                            : reference::rules(*acl, me.targets, r.targets, true, &facts,
                                               Initiator::Source, Initiator::Destination);
        EXPECT_EQ(show(out->rules), show(want)) << net.to_string();
      }
    }
    EXPECT_EQ(entries->size(), want_size);

    auto routes = acl->domain_resource_routes(local, facts);
    auto served = acl->served_domain_resources(local);
    ASSERT_TRUE(routes && served);
    std::size_t want_routes = 0, want_served = 0;
    for (const auto& r : acl->domain_resources) {
      if (!acl->is_foreign_domain(r)) continue;
      if (std::find(r.gateways.begin(), r.gateways.end(), local) != r.gateways.end()) {
        auto it = std::find_if(served->begin(), served->end(),
                               [&](const AclServedDomain& s) { return s.name == r.pattern.name; });
        // A served domain has to be listed even if no client may use it, whereas a route exists
        // only where some policy applies.
        ASSERT_NE(it, served->end());
        ++want_served;
        std::size_t clients = 0;
        for (const auto& [k, n] : acl->nodes) {
          if (k == local) continue;
          auto want = reference::rules(*acl, n.targets, r.targets, true, nullptr, Initiator::Source,
                                       Initiator::Destination);
          auto c = std::find_if(it->clients.begin(), it->clients.end(),
                                [&](const AclDomainClient& x) { return x.public_key == k; });
          ASSERT_EQ(c != it->clients.end(), want.has_value());
          if (want) {
            EXPECT_EQ(show(c->rules), show(want));
          }
          clients += want.has_value();
        }
        // Equal counts show that no client is listed beyond those the reference allows.
        EXPECT_EQ(it->clients.size(), clients);
        continue;
      }
      // A route uses the swapped initiators, unlike a served client. A one-way tcp policy towards
      // the resource thus gives the route "[]" and the client an "S:" rule, and the route is still
      // listed.
      auto want = reference::rules(*acl, me.targets, r.targets, true, &facts,
                                   Initiator::Destination, Initiator::Source);
      auto it = std::find_if(routes->begin(), routes->end(),
                             [&](const AclDomainRoute& x) { return x.name == r.pattern.name; });
      ASSERT_EQ(it != routes->end(), want.has_value()) << r.pattern.name;
      if (want) {
        EXPECT_EQ(show(it->rules), show(want));
      }
      want_routes += want.has_value();
    }
    EXPECT_EQ(routes->size(), want_routes);
    EXPECT_EQ(served->size(), want_served);

    for (int i = 0; i < 20; ++i) {
      auto src = groups(3), dst = groups(3);
      TargetSet s(src.begin(), src.end()), d(dst.begin(), dst.end());
      // Tests one orientation, with a as the source and b as the destination. Callers try both,
      // since a policy touches the node from either end.
      auto pair = [&](const TargetSet& a, bool ar, const TargetSet& b, bool br) {
        return reference::matches(s, true, a, ar) && reference::matches(d, false, b, br);
      };
      bool want = false;
      for (const auto& [k, n] : acl->nodes)
        if (k != local)
          want = want || pair(me.targets, false, n.targets, false) ||
                 pair(n.targets, false, me.targets, false);
      // What counts depends on the local node's role. If it is not a gateway, the policy must join
      // the node itself to the resource; if it is, a policy joining any other node to the resource
      // is enough, because the gateway carries that traffic.
      auto resource = [&](const std::vector<std::string>& gws, const TargetSet& t) {
        if (std::find(gws.begin(), gws.end(), local) == gws.end())
          return pair(me.targets, false, t, true) || pair(t, true, me.targets, false);
        for (const auto& [k, n] : acl->nodes)
          if (k != local && (pair(n.targets, false, t, true) || pair(t, true, n.targets, false)))
            return true;
        return false;
      };
      for (const auto& [net, r] : acl->ip_resources) want = want || resource(r.gateways, r.targets);
      // Resources under the network's own domain are left out, so a policy that names only such a
      // resource does not touch the node.
      for (const auto& r : acl->domain_resources)
        want = want || (acl->is_foreign_domain(r) && resource(r.gateways, r.targets));
      EXPECT_EQ(*acl->policy_touches_node(local, s, d), want);
    }
  }
}

}  // namespace
}  // namespace tavrine_controller_api::acl::network
