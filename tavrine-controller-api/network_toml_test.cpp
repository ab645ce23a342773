/*
 * Pins down how definition texts turn into records: which keys count, what an absent key leaves
 * behind and how errors are worded and located. Most cases go through the read helper, while those
 * that expect a failure call the readers directly and inspect the ReadError.
 */
#include "tavrine-controller-api/network_toml.hpp"

#include <gtest/gtest.h>

namespace tavrine_controller_api {
namespace {

NetworkToml read(std::string_view text) {
  // A failed read is reported with its rendered error and yields an empty record. EXPECT is used
  // because gtest's ASSERT macros return without a value and so can't stand in a function that
  // returns one.
  auto r = read_network_toml_document(text);
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? *r : NetworkToml{};
}

TEST(NetworkToml, UuidForms) {
  const std::string plain = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  for (std::string_view form :
       {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}",
        "urn:uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "0f1e2d3c4b5a69788796a5b4c3d2e1f0"})
    EXPECT_EQ(Uuid::parse(form)->to_string(), plain) << form;
  // The rejected texts are, in turn, one digit short, wrongly separated, missing the closing
  // brace, ending in a non-hex letter, and empty.
  for (std::string_view bad :
       {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", "0f1e2d3c_4b5a-6978-8796-a5b4c3d2e1f0",
        "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "0f1e2d3c4b5a69788796a5b4c3d2e1fg", ""})
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
}

TEST(NetworkToml, DefaultsAndSkippedKeys) {
  // Keys are matched case-sensitively, so the [Node] table is skipped like the unknown config_url
  // and leaves node empty. The empty name must still count as present.
  auto n = read(
      "network = \"10.42.0.0/24\"\nname = \"\"\nconfig_url = { a = [1, {b = 2}] }\n[Node]\nx = "
      "1\n");
  EXPECT_EQ(n.network, "10.42.0.0/24");
  ASSERT_TRUE(n.name);
  EXPECT_EQ(*n.name, "");
  EXPECT_FALSE(n.id || n.domain || n.p2p || n.dns);
  EXPECT_TRUE(n.node.empty() && n.policy.empty() && n.route.empty() && n.resource.empty());
  // An empty dns table gives a present record with defaults, which differs from no dns at all.
  auto d = read("network = \"x\"\ndns = {}\np2p = { Exclusion = [] }\n");
  ASSERT_TRUE(d.dns && d.p2p);
  EXPECT_FALSE(d.dns->enabled);
  EXPECT_TRUE(d.p2p->exclusion.empty());
  EXPECT_EQ(visit_network_toml_field("dns"), 10u);
  EXPECT_EQ(visit_network_toml_field("DNS"), 11u);
}

TEST(NetworkToml, RecordsKeepTextsAsWritten) {
  // The misspelt or upper-case keys (PK, rules, valuez, TTL) must have no effect: TTL holds a
  // string, which would fail as a ttl. The DNS record has no name key, and its name reads as
  // empty.
  auto n = read(R"(network = "x"
[[node]]
pk = " AB "
ip = ""
hostname = "H"
PK = "ignored"
[[route]]
dest = "d"
gw = "g"
comment = ""
gateway = []
[[policy]]
rules = "skipped"
[[policy.rule]]
[[policy.condition]]
field = "f"
op = "o"
values = []
valuez = 1
[[dns.server]]
domains = ["corp.example", { name = " Lab.Example. ", search_domain = true, other = 1 }, { name = "x" }]
protocol = "UDP"
[[dns.zone]]
name = "z"
[[dns.zone.records]]
a = "1"
TTL = "x"
)");
  EXPECT_EQ(n.node[0].pk, " AB ");
  EXPECT_TRUE(n.node[0].groups.empty());
  ASSERT_TRUE(n.route[0].comment);
  EXPECT_TRUE(n.route[0].gateway.empty());
  EXPECT_TRUE(n.policy[0].rule[0].bidirectional);
  EXPECT_FALSE(n.policy[0].rule[0].protocol);
  ASSERT_TRUE(n.policy[0].condition[0].values);
  EXPECT_TRUE(n.policy[0].condition[0].values->empty());
  const auto& domains = n.dns->server[0].domains;
  ASSERT_EQ(domains.size(), 3u);
  EXPECT_EQ(domains[0].form, NetworkDnsServerDomainToml::Form::Short);
  EXPECT_EQ(domains[1].name, " Lab.Example. ");
  EXPECT_TRUE(domains[1].search_domain);
  EXPECT_FALSE(domains[2].search_domain);
  EXPECT_EQ(*n.dns->server[0].protocol, "UDP");
  EXPECT_EQ(n.dns->zone[0].records[0].name, "");
  EXPECT_FALSE(n.dns->zone[0].records[0].ttl);
}

TEST(NetworkToml, TtlRange) {
  EXPECT_EQ(read("network = \"x\"\n[[dns.zone]]\nname = \"z\"\nrecords = [{ ttl = 0xffffffff }]\n")
                .dns->zone[0]
                .records[0]
                .ttl,
            4294967295u);
  auto neg = read_network_toml_document(
      "network = \"x\"\n[[dns.zone]]\nname = \"z\"\nrecords = [{ ttl = -1 }]\n");
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message, "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(neg.error().path_text(), "dns.zone[0].records[0].ttl");
  EXPECT_EQ(neg.error().line, 4u);
}

TEST(NetworkToml, NonTableRoot) {
  // The value is built by hand because a parsed TOML document has a table as its root.
  toml::value<std::string> text("x");
  auto r = read_network_toml(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid type: string \"x\", expected struct NetworkToml");
}

}  // namespace
}  // namespace tavrine_controller_api
