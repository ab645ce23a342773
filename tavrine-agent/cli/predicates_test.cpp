#include "tavrine-agent/cli/predicates.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/url.hpp"
#include "tavrine-agent/network/credentials.hpp"

namespace tavrine_agent::cli {
namespace {

using agent::status::NodePeerConnectionStatus;
using agent::status::NodePeerStatus;
using agent::status::PubKey;
using agent::status::ReportContext;
using agent::status::TextArgument;

PubKey key_of(std::uint8_t last) {
  std::array<std::uint8_t, PubKey::kSize> bytes{};
  bytes.fill(0xab);
  bytes.back() = last;
  return PubKey(bytes);
}

TEST(SuperPeerUnreachableEntry, OnlyUnreachableSuperPeersWithMaskedUrl) {
  auto url = *base::Url::parse("https://alice:secret@sp.example.net/");
  std::string masked = network::credentials::mask_url_credentials(url);
  ASSERT_EQ(masked, "https://****:****@sp.example.net/");

  EXPECT_FALSE(super_peer_unreachable_entry(masked, false));

  auto entry = super_peer_unreachable_entry(masked, true);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->key, std::string("super-peer\0unreachable\0", 23) + masked);
  EXPECT_EQ(std::count(entry->key.begin(), entry->key.end(), '\0'), 2);
  ASSERT_EQ(entry->arguments.size(), 1u);
  EXPECT_EQ(entry->arguments[0], agent::status::StatusErrorArgument(TextArgument{masked}));
  EXPECT_TRUE(entry->details.empty());
  EXPECT_EQ(entry->kind, agent::status::StatusErrorKind::SuperPeerUnreachable);
  EXPECT_FALSE(entry->network);
  EXPECT_EQ(agent::status::format_status_error(*entry),
            "Super Peer https://****:****@sp.example.net/: Not reachable");
  EXPECT_EQ(entry->key.find("alice"), std::string::npos);
  EXPECT_EQ(entry->key.find("secret"), std::string::npos);
}

TEST(OtherNodeRow, KeepsConnectedPeersThatTheContextWants) {
  const PubKey self = key_of(0), a = key_of(1), b = key_of(2);
  const NodePeerStatus connected{NodePeerConnectionStatus{"192.0.2.7:7000", std::nullopt, 12}};
  const NodePeerStatus idle{};
  struct Case {
    const char* name;
    std::optional<std::set<PubKey>> only;
    PubKey key;
    NodePeerStatus peer;
    bool row;
  } cases[] = {
      {"no key set, connected", std::nullopt, a, connected, true},
      {"no key set, excluded key", std::nullopt, self, connected, false},
      {"excluded key even when listed", std::set{self}, self, connected, false},
      {"empty key set", std::set<PubKey>{}, a, connected, false},
      {"key in the set", std::set{a}, a, connected, true},
      {"key not in the set", std::set{a}, b, connected, false},
      {"no connection status, in the set", std::set{a}, a, idle, false},
      {"no connection status, no key set", std::nullopt, a, idle, false},
  };
  for (const auto& c : cases) {
    ReportContext context{self, c.only, {}, {}};
    EXPECT_EQ(other_node_row(context, c.key, c.peer).has_value(), c.row) << c.name;
  }
}

TEST(OtherNodeRow, FillsTheRowWithOrWithoutTexts) {
  const PubKey self = key_of(0), named = key_of(1), unnamed = key_of(2);
  ReportContext context{self, std::nullopt, {{named, {"db-1", "10.0.0.5"}}}, {}};
  const NodePeerStatus peer{NodePeerConnectionStatus{"192.0.2.7:7000", std::nullopt, 12}};

  auto row = other_node_row(context, named, peer);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->label, "");
  EXPECT_EQ(row->number, 0);
  std::string hex;
  for (int i = 0; i < 31; ++i) hex += "ab";
  EXPECT_EQ(row->key, hex + "01");
  EXPECT_EQ(row->first_text, "db-1");
  EXPECT_EQ(row->second_text, "10.0.0.5");
  EXPECT_EQ(row->state, "Direct");
  EXPECT_EQ(row->rtt, "12 ms");
  EXPECT_EQ(row->path, "192.0.2.7:7000");

  auto bare = other_node_row(context, unnamed, peer);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->first_text, "\u2014");
  EXPECT_EQ(bare->second_text, "\u2014");
  EXPECT_EQ(bare->state, "Direct");
}

TEST(DnsVisibility, GroupsDecideForZonesAndServers) {
  using tavrine_controller_api::acl::network::NetworkDnsServer;
  using tavrine_controller_api::acl::network::NetworkDnsZone;
  struct Case {
    const char* name;
    std::vector<std::string> element_groups;
    std::set<std::string> node_groups;
    bool visible;
  } cases[] = {
      {"no groups, node with groups", {}, {"ops"}, true},
      {"no groups, node without groups", {}, {}, true},
      {"groups, node without groups", {"ops"}, {}, false},
      {"node in the second group only", {"ops", "dev"}, {"dev"}, true},
      {"node group differs by case only", {"ops", "dev"}, {"Dev"}, false},
      {"no group in common", {"ops"}, {"dev", "qa"}, false},
  };
  for (const auto& c : cases) {
    network::NetworkNode node;
    node.groups = c.node_groups;
    NetworkDnsZone zone;
    zone.name = "corp.example";
    zone.groups = c.element_groups;
    NetworkDnsServer server;
    server.groups = c.element_groups;
    EXPECT_EQ(dns_zone_visible_to_node(node, zone), c.visible) << "zone: " << c.name;
    EXPECT_EQ(dns_server_visible_to_node(node, server), c.visible) << "server: " << c.name;
  }
}

TEST(ExitNodeNameMatches, HostOrFullNameIgnoringAsciiCaseOnly) {
  const ExitNodeCandidate plain{"gw-1", "gw-1.tavrine.internal"};
  const ExitNodeCandidate accented{"g\u00e9-1", "g\u00e9-1.corp.example"};
  struct Case {
    std::string_view typed;
    const ExitNodeCandidate& candidate;
    bool matches;
  } cases[] = {
      {"gw-1", plain, true},
      {"GW-1", plain, true},
      {"GW-1.TAVRINE.Internal", plain, true},
      {"gw", plain, false},
      {"gw-1.tavrine", plain, false},
      {"gw-10", plain, false},
      {"gw-1.tavrine.internal.x", plain, false},
      {"G\u00e9-1", accented, true},
      {"g\u00c9-1", accented, false},  // É vs é: not an ASCII letter
      {"G\u00c9-1.CORP.EXAMPLE", accented, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exit_node_name_matches(c.typed, c.candidate), c.matches) << c.typed;
  }
}

}  // namespace
}  // namespace tavrine_agent::cli
