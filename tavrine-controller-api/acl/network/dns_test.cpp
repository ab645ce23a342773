/*
 * Tests the DNS section check mainly through validate_dns, so the nested zone, record, server and
 * url checks run as they do for a whole network definition. Small builders make the input structs;
 * one test walks a table of inputs with their expected error texts, and another checks the
 * normalized result of a valid definition. A last test covers server address parsing and printing
 * by itself.
 */
#include "tavrine-controller-api/acl/network/dns.hpp"

#include <gtest/gtest.h>

namespace tavrine_controller_api::acl::network {
namespace {

// A record may be given both values or neither, which the table needs for its "exactly one" cases.
NetworkDnsRecordToml rec(std::string name, std::optional<std::string> a,
                         std::optional<std::string> cname = std::nullopt,
                         std::optional<std::uint32_t> ttl = std::nullopt) {
  return {std::move(name), std::move(a), std::move(cname), ttl};
}

// Fills the struct by position: the second and third values are empty groups and a false
// search_domain flag, so a change in member order must be followed here.
NetworkDnsZoneToml zone(std::string name, std::vector<NetworkDnsRecordToml> records = {}) {
  return {std::move(name), {}, false, std::move(records)};
}

// Protocol and url default to absent, which differs from the blank strings some cases pass. The
// last initializer leaves groups empty.
NetworkDnsServerToml server(std::vector<std::string> addrs,
                            std::optional<std::string> protocol = std::nullopt,
                            std::optional<std::string> url = std::nullopt,
                            std::vector<NetworkDnsServerDomainToml> domains = {}) {
  return {std::move(addrs), std::move(protocol), std::move(url), std::move(domains), {}};
}

using Form = NetworkDnsServerDomainToml::Form;

// Error texts are compared in full, so rewording a message in the checks means updating its row
// here.
TEST(DnsValidation, ErrorTable) {
  struct Case {
    NetworkDnsToml dns;
    std::string error;
  };
  // In each row the third member of the definition holds zones and the fourth holds servers. The
  // long-name row has a zone of 63 * 3 + 5 = 194 bytes; a 63-byte record and its dot make 258,
  // over the limit of 253, though the record is a valid label by itself. The last row has both a
  // bad zone and a server without addresses, and expects the zone error, which fixes the order of
  // checks.
  std::vector<Case> cases = {
      {{{}, {}, {zone("Corp.Example."), zone("corp.example")}, {}},
       "duplicate DNS zone: corp.example"},
      {{{}, {}, {zone("  ")}, {}}, "DNS zone name must not be empty"},
      {{{}, {}, {zone("bad_zone")}, {}}, "invalid DNS zone name: bad_zone"},
      {{{}, {}, {zone("corp.example", {rec(".", "192.0.2.1")})}, {}},
       "invalid DNS record name in zone corp.example: "},
      {{{}, {}, {zone("corp.example", {rec("app", "192.0.2.300")})}, {}},
       "invalid A record address for app in zone corp.example: 192.0.2.300"},
      {{{}, {}, {zone("corp.example", {rec("app", "")})}, {}},
       "invalid A record address for app in zone corp.example: "},
      {{{}, {}, {zone("corp.example", {rec("x", "192.0.2.1", "y.example")})}, {}},
       "DNS record x in zone corp.example must set exactly one of a or cname"},
      {{{}, {}, {zone("corp.example", {rec("", std::nullopt)})}, {}},
       "DNS record @ in zone corp.example must set exactly one of a or cname"},
      {{{}, {}, {zone("corp.example", {rec("x", std::nullopt, "bad_target")})}, {}},
       "invalid CNAME target for x in zone corp.example: bad_target"},
      {{{},
        {},
        {zone("corp.example",
              {rec("app", std::nullopt, "a.example"), rec("APP", std::nullopt, "b.example")})},
        {}},
       "duplicate CNAME for app in zone corp.example"},
      {{{},
        {},
        {zone("corp.example", {rec("", "192.0.2.1"), rec("@", std::nullopt, "x.example")})},
        {}},
       "DNS record @ in zone corp.example combines a CNAME with other records"},
      // A record whose full name would pass 253 bytes could not be answered.
      {{{},
        {},
        {zone(
            std::string(63, 'z') + "." + std::string(63, 'z') + "." + std::string(63, 'z') + ".zz",
            {rec(std::string(63, 'r'), "192.0.2.1")})},
        {}},
       "invalid DNS record name in zone " + std::string(63, 'z') + "." + std::string(63, 'z') +
           "." + std::string(63, 'z') + ".zz: " + std::string(63, 'r')},
      {{{}, {}, {}, {server({"192.0.2.1", " 192.0.2.1 "})}},
       "duplicate address for DNS server: 192.0.2.1"},
      {{{}, {}, {}, {server({})}}, "DNS server must have at least one address"},
      {{{}, {}, {}, {server({"dns.example"})}}, "invalid DNS server address: dns.example"},
      {{{}, {}, {}, {server({"192.0.2.1:0"})}}, "invalid DNS server address: 192.0.2.1:0"},
      {{{}, {}, {}, {server({"[2001:db8::1]:5353"}, "https")}},
       "DNS server [2001:db8::1]:5353 uses protocol https and must set url"},
      {{{}, {}, {}, {server({"192.0.2.1"}, "udp", "https://dns.example/")}},
       "DNS server 192.0.2.1 sets url, which only applies to protocol https"},
      {{{}, {}, {}, {server({"192.0.2.1"}, "https", "http://dns.example/")}},
       "DoH url http://dns.example/ must use https"},
      {{{}, {}, {}, {server({"192.0.2.1"}, "https", "https://[2001:db8::1]/")}},
       "invalid host in DoH url: https://[2001:db8::1]/"},
      {{{}, {}, {}, {server({"192.0.2.1"}, "https", "not a url")}}, "invalid DoH url not a url: "},
      {{{}, {}, {}, {server({"192.0.2.1"}, {}, {}, {{Form::Long, ".", true}})}},
       "DNS server 192.0.2.1 cannot use . as a search domain"},
      {{{},
        {},
        {},
        {server({"192.0.2.1"}, {}, {},
                {{Form::Short, "Corp.Example", false}, {Form::Short, "corp.example.", false}})}},
       "duplicate domain for DNS server 192.0.2.1: corp.example"},
      {{{}, {}, {}, {server({"192.0.2.1"}, {}, {}, {{Form::Short, "..", false}})}},
       "invalid domain for DNS server 192.0.2.1: "},
      {{{}, {}, {zone("bad_zone")}, {server({})}}, "invalid DNS zone name: bad_zone"},
  };
  for (auto& c : cases) {
    auto r = validate_dns(c.dns);
    ASSERT_FALSE(r) << c.error;
    // The rest of this message comes from the URL parser, so only the prefix is pinned.
    if (c.error.starts_with("invalid DoH url not a url: ")) {
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// One definition covers several accepted spellings, so that normalization, defaults and skipping
// are seen working together.
TEST(DnsValidation, AcceptsAndNormalizes) {
  NetworkDnsToml dns;
  // Both "" and " @ " name the apex, and having two A records there is allowed. The second one
  // sets ttl to 0 to show that zero is not mistaken for a missing value.
  dns.zone = {zone("local", {rec("", "192.0.2.10"), rec(" @ ", " 192.0.2.11 ", std::nullopt, 0),
                             rec("APP.", std::nullopt, "Target.Other.EXAMPLE."),
                             rec("app2", "192.0.2.1"), rec("app2", "192.0.2.2")}),
              zone("10")};
  // The four servers cover a url with its own port, a url with the default port, udp with a blank
  // url, and an unknown protocol. The last also carries a bad url and a bad domain, which must not
  // cause an error because the server is skipped first.
  dns.server = {server({"192.0.2.1", "192.0.2.2:443"}, "https", " https://DNS.Example.:8443/?x=1 "),
                server({"192.0.2.3"}, "https", "https://1.2.3.4:443/custom?q"),
                server({"192.0.2.4"}, "udp", "   "),
                server({"192.0.2.5"}, " HTTPS ", "whatever", {{Form::Short, "..", false}})};
  auto r = validate_dns(dns);
  // The assert stops the test here on failure, since the lines below read the result.
  ASSERT_TRUE(r) << r.error();
  const auto& z = r->zones[0];
  EXPECT_EQ(qualify_dns_name(z.records[0].name, z.name), "local");
  EXPECT_EQ(qualify_dns_name(z.records[1].name, z.name), "local");
  EXPECT_EQ(z.records[1].ttl, 0u);
  EXPECT_EQ(z.records[0].ttl, 60u);
  EXPECT_EQ(qualify_dns_name(z.records[2].name, z.name), "app.local");
  EXPECT_EQ(z.records[2].value.to_string(), "CNAME target.other.example");
  ASSERT_EQ(r->servers.size(), 3u);
  // The url's port 8443 reaches the address written without a port, while the next address keeps
  // its own 443.
  EXPECT_EQ(r->servers[0].addrs[0].to_string(), "192.0.2.1:8443");
  EXPECT_EQ(r->servers[0].addrs[1].to_string(), "192.0.2.2:443");
  EXPECT_EQ(r->servers[0].doh->host, "dns.example");
  // The url's path is "/", which is replaced by the default, and its query is dropped.
  EXPECT_EQ(r->servers[0].doh->path, "/dns-query");
  EXPECT_EQ(r->servers[1].doh->path, "/custom");
  // Port 443 in the url adds nothing to the address, so it still prints bare.
  EXPECT_EQ(r->servers[1].addrs[0].to_string(), "192.0.2.3");
  // No domains were given for this server, so it receives the root entry.
  EXPECT_EQ(r->servers[2].domains[0].name, ".");
  ASSERT_EQ(r->skipped_servers.size(), 1u);
  EXPECT_EQ(r->skipped_servers[0].name, "192.0.2.5");
  // The protocol is trimmed but keeps its case, which is also why it did not match https.
  EXPECT_EQ(r->skipped_servers[0].protocol, "HTTPS");
}

TEST(DnsServerAddr, ParseAndText) {
  EXPECT_EQ(DnsServerAddr::parse("2001:DB8::1")->to_string(), "2001:db8::1");
  EXPECT_EQ(DnsServerAddr::parse("[2001:db8::1]:53")->to_string(), "[2001:db8::1]:53");
  // A missing port is not the same as an explicit 53 when addresses are compared.
  EXPECT_FALSE(*DnsServerAddr::parse("192.0.2.1:53") == *DnsServerAddr::parse("192.0.2.1"));
  // 65536 is one past the largest 16-bit port, and the text is no bare address either, so both
  // parses fail.
  EXPECT_FALSE(DnsServerAddr::parse("192.0.2.1:65536"));
}

}  // namespace
}  // namespace tavrine_controller_api::acl::network
