/*
 * Checks the limits and fallbacks of the session records on both sides of each boundary: blank
 * overrides, 255 addresses, the byte bounds on issue texts, and which fields a change report
 * carries.
 */
#include "tavrine-controller-api/session.hpp"

#include <gtest/gtest.h>

namespace tavrine_controller_api::session {
namespace {

TEST(Session, HelloUsesOverrideUnlessBlank) {
  EXPECT_EQ(make_agent_hello({"1.0.0-rc.5", "t"}, " 10.0.1 ", "10.0.19045.1").os_version, "10.0.1");
  auto h = make_agent_hello({"1.0.0-rc.5", "t"}, "  ", "10.0.19045.1");
  EXPECT_EQ(h.os_version, "10.0.19045.1");
  EXPECT_EQ(h.os, "windows");
  EXPECT_EQ(h.arch, "amd64");
  EXPECT_EQ(make_agent_hello({}, std::nullopt, "r").os_version, "r");
}

TEST(Session, LocalAddressesFieldBounds) {
  EXPECT_FALSE(local_addresses_field(std::nullopt));
  // A known, empty snapshot must stay distinguishable from an unknown one, which gives no field.
  auto empty = local_addresses_field(std::vector<ip::IpAddr>{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->addresses.empty());
  // 256 is one over the limit; removing one address reaches the largest size still reported.
  std::vector<ip::IpAddr> many(256, *ip::parse_ip("192.0.2.1"));
  EXPECT_FALSE(local_addresses_field(many));
  many.pop_back();
  EXPECT_EQ(local_addresses_field(many)->addresses.size(), 255u);
}

TEST(Session, IssueArgsAreBoundedPerTextAndInTotal) {
  std::vector<Issue> issues(70, Issue{1, {}, {std::string(1500, 'x')}});
  auto bounded = bound_issues(issues);
  ASSERT_EQ(bounded.entries.size(), 64u);
  // Each 1500-byte text is cut to 1024, and eight of those use up the total of 8192, so the ninth
  // is left empty.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bounded.entries[i].args[0].size(), 1024u);
  EXPECT_EQ(bounded.entries[8].args[0], "");
  // A cut never splits a UTF-8 character.
  std::string euro;
  for (int i = 0; i < 400; ++i) euro += "\xe2\x82\xac";
  auto cut = bound_issues({Issue{1, {}, {euro}}});
  // The text has 400 characters of 3 bytes. Byte 1024 falls inside the 342nd, so the cut steps
  // back to 341 * 3 = 1023.
  EXPECT_EQ(cut.entries[0].args[0].size(), 1023u);
}

TEST(Session, ChangeReportHoldsOnlyChangedPresentFields) {
  AgentStateReport ref;
  ref.full = true;
  ref.local_addresses = AddressList{{"192.0.2.1"}};
  ref.field8 = "x";
  ref.field11 = "";
  ref.networks["n"] = NetworkReport{1, 2, false};
  AgentStateReport now = ref;
  // Nothing changed: only the network counters, which every report carries.
  AgentStateReport counters_only;
  counters_only.networks = ref.networks;
  // Comparing whole records also proves that full stayed false, although the reference has it set.
  EXPECT_EQ(change_report(ref, now), counters_only);
  now.networks["n"].counter_a = 5;
  now.field8.reset();
  auto change = change_report(ref, now);
  EXPECT_FALSE(change.full);
  EXPECT_FALSE(change.field8);  // absent now: unchanged
  EXPECT_FALSE(change.local_addresses);
  EXPECT_EQ(change.networks.at("n").counter_a, 5u);
}

}  // namespace
}  // namespace tavrine_controller_api::session
