/*
 * Builds catalogs from small network definitions and zone lists with build_local_zones, then asks
 * the resulting zone handlers for names and compares the answers as text. The helpers make
 * definitions, zones and records, and `answer` finds the zone, runs the lookup and folds the
 * result into one string. Tests that expect skipped records or zones also count the warnings, so
 * they start capturing the log before they build the catalog.
 */
#include <gtest/gtest.h>

#include "tavrine-agent/agent/dns/server.hpp"
#include "tavrine-agent/agent/dns/testing.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::agent::dns {
namespace zones_test {

using tavrine_controller_api::acl::network::DnsRecordValue;
using tavrine_controller_api::acl::network::NetworkDnsRecord;
using testing::key;
using testing::key_hex;

// Node 1 is this node; nodes 1 and 2 are in the network, with host names h1 and h2.
std::string definition(std::string_view extra = "", std::string_view h2 = "h2") {
  // `extra` lands above the first [[node]] table, so it must hold top-level keys such as `domain`;
  // below that point a key would belong to a node.
  return fmt::format(R"(network = "10.20.0.0/24"
{}
[[node]]
pk = "{}"
ip = "10.20.0.1"
hostname = "h1"
[[node]]
pk = "{}"
ip = "10.20.0.2"
hostname = "{}"
)",
                     extra, key_hex(1), key_hex(2), h2);
}

NetworkDnsZone zone(std::string name, std::vector<NetworkDnsRecord> records) {
  return NetworkDnsZone{std::move(name), {}, std::move(records), false};
}
// The address is one number with the first octet highest: 0x02020202 reads back as 2.2.2.2.
NetworkDnsRecord a(std::string name, std::uint32_t addr, std::uint32_t ttl = 300) {
  return NetworkDnsRecord{std::move(name), DnsRecordValue{Ipv4Addr::from_u32(addr)}, ttl};
}
// The target is a full name without the final dot, which the zone builder appends.
NetworkDnsRecord cname(std::string name, std::string target) {
  return NetworkDnsRecord{std::move(name), DnsRecordValue{std::move(target)}, 300};
}

// The answers of the built catalog for (name, type): "rcode:record;record".
std::string answer(const Catalog& catalog, std::string_view qname, std::uint16_t type = kTypeA) {
  // `qname` must be a valid name with its final dot, since the parse result is used unchecked.
  auto n = Name::parse(qname);
  const ZoneHandlers* h = catalog.find(*n);
  if (!h) return "no zone";
  // The cast is unchecked and holds because build_local_zones gives each zone exactly one handler,
  // a LocalZoneHandler.
  auto outcome = std::static_pointer_cast<LocalZoneHandler>(h->front());
  // The lookup is a coroutine, so a runtime is needed to drive it to its end.
  runtime::ManualRuntime rt;
  auto o = rt.block_on(outcome->lookup(*n, type, {}));
  // Errors other than NxDomain all read "nodata".
  if (o.error()) return o.error()->kind == LookupError::Kind::NxDomain ? "nxdomain" : "nodata";
  std::string out;
  for (const auto& r : o.records()->answers) out += (out.empty() ? "" : ";") + r.text();
  return out;
}

// The second network sets no domain and falls under the default one. A known host without AAAA
// data must give "nodata", an unknown host "nxdomain".
TEST(LocalZones, NodeHostNamesUnderTheirDomain) {
  Catalog catalog;
  auto networks = testing::networks_of({
      {"file:///a.toml", testing::network_from(definition("domain = \"corp.example\""), key(1))},
      {"file:///b.toml", testing::network_from(definition(), key(1))},
  });
  auto domains = build_local_zones(catalog, networks, {});
  EXPECT_EQ(domains, (std::map<std::string, std::string>{{"file:///a.toml", "corp.example"},
                                                         {"file:///b.toml", "tavrine.internal"}}));
  EXPECT_EQ(answer(catalog, "h2.corp.example."), "h2.corp.example.\t10\tIN\tA\t10.20.0.2");
  // Lookup ignores letter case, and the answer shows the owner as stored, not as asked.
  EXPECT_EQ(answer(catalog, "H2.Tavrine.Internal."), "h2.tavrine.internal.\t10\tIN\tA\t10.20.0.2");
  EXPECT_EQ(answer(catalog, "h2.corp.example.", kTypeAaaa), "nodata");
  EXPECT_EQ(answer(catalog, "h9.corp.example."), "nxdomain");
}

// Both networks use the default domain, so one zone must hold the hosts of both, and h2 answers
// with an address from each.
TEST(LocalZones, NetworksSharingADomainShareItsZone) {
  Catalog catalog;
  auto other = definition();
  // The same host name in two networks: one record set with both addresses.
  std::string second = fmt::format(R"(network = "10.30.0.0/24"
[[node]]
pk = "{}"
ip = "10.30.0.1"
hostname = "h1"
[[node]]
pk = "{}"
ip = "10.30.0.2"
hostname = "h2"
)",
                                   key_hex(1), key_hex(3));
  auto networks =
      testing::networks_of({{"file:///a.toml", testing::network_from(definition(), key(1))},
                            {"file:///b.toml", testing::network_from(second, key(1))}});
  build_local_zones(catalog, networks, {});
  EXPECT_EQ(catalog.size(), 1u);
  EXPECT_EQ(
      answer(catalog, "h2.tavrine.internal."),
      "h2.tavrine.internal.\t10\tIN\tA\t10.20.0.2;h2.tavrine.internal.\t10\tIN\tA\t10.30.0.2");
}

