#include "tavrine-agent/agent/alias_names.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tavrine_agent::agent {
namespace {

using Type = DnsAnswerRecord::Type;
using tavrine_controller_api::ip::Ipv4Addr;

DnsAnswerRecord a(std::string owner, std::uint32_t addr, std::uint32_t ttl = 300) {
  return {std::move(owner), Type::A, ttl, Ipv4Addr::from_u32(addr), {}};
}
DnsAnswerRecord cname(std::string owner, std::string target) {
  return {std::move(owner), Type::Cname, 60, {}, std::move(target)};
}
DnsAnswerRecord aaaa(std::string owner, std::uint32_t ttl) {
  return {std::move(owner), Type::Aaaa, ttl, {}, {}};
}

DecodedDnsMessage response(std::vector<DnsAnswerRecord> answers, std::uint8_t rcode = 0) {
  return {true, rcode, 0, std::move(answers)};
}

TEST(AliasReachableNames, FollowsChainsInAnyOrderAndEndsOnLoops) {
  struct Case {
    const char* name;
    std::vector<DnsAnswerRecord> answers;
    std::set<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"no aliases", {a("a", 1)}, {"a"}},
      {"chain given backwards", {cname("b", "c"), cname("a", "b")}, {"a", "b", "c"}},
      {"loop", {cname("a", "b"), cname("b", "a")}, {"a", "b"}},
      {"unreachable owner", {cname("x", "y"), a("y", 1)}, {"a"}},
      {"names normalized",
       {cname("A.", "B.Example. "), cname("b.example", "c")},
       {"a", "b.example", "c"}},
  };
  for (const auto& c : cases) {
    auto got = alias_reachable_names(c.answers, "a");
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), c.expected) << c.name;
  }
  // The start name is taken as given: an unnormalized one matches nothing normalized.
  auto got = alias_reachable_names({cname("a", "b")}, "A.");
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), std::set<std::string>{"A."});
}

TEST(GatewayAnswer, AddressesAndMinimumTtl) {
  using Addrs = std::optional<std::vector<Ipv4Addr>>;
  struct Case {
    const char* name;
    DecodedDnsMessage message;
    Addrs addresses;
    std::optional<std::uint32_t> ttl;
  };
  const std::vector<Case> cases = {
      {"only the start name's records", response({a("a", 1, 30), a("other", 2, 5)}),
       Addrs{{Ipv4Addr::from_u32(1)}}, 30},
      {"through an alias, case and dots ignored", response({cname("a", "B."), a("b", 7, 90)}),
       Addrs{{Ipv4Addr::from_u32(7)}}, 90},
      {"another name only: empty, not none", response({a("other", 2)}),
       Addrs(std::vector<Ipv4Addr>{}), std::nullopt},
      {"nxdomain: empty, TTL still computed", response({a("a", 1, 42)}, 3),
       Addrs(std::vector<Ipv4Addr>{}), 42},
      {"servfail", response({a("a", 1)}, 2), std::nullopt, 300},
      {"refused", response({a("a", 1)}, 5), std::nullopt, 300},
      {"extended code with upper bits", DecodedDnsMessage{true, 0, 1, {a("a", 1)}}, std::nullopt,
       300},
      {"a query", DecodedDnsMessage{false, 0, 0, {a("a", 1)}}, std::nullopt, std::nullopt},
      {"repeats kept in order", response({a("a", 9), a("a", 9), a("a", 3)}),
       Addrs{{Ipv4Addr::from_u32(9), Ipv4Addr::from_u32(9), Ipv4Addr::from_u32(3)}}, 300},
      {"minimum over reachable records",
       response({a("a", 1, 300), cname("a", "b"), a("b", 2, 60), a("b", 3, 120), a("x", 4, 1)}),
       Addrs{{Ipv4Addr::from_u32(1), Ipv4Addr::from_u32(2), Ipv4Addr::from_u32(3)}}, 60},
      {"TTL 0", response({a("a", 1, 0)}), Addrs{{Ipv4Addr::from_u32(1)}}, 0},
      {"AAAA never counts", response({aaaa("a", 1), a("a", 5, 50)}), Addrs{{Ipv4Addr::from_u32(5)}},
       50},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gateway_answer_addresses(c.message, "a"), c.addresses) << c.name;
    EXPECT_EQ(gateway_answer_min_ttl(c.message, "a"), c.ttl) << c.name;
  }
}

}  // namespace
}  // namespace tavrine_agent::agent
