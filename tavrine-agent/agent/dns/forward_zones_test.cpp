#include "tavrine-agent/agent/dns/forward_zones.hpp"

#include <gtest/gtest.h>

#include "tavrine-agent/agent/dns/pinned_runtime.hpp"
#include "tavrine-agent/agent/dns/testing.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::agent::dns {
namespace forward_zones_test {

using tavrine_controller_api::acl::network::DnsServerAddr;
using tavrine_controller_api::acl::network::DnsServerProtocol;
using tavrine_controller_api::acl::network::DohEndpoint;
using testing::key;
using testing::key_hex;

// This node (key 1) is in the group "a"; `dns` is the definition's DNS section.
std::string definition(std::string_view dns, std::string_view groups = R"(["a"])") {
  return fmt::format(R"(network = "10.20.0.0/24"
[[node]]
pk = "{}"
ip = "10.20.0.1"
hostname = "h1"
groups = {}
[dns]
{}
)",
                     key_hex(1), groups, dns);
}

std::string zones_text(const std::vector<ForwardZoneSpec>& zones) {
  std::string out;
  for (const auto& z : zones) {
    out += z.domain + (z.search_domain ? "(search)" : "") + ":";
    for (const auto& s : z.servers)
      for (const auto& a : s.addrs) out += " " + a.to_string();
    out += ";";
  }
  return out;
}

TEST(ForwardZones, OneZonePerDomainFromTheServersThatApply) {
  const std::string first = definition(R"(
[[dns.server]]
addrs = ["10.0.0.53"]
domains = ["corp.example", "lab.example"]
[[dns.server]]
addrs = ["10.0.0.54"]
domains = [{ name = "corp.example", search_domain = true }]
[[dns.server]]
addrs = ["10.0.0.55"]
domains = ["b-only.example"]
groups = ["b"]
[[dns.server]]
addrs = ["10.0.0.56"]
domains = ["a-only.example"]
groups = ["a"]
)");
  const std::string second = definition(R"(
[[dns.server]]
addrs = ["10.9.0.53"]
domains = ["corp.example", "second.example"]
)");
  auto networks = testing::networks_of({{"file:///1.toml", testing::network_from(first, key(1))},
                                        {"file:///2.toml", testing::network_from(second, key(1))}});
  EXPECT_EQ(zones_text(collect_forward_zones(key(1), networks)),
            "corp.example(search): 10.0.0.53 10.0.0.54;lab.example: 10.0.0.53;"
            "a-only.example: 10.0.0.56;second.example: 10.9.0.53;");
  // A node without groups gets only the entries without groups; a node missing from the table
  // gets nothing from that network.
  auto groupless = testing::networks_of({{"file:///1.toml", testing::network_from(definition(R"(
[[dns.server]]
addrs = ["10.0.0.53"]
domains = ["all.example"]
[[dns.server]]
addrs = ["10.0.0.56"]
domains = ["a-only.example"]
groups = ["a"]
)",
                                                                                             "[]"),
                                                                                  key(1))}});
  EXPECT_EQ(zones_text(collect_forward_zones(key(1), groupless)), "all.example: 10.0.0.53;");
  EXPECT_TRUE(collect_forward_zones(key(7), networks).empty());
}

TEST(ForwardZones, LocalZonesAndSelfAddressesDropZones) {
  tavrine_p2p_proto::testing::LogCapture log;
  auto server = [](std::vector<std::string> addrs) {
    NetworkDnsServer s;
    for (const auto& a : addrs) s.addrs.push_back(*DnsServerAddr::parse(a));
    return s;
  };
  std::vector<ForwardZoneSpec> zones = {
      {"sub.lan", {server({"10.0.0.53"})}, false},
      {"mylan", {server({"10.0.0.53"})}, false},
      {"loop.example", {server({"127.0.0.1", "::1", "10.20.0.254"})}, false},
      {"mixed.example", {server({"127.1.2.3", "10.0.0.53"})}, false},
      {".", {server({"10.0.0.53"})}, false},
  };
  auto kept = filter_forward_zones(zones, {"lan", "."}, {Ipv4Addr::from_u32(0x0a1400fe)});
  EXPECT_EQ(zones_text(kept), "mylan: 10.0.0.53;mixed.example: 10.0.0.53;.: 10.0.0.53;");
  EXPECT_EQ(log.matching("zone lan answers this domain authoritatively").size(), 1u);
  EXPECT_EQ(log.matching("would make the local resolver forward to itself").size(), 1u);
}

TEST(ForwardZones, NameServerConfigsFollowProtocolAndPorts) {
  NetworkDnsServer plain;
  plain.addrs = {*DnsServerAddr::parse("10.0.0.53"), *DnsServerAddr::parse("10.0.0.54:5353")};
  NetworkDnsServer doh;
  doh.protocol = DnsServerProtocol::Https;
  doh.doh = DohEndpoint{"dns.example", "/dns-query"};
  doh.addrs = {*DnsServerAddr::parse("192.0.2.1"), *DnsServerAddr::parse("192.0.2.2:8443")};
  NetworkDnsServer nameless = doh;
  nameless.doh->host.clear();
  nameless.addrs = {*DnsServerAddr::parse("192.0.2.3")};
  auto configs = name_server_configs({plain, doh, nameless});
  ASSERT_EQ(configs.size(), 5u);
  EXPECT_EQ(to_string(configs[0]), "10.0.0.53:53/udp, 10.0.0.53:53/tcp");
  EXPECT_EQ(to_string(configs[1]), "10.0.0.54:5353/udp, 10.0.0.54:5353/tcp");
  EXPECT_EQ(to_string(configs[2]), "192.0.2.1:443/https");
  EXPECT_EQ(configs[2].connections[0].server_name, "dns.example");
  EXPECT_EQ(configs[2].connections[0].path, "/dns-query");
  EXPECT_EQ(to_string(configs[3]), "192.0.2.2:8443/https");
  EXPECT_EQ(to_string(configs[4]), "192.0.2.3:53/udp, 192.0.2.3:53/tcp");
  for (const auto& c : configs) EXPECT_TRUE(c.trust_negative);
}

TEST(ForwardZones, InstalledUnderTheirOrigins) {
  tavrine_p2p_proto::testing::LogCapture log;
  NetworkDnsServer s;
  s.addrs = {*DnsServerAddr::parse("10.0.0.53"), *DnsServerAddr::parse("10.0.0.54"),
             *DnsServerAddr::parse("10.0.0.55")};
  Catalog catalog;
  auto runtime = default_resolver_runtime();
  add_forward_zone(catalog, {".", {s}, false}, runtime);
  add_forward_zone(catalog, {"corp.example", {s}, false}, runtime);
  add_forward_zone(catalog, {"bad..example", {s}, false}, runtime);
  EXPECT_EQ(catalog.size(), 2u);
  EXPECT_TRUE(catalog.contains(Name::root()));
  EXPECT_TRUE(catalog.contains(*Name::parse("CORP.example.")));
  EXPECT_EQ(log.matching("Skipping invalid DNS forward zone").size(), 1u);
  // The count is of server entries, not of addresses.
  EXPECT_EQ(log.matching("Added ForwardZoneHandler for corp.example with 1 name server(s)").size(),
            1u);
}

}  // namespace forward_zones_test
}  // namespace tavrine_agent::agent::dns
