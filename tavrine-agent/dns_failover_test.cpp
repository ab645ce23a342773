#include "tavrine-agent/dns_failover.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ldns/ldns.h>
#include <stdlib.h>

#include <atomic>
#include <map>

#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::dns_failover {
namespace {

using http_client::HttpError;
using http_client::HttpRequest;
using http_client::HttpResponse;

base::IpAddr ip(std::string_view text) {
  base::Ipv4Addr v4;
  if (::inet_pton(AF_INET, std::string(text).c_str(), v4.octets.data()) == 1) return v4;
  base::Ipv6Addr v6;
  EXPECT_EQ(::inet_pton(AF_INET6, std::string(text).c_str(), v6.octets.data()), 1) << text;
  return v6;
}

// A DNS answer in wire form with the given records ("name. 60 IN A 192.0.2.1").
std::string answer(std::vector<std::string> records) {
  ldns_pkt* p = ldns_pkt_new();
  ldns_pkt_set_qr(p, true);
  for (const auto& r : records) {
    ldns_rr* rr = nullptr;
    EXPECT_EQ(ldns_rr_new_frm_str(&rr, r.c_str(), 0, nullptr, nullptr), LDNS_STATUS_OK) << r;
    ldns_pkt_push_rr(p, LDNS_SECTION_ANSWER, rr);
  }
  std::uint8_t* wire = nullptr;
  std::size_t len = 0;
  EXPECT_EQ(ldns_pkt2wire(&wire, p, &len), LDNS_STATUS_OK);
  std::string out(reinterpret_cast<char*>(wire), len);
  LDNS_FREE(wire);
  ldns_pkt_free(p);
  return out;
}

struct Reply {
  std::expected<HttpResponse, HttpError> a, aaaa;
};

HttpResponse ok(std::string body, long status = 200) {
  return HttpResponse{status, "application/dns-message", std::move(body)};
}

// A failover over a scripted system lookup and DoH exchange, which counts its queries and keeps
// the last request of each type.
struct Rig {
  std::expected<AddressList, std::string> system = std::unexpected(std::string("no such host"));
  Reply reply;
  bool build_fails = false;
  std::atomic<int> exchanges{0}, builds{0};
  std::map<int, HttpRequest> requests;  // by query type
  std::mutex lock;

  DnsFailover failover() {
    FailoverParts parts;
    parts.system = [this](const std::string&) { return system; };
    parts.build_doh = [this]() -> std::expected<std::pair<std::string, DohExchange>, std::string> {
      builds += 1;
      if (build_fails) return std::unexpected(std::string("no TLS"));
      return std::pair<std::string, DohExchange>{
          "https://doh.test/dns-query",
          [this](const HttpRequest& req) -> std::expected<HttpResponse, HttpError> {
            exchanges += 1;
            ldns_pkt* q = nullptr;
            EXPECT_EQ(ldns_wire2pkt(&q, reinterpret_cast<const std::uint8_t*>(req.body->data()),
                                    req.body->size()),
                      LDNS_STATUS_OK);
            int type = ldns_rr_get_type(ldns_rr_list_rr(ldns_pkt_question(q), 0));
            ldns_pkt_free(q);
            std::lock_guard g(lock);
            requests[type] = req;
            return type == LDNS_RR_TYPE_A ? reply.a : reply.aaaa;
          }};
    };
    return DnsFailover(std::move(parts));
  }
};

TEST(DnsFailover, TheSystemAnswerStandsWhenItHasAddresses) {
  Rig rig;
  rig.system = AddressList{ip("2001:db8::1")};
  auto r = rig.failover().resolve_blocking("api.example");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, AddressList{ip("2001:db8::1")});
  EXPECT_EQ(rig.exchanges, 0);
  EXPECT_EQ(rig.builds, 0);
}

