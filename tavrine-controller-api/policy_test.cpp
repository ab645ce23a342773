/*
 * Table-driven tests fix the exact error texts, results, ordering and printed forms of policy
 * conditions, versions and rules. Conditions built by cond go through parse_policy_condition, and
 * those that compile are evaluated with matches against sets of source facts. Rules go through
 * validate_rule, then expansion, selection by initiator and merge. Whole strings are compared, so
 * rewording an error breaks a row just as a change in logic does.
 */
#include "tavrine-controller-api/policy.hpp"

#include <gtest/gtest.h>

namespace tavrine_controller_api::policy {
namespace {

// Passing {} for value leaves it unset, while Values{} gives a list that is present but empty. The
// compile reports these two states with different errors, so rows must not swap one for the other.
NetworkPolicyConditionConfig cond(std::string field, std::string op,
                                  std::optional<std::string> value,
                                  std::optional<std::vector<std::string>> values = std::nullopt) {
  // The initializer is positional. Field and op are both strings, so swapping them would still
  // compile and only show up as wrong error texts.
  return {std::move(field), std::move(op), std::move(value), std::move(values)};
}
using Values = std::vector<std::string>;

TEST(PolicyCondition, CompileErrors) {
  struct Case {
    NetworkPolicyConditionConfig c;
    std::string error;
  };
  // Rows with two faults fix the order of the checks: source.ip with 'eq' and no value reports the
  // op, and os.type 'eq' with both value and values reports the double setting before the wrong
  // shape. Field, op and OS names match exactly, with no trimming or case folding. In a list the
  // error quotes the offending element, here 'Windows' after a valid 'linux'. In '1.2.3(x)' no
  // space precedes the parenthesis, so it is read as part of the patch number and not dropped as a
  // note.
  std::vector<Case> cases = {
      {cond("Source.ip", "in", {}, Values{"10.0.0.0/8"}),
       "unknown policy condition field 'Source.ip'"},
      {cond(" source.ip", "in", {}, Values{"10.0.0.0/8"}),
       "unknown policy condition field ' source.ip'"},
      {cond("source.ip", "eq", {}), "unsupported op 'eq' for field 'source.ip'"},
      {cond("source.os.type", "EQ", "windows"), "unsupported op 'EQ' for field 'source.os.type'"},
      {cond("source.ip", "in", "10.0.0.0/8", Values{"10.0.0.0/8"}),
       "value and values are both set"},
      {cond("source.ip", "in", {}), "neither value nor values is set"},
      {cond("source.ip", "in", {}, Values{}), "values must not be empty"},
      {cond("source.ip", "not_in", "10.0.0.0/8"),
       "source.ip with op 'not_in' requires 'values', not 'value'"},
      {cond("source.os.type", "eq", {}, Values{"windows"}),
       "source.os.type with op 'eq' requires 'value', not 'values'"},
      {cond("source.os.type", "eq", "windows", Values{"linux"}), "value and values are both set"},
      {cond("source.os.type", "neq", {}), "neither value nor values is set"},
      {cond("source.ip", "in", {}, Values{"10.0.0.1"}),
       "invalid CIDR '10.0.0.1' for field 'source.ip': invalid IP address syntax"},
      {cond("source.ip", "in", {}, Values{" 10.0.0.0/8"}),
       "invalid CIDR ' 10.0.0.0/8' for field 'source.ip': invalid IP address syntax"},
      {cond("source.os.type", "in", {}, Values{"linux", "Windows"}),
       "invalid source.os.type value 'Windows'"},
      {cond("source.tavrine.version", "gt", "v1.2.3"),
       "invalid version 'v1.2.3' for field 'source.tavrine.version': invalid major number 'v1'"},
      {cond("source.tavrine.version", "in", {}, Values{"1.2"}),
       "invalid version '1.2' for field 'source.tavrine.version': expected major.minor.patch, "
       "found '1.2'"},
      {cond("source.tavrine.version", "eq", "1.2.3(x)"),
       "invalid version '1.2.3(x)' for field 'source.tavrine.version': invalid patch number "
       "'3(x)'"},
  };
  for (const auto& c : cases) {
    auto r = parse_policy_condition(c.c);
    // Reading error() from a result that holds a value is undefined, so the test has to stop here
    // when a bad condition compiles.
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

// The address may be IPv6 as well, as the v6 facts below show, but it must be valid because the
// parse result is dereferenced unchecked. Version and OS are fixed at 1.2.3 and Windows, and the
// table rows are written against those two values.
SourceFacts facts_v4(std::string_view addr) {
  SourceFacts f;
  f.addresses = std::vector<ip::IpAddr>{*ip::parse_ip(addr)};
  f.version = *parse_source_version("1.2.3");
  f.os_type = ConditionOsType::Windows;
  return f;
}

TEST(PolicyCondition, EvaluationTable) {
  SourceFacts full = facts_v4("10.1.2.3");
  SourceFacts none;
  // An empty address list is a different state from an absent one, yet both must make a source.ip
  // condition false, even with not_in.
  SourceFacts no_addresses = full;
  no_addresses.addresses = std::vector<ip::IpAddr>{};
  SourceFacts v6 = facts_v4("2001:db8::1");
  struct Case {
    NetworkPolicyConditionConfig c;
    // Points at one of the locals above, so those must stay declared before the table and outlive
    // it.
    const SourceFacts* facts;
    bool matches;
  };
  std::vector<Case> cases = {
      {cond("source.ip", "in", {}, Values{"10.0.0.1/8"}), &full,
       true},  // host bits of the network ignored
      {cond("source.ip", "in", {}, Values{"10.2.0.0/16", "10.1.0.0/16"}), &full, true},
      {cond("source.ip", "in", {}, Values{"10.2.0.0/16"}), &full, false},
      {cond("source.ip", "not_in", {}, Values{"10.2.0.0/16"}), &full, true},
      {cond("source.ip", "not_in", {}, Values{"10.2.0.0/16"}), &none, false},
      {cond("source.ip", "not_in", {}, Values{"10.2.0.0/16"}), &no_addresses, false},
      {cond("source.ip", "in", {}, Values{"::/0"}), &full, false},  // IPv4 never in an IPv6 network
      {cond("source.ip", "in", {}, Values{"0.0.0.0/0"}), &v6, false},
      {cond("source.ip", "in", {}, Values{"2001:db8::/32"}), &v6, true},
      {cond("source.tavrine.version", "lt", "1.2.4"), &full, true},
      {cond("source.tavrine.version", "gte", "1.2.3-rc.1"), &full, true},
      {cond("source.tavrine.version", "eq", "1.2.3+build.1"), &full, false},
      {cond("source.tavrine.version", "lt", "1.2.3+build.1"), &full, true},
      {cond("source.tavrine.version", "eq", "1.2.3 (nightly build)"), &full, true},
      {cond("source.tavrine.version", "neq", "9.9.9"), &none, false},
      {cond("source.tavrine.version", "not_in", {}, Values{"9.9.9"}), &none, false},
      {cond("source.tavrine.version", "in", {}, Values{"1.0.0", "1.2.3"}), &full, true},
      {cond("source.tavrine.version", "not_in", {}, Values{"1.0.0"}), &full, true},
      {cond("source.os.type", "eq", "windows"), &full, true},
      {cond("source.os.type", "neq", "windows"), &full, false},
      {cond("source.os.type", "neq", "linux"), &none, false},
      {cond("source.os.type", "in", {}, Values{"linux", "tvos"}), &full, false},
      {cond("source.os.type", "not_in", {}, Values{"linux", "tvos"}), &full, true},
  };
  for (const auto& c : cases) {
    // All rows fail at the same source lines, so the condition's text is attached to tell which
    // row it was.
    SCOPED_TRACE(c.c.to_string());
    auto compiled = parse_policy_condition(c.c);
    ASSERT_TRUE(compiled) << compiled.error();
    EXPECT_EQ(compiled->matches(*c.facts), c.matches);
  }
}

TEST(Version, OrdersPreReleaseAndBuildMetadata) {
  // Only for texts that parse; the result is dereferenced without a check.
  auto v = [](std::string_view s) { return *Version::parse(s); };
  // When all shared identifiers are equal, the longer pre-release list is the higher one; on the
  // next line the numeric 1 sorts below the alphanumeric beta.
  EXPECT_LT(v("1.0.0-alpha"), v("1.0.0-alpha.1"));
  EXPECT_LT(v("1.0.0-alpha.1"), v("1.0.0-alpha.beta"));
  // Numeric identifiers compare by value: as text, 11 would come before 2 and the order would
  // flip.
  EXPECT_LT(v("1.0.0-beta.2"), v("1.0.0-beta.11"));
  EXPECT_LT(v("1.0.0-rc.1"), v("1.0.0"));
  // Build metadata takes part: absent lowest, numeric by value, fewer leading zeros first.
  EXPECT_LT(v("1.0.0"), v("1.0.0+1"));
  EXPECT_LT(v("1.0.0+2"), v("1.0.0+10"));
  EXPECT_LT(v("1.0.0+7"), v("1.0.0+07"));
  EXPECT_LT(v("1.0.0+9"), v("1.0.0+a"));
  // Equality compares identifiers as text, so 1 and 01 differ. The leading-zero tie-break above
  // keeps the ordering in step with that.
  EXPECT_NE(v("1.0.0+1"), v("1.0.0+01"));
  EXPECT_LT(v("1.0.0+x"), v("1.0.0+x.y"));
  // This major is 2^64 - 1, the largest that fits the field; one more is in the list of rejected
  // texts below.
  EXPECT_GT(v("18446744073709551615.0.0"), v("1.0.0"));
  for (std::string_view bad : {"01.0.0", "1.0", "1.0.0-", "1.0.0-01", "1.0.0+", "1.0.0+a..b", "",
                               "1.0.0-a_b", "18446744073709551616.0.0"})
    EXPECT_FALSE(Version::parse(bad)) << bad;
  // Leading zeros are refused in the core numbers and in numeric pre-release identifiers, but
  // allowed in build metadata.
  EXPECT_TRUE(Version::parse("1.0.0+001"));
  EXPECT_EQ(parse_source_version("  1.4.0-rc.2 (abc 2026)  ")->to_string(), "1.4.0-rc.2");
}

TEST(PolicyRule, ValidateTable) {
  struct Case {
    std::optional<std::string> protocol, ports;
    std::string result;  // the rule's text, or the error
  };
  // For icmp the mere presence of ports is an error, even an empty text. 65536 is reported as out
  // of range, but 4294967296, which is 2^32, as no port at all. '-80' is split at the dash, so the
  // port complained of is the empty start. Blanks around entries are dropped in the printed rule,
  // and 80-80 stays a range and is not folded into a single port.
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "missing policy rule protocol"},
      {"TCP", std::nullopt, "unsupported policy rule protocol 'TCP'"},
      {"icmp", "", "ports are only valid for tcp and udp rules"},
      {"icmp", std::nullopt, "icmp (one-way)"},
      {"tcp", "  ", "ports must not be empty"},
      {"tcp", "22, 80 ,1000-2000", "tcp ports 22,80,1000-2000 (one-way)"},
      {"udp", "+53", "udp ports 53 (one-way)"},
      {"udp", std::nullopt, "udp (one-way)"},
      {"tcp", "0", "port must be in range 1..=65535"},
      {"tcp", "65536", "port must be in range 1..=65535"},
      {"tcp", "4294967296", "invalid port '4294967296'"},
      {"tcp", "1-2-3", "invalid port range '1-2-3'"},
      {"tcp", "90-80", "port range start must be less than or equal to end"},
      {"tcp", "80-80", "tcp ports 80-80 (one-way)"},
      {"tcp", "22,,80", "ports must not contain empty entries"},
      {"tcp", "22,", "ports must not contain empty entries"},
      {"tcp", "-80", "invalid port ''"},
      {"tcp", "+", "invalid port '+'"},
      {"tcp", "0x50", "invalid port '0x50'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    auto r = validate_rule({c.protocol, c.ports, false});
    // One column serves both outcomes: a rule accepted by mistake yields its own text, which
    // equals none of the expected errors.
    EXPECT_EQ(r ? r->to_string() : r.error(), c.result);
  }
  auto both = validate_rule({"tcp", std::nullopt, true});
  EXPECT_EQ(both->to_string(), "tcp (both ways)");
}

TEST(PolicyRuleSet, ExpandSelectAndMerge) {
  PolicyRule ssh{PolicyProtocol::Tcp, std::vector<PortSpec>{PortSpec::single(22)}, true};
  auto expanded = expand_policy_rule(ssh);
  ASSERT_EQ(expanded.size(), 2u);
  // A bidirectional rule expands to one rule per side, the destination's second.
  EXPECT_EQ(expanded[1].initiator, Initiator::Destination);
  ssh.bidirectional = false;
  EXPECT_EQ(expand_policy_rule(ssh).size(), 1u);
  // No rules at all means everything is allowed, whereas rules that exist but give the wanted side
  // nothing yield an explicit empty set, which allows nothing. Mixing up the two would turn a
  // one-way rule into full access for the other side.
  EXPECT_TRUE(select_initiating_rules({}, Initiator::Destination).all);
  auto none = select_initiating_rules({ssh}, Initiator::Destination);
  EXPECT_FALSE(none.all);
  EXPECT_TRUE(none.rules.empty());

  // The accumulator starts absent, and the first merge fills it.
  std::optional<PolicyRuleSet> acc;
  merge(acc, PolicyRuleSet{false, {{Initiator::Source, PolicyProtocol::Udp, std::nullopt}}});
  merge(acc, PolicyRuleSet{false,
                           {{Initiator::Source, PolicyProtocol::Tcp,
                             std::vector<PortSpec>{PortSpec::single(80)}}}});
  merge(acc, PolicyRuleSet{false, {{Initiator::Source, PolicyProtocol::Udp, std::nullopt}}});
  ASSERT_TRUE(acc);
  ASSERT_EQ(acc->rules.size(), 3u);
  // The tcp rule was merged second but comes first: the result is sorted, and Tcp is 0 while Udp
  // is 1.
  EXPECT_EQ(acc->rules[0].protocol, PolicyProtocol::Tcp);
  EXPECT_EQ(acc->rules[1], acc->rules[2]);  // repeats kept
  merge(acc, PolicyRuleSet::make_all());
  EXPECT_TRUE(acc->all);
  // All absorbs whatever follows; merging an explicit empty set must not narrow it again.
  merge(acc, PolicyRuleSet{false, {}});
  EXPECT_TRUE(acc->all);
  // Absent ports sort before a list; a shorter prefix list first; Single before Range.
  InitiatingPolicyRule any{Initiator::Source, PolicyProtocol::Tcp, std::nullopt};
  InitiatingPolicyRule p22{Initiator::Source, PolicyProtocol::Tcp,
                           std::vector<PortSpec>{PortSpec::single(22)}};
  // Start and end equal those of the single port 22, so the kind alone decides the order.
  InitiatingPolicyRule p22r{Initiator::Source, PolicyProtocol::Tcp,
                            std::vector<PortSpec>{PortSpec::range(22, 22)}};
  EXPECT_LT(any, p22);
  EXPECT_LT(p22, p22r);
}

TEST(PolicyCondition, Text) {
  EXPECT_EQ(cond("source.os.type", "in", {}, Values{"windows", "linux"}).to_string(),
            "source.os.type in windows,linux");
  // The text comes from the raw record, so it also works for a condition the compile would reject,
  // and an empty list leaves no trailing space.
  EXPECT_EQ(cond("source.ip", "in", {}, Values{}).to_string(), "source.ip in");
  EXPECT_EQ(cond("source.tavrine.version", "eq", "1.0.0").to_string(),
            "source.tavrine.version eq 1.0.0");
}

}  // namespace
}  // namespace tavrine_controller_api::policy