TEST(LocalZones, AnEmptyHostNameTableStillAnswersItsDomain) {
  Catalog catalog;
  auto st = testing::network_from(definition(), key(1));
  // An emptied table and a missing one are different cases: the first keeps the zone, the second
  // removes it.
  st.desired_state.hostnames.value->clear();
  auto absent = testing::network_from(definition("domain = \"absent.example\""), key(1));
  absent.desired_state.hostnames.value.reset();
  auto networks = testing::networks_of({{"file:///a.toml", st}, {"file:///b.toml", absent}});
  auto domains = build_local_zones(catalog, networks, {});
  EXPECT_EQ(domains.size(), 1u);  // the network without a table has no zone and no entry
  EXPECT_EQ(answer(catalog, "h2.tavrine.internal."), "nxdomain");
  EXPECT_EQ(answer(catalog, "x.absent.example."), "no zone");
}

// Covers merging, the dropped duplicate, a CNAME followed within its zone, and replacement by a
// later zone of the same origin. Exactly two warnings are expected, from "bad." and
// "broken.example."; the dropped H2 record and the ignored zone log none of the counted messages.
TEST(LocalZones, ConfiguredZonesAndTheirMerging) {
  tavrine_p2p_proto::testing::LogCapture log;
  Catalog catalog;
  auto networks =
      testing::networks_of({{"file:///a.toml", testing::network_from(definition(), key(1))}});
  const std::vector<NetworkDnsZone> zones = {
      // Merged into the host-name zone: its record named like a host is not added.
      zone("Tavrine.Internal", {a("H2", 0x01010101), a("www", 0x02020202, 60), a("", 0x03030303)}),
      // Normalises to the same domain: ignored entirely.
      zone("tavrine.internal", {a("ignored", 0x04040404)}),
      zone("lab.example",
           {a("db", 0x05050505, 30), cname("app", "db.lab.example"), a("bad.", 0x06060606)}),
      // A later zone of the same origin, letter case aside, replaces the earlier one.
      zone("other.example", {a("first", 0x07070707)}),
      zone("OTHER.example", {a("second", 0x08080808)}),
      zone("broken.example.", {a("x", 0x09090909)}),
  };
  build_local_zones(catalog, networks, zones);
  EXPECT_EQ(answer(catalog, "h2.tavrine.internal."), "h2.tavrine.internal.\t10\tIN\tA\t10.20.0.2");
  // The owner keeps the configured spelling "Tavrine.Internal" although the zone's origin comes
  // from the network's domain.
  EXPECT_EQ(answer(catalog, "www.tavrine.internal."), "www.Tavrine.Internal.\t60\tIN\tA\t2.2.2.2");
  // An empty record name stands for the zone itself.
  EXPECT_EQ(answer(catalog, "tavrine.internal."), "Tavrine.Internal.\t300\tIN\tA\t3.3.3.3");
  EXPECT_EQ(answer(catalog, "ignored.tavrine.internal."), "nxdomain");
  EXPECT_EQ(
      answer(catalog, "app.lab.example."),
      "app.lab.example.\t300\tIN\tCNAME\tdb.lab.example.;db.lab.example.\t30\tIN\tA\t5.5.5.5");
  EXPECT_EQ(answer(catalog, "first.other.example."), "nxdomain");
  // The surviving zone is the later one, as its spelling in the owner shows.
  EXPECT_EQ(answer(catalog, "second.other.example."), "second.OTHER.example.\t300\tIN\tA\t8.8.8.8");
  EXPECT_EQ(answer(catalog, "x.broken.example."), "no zone");
  EXPECT_EQ(log.matching("Skipping DNS record that cannot be built").size(), 1u);
  EXPECT_EQ(log.matching("Skipping invalid DNS zone").size(), 1u);
}

// The labels and their dots take 242 bytes, and ".long.example" brings the name to 255, over the
// 253 that parse allows. The closing query cuts the labels to 200 bytes, which makes a valid
// 213-byte name, so a record stored in shortened form would be found there.
TEST(LocalZones, NamesTooLongForTheWireAreSkippedNotCut) {
  tavrine_p2p_proto::testing::LogCapture log;
  Catalog catalog;
  // Labels of 63, 63, 63 and 50 bytes under the zone make a 255-byte name: two too many.
  const std::string long_label = std::string(63, 'l') + "." + std::string(63, 'm') + "." +
                                 std::string(63, 'n') + "." + std::string(50, 'o');
  auto networks =
      testing::networks_of({{"file:///a.toml", testing::network_from(definition(), key(1))}});
  build_local_zones(catalog, networks,
                    {zone("long.example", {a(long_label, 0x0a0a0a0a), a("ok", 0x0b0b0b0b)})});
  // One bad record costs itself alone: its neighbour "ok" is still served.
  EXPECT_EQ(log.matching("Skipping DNS record that cannot be built").size(), 1u);
  EXPECT_EQ(answer(catalog, "ok.long.example."), "ok.long.example.\t300\tIN\tA\t11.11.11.11");
  // Nothing under the zone answers for a shortened form of the long name.
  EXPECT_EQ(answer(catalog, (long_label.substr(0, 200) + ".long.example.")), "nxdomain");
}

}  // namespace zones_test
}  // namespace tavrine_agent::agent::dns