TEST(DnsFailover, FailoverOutcomes) {
  const auto a_two =
      ok(answer({"api.example. 60 IN A 192.0.2.1", "api.example. 60 IN A 192.0.2.2"}));
  const auto aaaa_one = ok(answer({"api.example. 60 IN AAAA 2001:db8::7"}));
  const auto empty = ok(answer({}));
  const HttpError timed_out{HttpError::Kind::Send, "Timeout was reached"};
  struct Case {
    std::string name;
    bool system_empty;  // else the system lookup fails
    Reply reply;
    std::expected<AddressList, std::string> want;
    int failed_queries;  // "DNS failover query failed" events
  };
  const Case cases[] = {
      {"A first, then AAAA",
       false,
       {a_two, aaaa_one},
       AddressList{ip("192.0.2.1"), ip("192.0.2.2"), ip("2001:db8::7")},
       0},
      {"an empty system answer asks DoH too",
       true,
       {a_two, empty},
       AddressList{ip("192.0.2.1"), ip("192.0.2.2")},
       0},
      {"a failed AAAA leaves the A addresses",
       false,
       {a_two, ok(answer({}), 503)},
       AddressList{ip("192.0.2.1"), ip("192.0.2.2")},
       1},
      {"204 with a DNS body is an answer",
       false,
       {ok(answer({"api.example. 5 IN A 192.0.2.9"}), 204), empty},
       AddressList{ip("192.0.2.9")},
       0},
      {"a CNAME chain gives its address records, whatever their names",
       false,
       {ok(answer(
            {"api.example. 60 IN CNAME edge.cdn.test.", "edge.cdn.test. 60 IN A 198.51.100.4"})),
        empty},
       AddressList{ip("198.51.100.4")},
       0},
      {"no address at all",
       false,
       {empty, empty},
       std::unexpected(std::string("DNS failover returned no address")),
       0},
      {"the A query's error comes first",
       false,
       {std::unexpected(timed_out), empty},
       std::unexpected(std::string("DoH request failed: Timeout was reached")),
       1},
      {"then the AAAA query's",
       false,
       {empty, ok("", 503)},
       std::unexpected(std::string("DoH request answered 503")),
       1},
      {"an answer that does not decode",
       false,
       {ok("\x01"), empty},
       std::unexpected(std::string("decoding the answer failed: …")),
       1},
      {"a body cut short",
       false,
       {std::unexpected(HttpError{HttpError::Kind::ReadBody, "Transferred a partial file"}), empty},
       std::unexpected(std::string("reading the DoH answer failed: Transferred a partial file")),
       1},
  };
  for (const auto& c : cases) {
    tavrine_p2p_proto::testing::LogCapture log;
    Rig rig;
    if (c.system_empty) rig.system = AddressList{};
    rig.reply = c.reply;
    auto r = rig.failover().resolve_blocking("api.example");
    if (c.want) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, *c.want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      const std::string& want = c.want.error();
      if (want.ends_with("…")) {
        EXPECT_TRUE(r.error().starts_with(want.substr(0, want.size() - 3)))
            << c.name << ": " << r.error();
      } else {
        EXPECT_EQ(r.error(), want) << c.name;
      }
    }
    EXPECT_EQ(rig.exchanges, 2) << c.name;
    EXPECT_EQ(log.matching("DNS failover query failed").size(),
              static_cast<std::size_t>(c.failed_queries))
        << c.name;
    EXPECT_EQ(log.matching(c.system_empty ? "system resolver returned no address; asking DNS4EU"
                                          : "system resolver failed; asking DNS4EU")
                  .size(),
              1u)
        << c.name;
  }
}

TEST(DnsFailover, QueriesArePostsOfOneRecursiveQuestion) {
  Rig rig;
  rig.reply = {ok(answer({})), ok(answer({}))};
  (void)rig.failover().lookup_failover_blocking("api.example");
  for (int type : {LDNS_RR_TYPE_A, LDNS_RR_TYPE_AAAA}) {
    ASSERT_TRUE(rig.requests.contains(type));
    const auto& req = rig.requests.at(type);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.url, "https://doh.test/dns-query");
    EXPECT_EQ(req.headers, (std::vector<std::pair<std::string, std::string>>{
                               {"Content-Type", "application/dns-message"},
                               {"Accept", "application/dns-message"}}));
    ldns_pkt* q = nullptr;
    ASSERT_EQ(ldns_wire2pkt(&q, reinterpret_cast<const std::uint8_t*>(req.body->data()),
                            req.body->size()),
              LDNS_STATUS_OK);
    EXPECT_TRUE(ldns_pkt_rd(q));
    ASSERT_EQ(ldns_pkt_qdcount(q), 1);
    const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(q), 0);
    EXPECT_EQ(ldns_rr_get_class(question), LDNS_RR_CLASS_IN);
    char* owner = ldns_rdf2str(ldns_rr_owner(question));
    EXPECT_STREQ(owner, "api.example.");
    free(owner);
    ldns_pkt_free(q);
  }
}

TEST(DnsFailover, AFailedBuildLeavesTheSystemAloneAndIsNotRetried) {
  tavrine_p2p_proto::testing::LogCapture log;
  Rig rig;
  rig.build_fails = true;
  auto failover = rig.failover();
  auto copy = failover;
  EXPECT_EQ(failover.resolve_blocking("api.example").error(), "DNS failover resolver unavailable");
  EXPECT_EQ(copy.lookup_failover_blocking("api.example").error(),
            "DNS failover resolver unavailable");
  EXPECT_EQ(rig.builds, 1);
  EXPECT_EQ(
      log.matching("DNS failover resolver unavailable; the system resolver is the only one").size(),
      1u);
  // With the system answering, its addresses stand.
  rig.system = AddressList{ip("192.0.2.5")};
  EXPECT_EQ(*failover.resolve_blocking("api.example"), AddressList{ip("192.0.2.5")});
}

