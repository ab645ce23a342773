/*
 * These tests feed literal text and small tables of cases to the validators and compare the exact
 * messages, since those are what a user gets to read. Exclusions are first converted, then matched
 * against groups and underlay addresses. The rest covers the parsers of status fields and of
 * blank-separated address lists, including empty input and a bad element after a good one.
 */
#include "tavrine-agent/network/validation.hpp"

#include <gtest/gtest.h>

namespace tavrine_agent::network {
namespace {

TEST(P2pExclusion, ConvertsAndRefuses) {
  using E = tavrine_controller_api::NetworkP2pExclusionToml;
  auto ok = collect_p2p_exclusions({E{{"fd00::/8", "10.1.2.3/16"}, {}, std::nullopt, std::nullopt},
                                    E{{}, {"g"}, std::vector<std::string>{}, "c"}});
  ASSERT_FALSE(ok);  // the second entry's empty local_ips
  EXPECT_EQ(
      ok.error(),
      "p2p exclusion 1: local_ips must not be empty; omit the key to apply the entry everywhere");
  // The same input with local_ips absent instead of empty is accepted, so the empty list alone
  // caused the refusal above.
  auto good =
      collect_p2p_exclusions({E{{"fd00::/8", "10.1.2.3/16"}, {}, std::nullopt, std::nullopt},
                              E{{}, {"g"}, std::nullopt, "c"}});
  ASSERT_TRUE(good);
  EXPECT_EQ((*good)[0].destinations[1].to_string(), "10.1.2.3/16");
  // An entry without destinations is valid; it simply contributes none.
  EXPECT_TRUE((*good)[1].destinations.empty());
  struct Case {
    E entry;
    std::string error;
  };
  std::vector<Case> cases = {
      {E{{" 10.0.0.0/8"}, {}, std::nullopt, std::nullopt},
       "destination  10.0.0.0/8 is not a valid IPv4/IPv6 CIDR"},
      {E{{"10.0.0.0/33"}, {}, std::nullopt, std::nullopt},
       "destination 10.0.0.0/33 is not a valid IPv4/IPv6 CIDR"},
      {E{{"fd00::/129"}, {}, std::nullopt, std::nullopt},
       "destination fd00::/129 is not a valid IPv4/IPv6 CIDR"},
      {E{{"10.0.0.0"}, {}, std::vector<std::string>{}, std::nullopt},
       "destination 10.0.0.0 is not a valid IPv4/IPv6 CIDR"},
      {E{{}, {}, std::vector<std::string>{"192.168.1.1"}, std::nullopt},
       "local ip 192.168.1.1 is not a valid IPv4/IPv6 CIDR"},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_p2p_exclusion(c.entry).error(), c.error);
}

TEST(P2pExclusion, AppliesByGroupAndByTheNodesUnderlayAddresses) {
  namespace ip = tavrine_controller_api::ip;
  // Builds the exclusions through the real validation, so the cases below match against converted
  // networks. The text passed in must be valid, because the result is dereferenced.
  auto exclusion = [](std::vector<std::string> groups,
                      std::optional<std::vector<std::string>> local_ips) {
    auto e = validate_p2p_exclusion({{"10.9.0.0/16"}, std::move(groups), std::move(local_ips), {}});
    EXPECT_TRUE(e);
    return *e;
  };
  // One address of each family, so an IPv4 and an IPv6 local network can each find a match in the
  // same list.
  const std::vector<ip::IpAddr> office = {*ip::parse_ip("192.168.40.7"), *ip::parse_ip("fd00::7")};
  struct Case {
    const char* name;
    P2pExclusion e;
    std::set<std::string> groups;
    std::optional<std::vector<ip::IpAddr>> underlay;
    bool applies;
  };
  // The group cases that fail do so with addresses known, so only the groups can be the cause. The
  // last case uses the network that matched before, with the addresses taken away.
  const std::vector<Case> cases = {
      {"no groups, no local networks", exclusion({}, std::nullopt), {}, std::nullopt, true},
      {"one of the node's groups",
       exclusion({"laptops", "ops"}, std::nullopt),
       {"ops"},
       std::nullopt,
       true},
      {"none of the node's groups", exclusion({"laptops"}, std::nullopt), {"ops"}, office, false},
      {"a node without groups", exclusion({"laptops"}, std::nullopt), {}, office, false},
      {"the node sits in a local network", exclusion({}, {{"192.168.40.0/24"}}), {}, office, true},
      {"an IPv6 local network", exclusion({}, {{"fd00::/8"}}), {}, office, true},
      {"elsewhere", exclusion({}, {{"192.168.41.0/24"}}), {}, office, false},
      {"no underlay address known", exclusion({}, {{"192.168.40.0/24"}}), {}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(p2p_exclusion_applies(c.e, c.groups, c.underlay), c.applies);
  }
}

TEST(StatusFieldParsers, Messages) {
  // An empty field is valid and gives an empty list, not an error.
  EXPECT_TRUE(parse_ip_address_field("opts.udp_addrs", {})->empty());
  // "::1" parses and "1.2.3" does not, so one bad element fails the field even after a good one.
  EXPECT_EQ(parse_ip_address_field("opts.udp_addrs", {"::1", "1.2.3"}).error(),
            "invalid opts.udp_addrs: invalid IP address syntax");
  // "zz" is both too short and not hexadecimal; the length is what gets reported.
  EXPECT_EQ(parse_public_key_field("route.gateway_pool", {"zz"}).error(),
            "invalid route.gateway_pool: Invalid hex string: Invalid hex string length");
  EXPECT_EQ(parse_socket_address_field("socket_address", {"[::1]:53", "1.2.3.4"}).error(),
            "invalid socket_address: invalid socket address syntax");
  EXPECT_EQ(parse_portmapping_field("opts.portmapping", {1, 2, 3})->size(), 3u);
  EXPECT_EQ(parse_portmapping_field("opts.portmapping", {0}).error(), "invalid opts.portmapping");
  EXPECT_EQ(parse_ignored_destinations({"10.0.0.0/8", "x"}).error(),
            "invalid ignored_destination x");
}

TEST(SplitIpAddressList, SplitsAtWhiteSpace) {
  // Blanks at both ends, a space with a tab, and two newlines: none of these runs may yield an
  // empty piece, so exactly three addresses come out.
  auto list = split_ip_address_list("  10.0.0.1 \t::1\n\n192.0.2.1 ");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[1].to_string(), "::1");
  EXPECT_TRUE(split_ip_address_list("")->empty());
  EXPECT_FALSE(split_ip_address_list("10.0.0.1 nope"));
}

}  // namespace
}  // namespace tavrine_agent::network
