/*
 * Pins the exact text that the formatting functions produce, down to column padding, order of rows
 * and punctuation. Small builders make rules, tables and expected rows that all use one public
 * key, and the tests compare whole strings, so a change of layout shows up here.
 */
#include "tavrine-agent/agent/firewall/effective.hpp"

#include <gtest/gtest.h>

#include "tavrine-agent/agent/agent_testing.hpp"
#include "tavrine-agent/agent/components/datapath_fakes.hpp"

namespace tavrine_agent::agent::firewall {
namespace {

using agent::testing::net;
using components::test_key;
using network::AccessAction;
using network::AccessDirection;

// The key is fixed to test_key(1) because `line` below prints that same key in each expected row.
network::EffectiveAccessRule rule(AccessDirection d, network::Ipv4Net s, network::Ipv4Net t,
                                  AccessAction::Kind kind = AccessAction::Kind::AllowAll) {
  network::EffectiveAccessRule r;
  r.direction = d;
  r.source = s;
  r.dest = t;
  r.public_key = test_key(1);
  r.action.kind = kind;
  return r;
}

// emplace keeps the first of two rules with equal direction, source and destination, so the rules
// given must differ in one of them.
network::AccessRuleTable table(std::vector<network::EffectiveAccessRule> rules) {
  network::AccessRuleTable t;
  for (auto& r : rules) t.emplace(network::AccessRuleKey{r.direction, r.source, r.dest}, r);
  return t;
}

// The key is not padded here, so a row matches only while a key's text fills the 64 columns by
// itself.
std::string line(std::string_view type, std::string_view s, std::string_view d,
                 std::string_view action) {
  return fmt::format("{:<4} {:<18} {:<18} {} {:<6}\n", type, s, d, test_key(1).to_string(), action);
}

TEST(FirewallRuleTable, PrintsOutRulesFirstThenBySourceAndDestination) {
  // "PubKey" has 6 letters and 58 blanks fill its column to 64; the blank before "Action" is the
  // separator.
  const std::string header =
      "Type Source             Destination        PubKey" + std::string(58, ' ') + " Action\n";
  EXPECT_EQ(fmt_firewall_rules({}), header);

  auto with_list =
      rule(AccessDirection::In, net(0x0a000000, 8), net(0x0a000000, 24), AccessAction::Kind::Allow);
  // A list with one default rule makes this a restricted Allow, which still has to print as ALLOW.
  with_list.action.rules = {{}};
  auto rules = table({
      rule(AccessDirection::In, net(0, 0), net(0x0a000000, 8)),
      rule(AccessDirection::Out, net(0x0a000000, 8), net(0, 0)),
      rule(AccessDirection::In, net(0x0a000000, 8), net(0x0a000000, 16), AccessAction::Kind::Deny),
      with_list,
      rule(AccessDirection::In, net(0x0a000000, 8), net(0x09000000, 8)),
  });
  EXPECT_EQ(fmt_firewall_rules(rules), header + line("OUT", "10.0.0.0/8", "0.0.0.0/0", "ALLOW") +
                                           line("IN", "0.0.0.0/0", "10.0.0.0/8", "ALLOW") +
                                           line("IN", "10.0.0.0/8", "9.0.0.0/8", "ALLOW") +
                                           line("IN", "10.0.0.0/8", "10.0.0.0/16", "DENY") +
                                           line("IN", "10.0.0.0/8", "10.0.0.0/24", "ALLOW"));
}

TEST(AppliedStatusText, ShowsValueAndError) {
  SettingsPart<OverlayAddress> ip;
  EXPECT_EQ(fmt_applied_status(ip), "None");
  // The same object then moves through all four states: neither part, error only, both, value
  // only.
  ip.error = "Failed to add address: busy";
  EXPECT_EQ(fmt_applied_status(ip), "None (Error: Failed to add address: busy)");
  ip.value = OverlayAddress{network::Ipv4Addr::from_u32(0x64400002), 10};
  EXPECT_EQ(fmt_applied_status(ip), "100.64.0.2/10 (Error: Failed to add address: busy)");
  ip.error.reset();
  EXPECT_EQ(fmt_applied_status(ip), "100.64.0.2/10");
  SettingsPart<bool> blackhole{true, std::nullopt};
  EXPECT_EQ(fmt_applied_status(blackhole), "blackholed into the TUN");
}

TEST(EffectiveRouteText, DebugFormsNameEveryField) {
  auto d = net(0x0a000000, 8);
  // The pool holds key 2 and the gateway is key 1, so mixing up the two fields would change the
  // text.
  network::EffectiveRoute r{{test_key(2)}, test_key(1), network::Ipv4Addr::from_u32(0x64400002), d};
  std::string route =
      "EffectiveRoute { dest: 10.0.0.0/8, gw: 100.64.0.2, gw_pk: " + test_key(1).to_string() +
      ", pool: [" + test_key(2).to_string() + "] }";
  EXPECT_EQ(debug_route(r), route);
  network::EffectiveRouteTable list{{d, r}};
  // The optional wrapper selects the overload that adds "Some(...)" around the plain list text.
  EXPECT_EQ(debug_route_list(std::optional(list)),
            "Some(EffectiveRoutingList({10.0.0.0/8: " + route + "}))");
  EXPECT_EQ(debug_route_list(std::optional<network::EffectiveRouteTable>()), "None");
}

}  // namespace
}  // namespace tavrine_agent::agent::firewall