TEST(DnsFailover, ConnectStrings) {
  Rig rig;
  rig.reply = {ok(answer({"sp.example. 60 IN A 192.0.2.1"})),
               ok(answer({"sp.example. 60 IN AAAA 2001:db8::1"}))};
  auto failover = rig.failover();
  auto got = failover.lookup_connect_string_blocking("sp.example:+443");
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ip, ip("192.0.2.1"));
  EXPECT_EQ((*got)[1].ip, ip("2001:db8::1"));
  EXPECT_EQ((*got)[1].port, 443);

  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::uint16_t>> want;
  };
  const Case cases[] = {
      {"[2001:db8::5]:443", std::pair<std::string, std::uint16_t>{"2001:db8::5", 443}},
      {"sp.example:0", std::pair<std::string, std::uint16_t>{"sp.example", 0}},
      {"sp.example:65535", std::pair<std::string, std::uint16_t>{"sp.example", 65535}},
      {"sp.example", std::nullopt},
      {"sp.example:65536", std::nullopt},
      {"sp.example:", std::nullopt},
      {"sp.example:4a", std::nullopt},
      {"sp.example:++4", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_connect_string(c.text), c.want) << c.text;
  EXPECT_EQ(failover.lookup_connect_string_blocking("sp.example").error(),
            "not a host:port connect string: sp.example");
}

TEST(DnsFailover, ThePinnedResolverKnowsOnlyItsEndpoint) {
  PinnedResolver pinned(DohEndpoint{*base::Url::parse("https://doh.test/dns-query"),
                                    ip("192.0.2.53"), ip("2001:db8::53")});
  EXPECT_EQ(*pinned.resolve("doh.test"), (AddressList{ip("192.0.2.53"), ip("2001:db8::53")}));
  for (std::string host : {"DOH.test", "doh.test.", "api.example"})
    EXPECT_EQ(pinned.resolve(host).error(), "the pinned resolver only answers for the DoH endpoint")
        << host;
}

TEST(DnsFailover, EndpointSettingsNeverShowCredentials) {
  struct Case {
    const char* url;
    const char* addrs;
    std::string want;  // error text, or the endpoint's host when empty
  };
  const Case cases[] = {
      {nullptr, nullptr, ""},
      {"https://doh.test:8443/dns-query", "192.0.2.53 2001:db8::53", ""},
      {nullptr, "192.0.2.53,2001:db8::53", ""},
      {"http://user:s3cret@doh.test/dns-query", nullptr,
       "TAVRINE_DNS_FAILOVER_URL is not an HTTPS URL: http://doh.test/dns-query"},
      {"https://user:s3cret@doh test/", nullptr,
       "TAVRINE_DNS_FAILOVER_URL is not a URL: invalid domain character"},
      {nullptr, "2001:db8::53 192.0.2.53",
       "TAVRINE_DNS_FAILOVER_ADDRS must name an IPv4 and then an IPv6 address"},
      {nullptr, "192.0.2.53",
       "TAVRINE_DNS_FAILOVER_ADDRS must name an IPv4 and then an IPv6 address"},
  };
  for (const auto& c : cases) {
    if (c.url)
      ::setenv("TAVRINE_DNS_FAILOVER_URL", c.url, 1);
    else
      ::unsetenv("TAVRINE_DNS_FAILOVER_URL");
    if (c.addrs)
      ::setenv("TAVRINE_DNS_FAILOVER_ADDRS", c.addrs, 1);
    else
      ::unsetenv("TAVRINE_DNS_FAILOVER_ADDRS");
    auto e = doh_endpoint_from_env();
    if (c.want.empty()) {
      ASSERT_TRUE(e) << e.error();
      EXPECT_EQ(e->url.pathname(), "/dns-query");
      EXPECT_TRUE(e->v4.is_v4());
      EXPECT_FALSE(e->v6.is_v4());
    } else {
      ASSERT_FALSE(e) << c.url;
      EXPECT_EQ(e.error(), c.want);
    }
  }
  ::unsetenv("TAVRINE_DNS_FAILOVER_URL");
  ::unsetenv("TAVRINE_DNS_FAILOVER_ADDRS");
}

}  // namespace
}  // namespace tavrine_agent::dns_failover
