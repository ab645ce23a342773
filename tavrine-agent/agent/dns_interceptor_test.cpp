#include "tavrine-agent/agent/dns_interceptor.hpp"

#include <gtest/gtest.h>

#include "tavrine-agent/agent/components/datapath_fakes.hpp"
#include "tavrine-agent/agent/dns/ldns.hpp"
#include "tavrine-agent/agent/dns/testing.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::agent {
// Named, so that its helpers stay apart from the other tests of a unity build.
namespace interceptor_test {

using namespace std::chrono_literals;
using components::test_key;
using dns::testing::query_bytes;
using dns::testing::udp_packet;
using dns::testing::udp_payload;
using network::Ipv4Addr;
using Local = DnsInterceptor::LocalOutcome::Kind;
using Gw = DnsInterceptor::GatewayOutcome::Kind;

constexpr std::uint32_t kClient = 0x0a4d0001;   // 10.77.0.1, this node
constexpr std::uint32_t kGateway = 0x0a4d0002;  // 10.77.0.2, the gateway node
constexpr std::uint32_t kService = 0x0a4d00fe;  // 10.77.0.254, where the host and peers ask
constexpr std::uint16_t kHostPort = 40000;
const runtime::Instant kT0 = runtime::Instant{} + 1000s;
const char* const kUrl = "file:///corp.toml";

Ipv4Addr v4(std::uint32_t v) {
  return Ipv4Addr::from_u32(v);
}

components::ClientResource resource(std::string_view pattern, std::uint8_t gateway = 2,
                                    const char* url = kUrl, std::uint32_t client_ip = kClient) {
  return components::client_resource(pattern, test_key(gateway), url, kGateway, kService,
                                     client_ip);
}

dns::Record a(std::string_view owner, std::uint32_t ttl, std::uint32_t address) {
  return dns::Record::a(*dns::Name::parse(owner), ttl, v4(address));
}
dns::Record cname(std::string_view owner, std::string_view target) {
  return dns::Record::cname(*dns::Name::parse(owner), 60, *dns::Name::parse(target));
}

// The gateway's answer to an A query for `name` with `id`.
std::vector<std::uint8_t> answer_wire(std::string_view name, std::uint16_t id, std::uint8_t rcode,
                                      const std::vector<dns::Record>& records = {},
                                      std::uint8_t extended_rcode = 0) {
  auto m = dns::decode_message(query_bytes(name, dns::kTypeA, id));
  ldns_pkt* p = m->get();
  ldns_pkt_set_qr(p, true);
  ldns_pkt_set_rcode(p, rcode);
  for (const auto& r : records) dns::push_answer(p, r);
  if (extended_rcode) {
    ldns_pkt_set_edns_udp_size(p, 1232);
    ldns_pkt_set_edns_extended_rcode(p, extended_rcode);
  }
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(dns::encode_message(p, 65535, out));
  return out;
}

struct Rig {
  std::pair<EventSender, runtime::mpsc::Receiver<AgentEvent>> driver =
      runtime::mpsc::unbounded_channel<AgentEvent>();
  std::pair<TunEventSender, runtime::mpsc::Receiver<components::TunDeviceEvent>> tun =
      runtime::mpsc::unbounded_channel<components::TunDeviceEvent>();
  components::DnsInterceptorSnapshot snapshot;
  std::set<Ipv4Addr> local{v4(kService)};

  explicit Rig(std::vector<components::ClientResource> resources = {resource("www.corp.test"),
                                                                    resource("*.corp.test")}) {
    snapshot.client_resources = std::move(resources);
    snapshot.interceptor = std::make_shared<DnsInterceptor>(driver.first);
  }
  DnsInterceptor& interceptor() { return *snapshot.interceptor; }

  DnsInterceptor::LocalOutcome query(std::string_view name, std::uint16_t type = dns::kTypeA,
                                     std::uint16_t id = 0x1234, std::uint32_t src = kClient,
                                     std::uint32_t dst = kService, std::uint16_t dport = 53,
                                     std::uint8_t protocol = 17, runtime::Instant now = kT0) {
    auto packet =
        udp_packet(v4(src), kHostPort, v4(dst), dport, query_bytes(name, type, id), protocol);
    return interceptor().handle_local_query(snapshot, local, packet, 20, now);
  }
  DnsInterceptor::GatewayOutcome answer(std::span<const std::uint8_t> wire,
                                        std::uint16_t dport = kHostPort, runtime::Instant now = kT0,
                                        std::uint8_t peer = 2, std::uint32_t src = kService,
                                        std::uint16_t sport = 53, std::uint32_t dst = kClient) {
    auto packet = udp_packet(v4(src), sport, v4(dst), dport, wire);
    return interceptor().handle_gateway_response(test_key(peer), packet, 20, now);
  }
  // The route event the interceptor sent the driver, if any.
  std::optional<ClientDnsResolved> route_event() {
    auto ev = driver.second.try_recv();
    if (!ev) return std::nullopt;
    return std::get<ClientDnsResolved>(std::move(*ev));
  }
  // The own queries sent towards gateways, as (peer, packet).
  std::vector<std::pair<network::PubKey, std::vector<std::uint8_t>>> sent() {
    std::vector<std::pair<network::PubKey, std::vector<std::uint8_t>>> out;
    while (auto ev = tun.second.try_recv()) {
      auto& s = std::get<components::SendToPeer>(*ev);
      out.emplace_back(s.peer,
                       std::vector<std::uint8_t>(s.packet.span().begin(), s.packet.span().end()));
    }
    return out;
  }
  std::optional<ScheduleEntry> entry(const components::ClientResource& r) {
    return interceptor().schedule_entry(ClientDnsResourceKey::of(r));
  }
};

PendingClientQuery pending_query(std::string domain, runtime::Instant deadline = kT0 + 30s) {
  return PendingClientQuery{resource("www.corp.test"), std::move(domain), {}, deadline, 53, {}};
}
PendingQueryKey key_n(std::uint32_t n) {
  return {test_key(2), kService, kClient, static_cast<std::uint16_t>(n >> 16),
          static_cast<std::uint16_t>(n)};
}

TEST(ClientPendingQueries, TheBoundEvictsTheOldestAndAReinsertMovesItsKeyToTheBack) {
  {
    tavrine_p2p_proto::testing::LogCapture log;
    PendingClientQueries table;
    for (std::uint32_t i = 0; i < 4097; ++i) table.insert(key_n(i), pending_query("a"));
    EXPECT_EQ(table.size(), 4096u);
    EXPECT_EQ(table.get(key_n(0)), nullptr);
    EXPECT_NE(table.get(key_n(1)), nullptr);
    auto lines = log.matching("Evicted oldest pending client DNS queries");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("evicted=1"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("remaining=4096"), std::string::npos) << lines[0];
  }
  PendingClientQueries table;
  table.insert(key_n(0), pending_query("a"));
  table.insert(key_n(1), pending_query("b"));
  table.insert(key_n(0), pending_query("a again"));
  for (std::uint32_t i = 2; i < 4097; ++i) table.insert(key_n(i), pending_query("c"));
  EXPECT_EQ(table.get(key_n(1)), nullptr);
  ASSERT_NE(table.get(key_n(0)), nullptr);
  EXPECT_EQ(table.get(key_n(0))->domain, "a again");
}

TEST(ClientPendingQueries, TakeAndExpiryRemoveExactlyTheirQueries) {
  PendingClientQueries table;
  table.insert(key_n(1), pending_query("one", kT0 + 10s));
  table.insert(key_n(2), pending_query("two", kT0 + 20s));  // differs from 1 in its ID only
  EXPECT_EQ(table.size(), 2u);
  EXPECT_FALSE(table.take(key_n(3)));
  EXPECT_EQ(table.size(), 2u);
  table.expire(kT0 + 10s);  // the deadline itself has come
  EXPECT_EQ(table.get(key_n(1)), nullptr);
  auto two = table.take(key_n(2));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->domain, "two");
  EXPECT_EQ(table.size(), 0u);
  // A taken key leaves the order too: refilling to the bound evicts nothing else.
  for (std::uint32_t i = 10; i < 10 + 4096; ++i) table.insert(key_n(i), pending_query("x"));
  EXPECT_NE(table.get(key_n(10)), nullptr);
}

TEST(ClientDnsInterception, LocalQueriesAreForwardedAnsweredEmptyOrLeftAlone) {
  struct Case {
    const char* name;
    std::uint16_t type;
    std::uint32_t dst;
    std::uint16_t dport;
    std::uint8_t protocol;
    Local kind;
  };
  const Case cases[] = {
      {"A for a resource", dns::kTypeA, kService, 53, 17, Local::Forward},
      {"AAAA for a resource", dns::kTypeAaaa, kService, 53, 17, Local::Respond},
      {"MX for a resource", dns::kTypeMx, kService, 53, 17, Local::NotHandled},
      {"another address", dns::kTypeA, 0x0a4d0003, 53, 17, Local::NotHandled},
      {"another port", dns::kTypeA, kService, 5353, 17, Local::NotHandled},
      {"TCP", dns::kTypeA, kService, 53, 6, Local::NotHandled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto out = rig.query("www.corp.test.", c.type, 0x4242, kClient, c.dst, c.dport, c.protocol);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(rig.interceptor().pending_count(), c.kind == Local::Forward ? 1u : 0u);
    if (c.kind == Local::Forward) {
      // To the gateway's service address from this node's, the ID unchanged.
      EXPECT_EQ(out.gateway, test_key(2));
      EXPECT_EQ(dns::read_ipv4(out.packet, 12).to_u32(), kClient);
      EXPECT_EQ(dns::read_ipv4(out.packet, 16).to_u32(), kService);
      EXPECT_EQ(dns::read_u16(out.packet, 20), kHostPort);
      EXPECT_EQ(dns::testing::answer_of(udp_payload(out.packet)).id, 0x4242);
    }
    if (c.kind == Local::Respond) {
      auto answer = dns::testing::answer_of(udp_payload(out.packet));
      EXPECT_EQ(answer.rcode, dns::kRcodeNoError);
      EXPECT_TRUE(answer.answers.empty());
      EXPECT_EQ(dns::read_ipv4(out.packet, 12).to_u32(), kService);
      EXPECT_EQ(dns::read_u16(out.packet, 22), kHostPort);
    }
  }
}

TEST(ClientDnsInterception, TheLongestPatternWinsExactBeforeWildcardAndTheSourcesOwnFirst) {
  const char* kOther = "file:///other.toml";
  Rig rig({resource("*.corp.test", 3), resource("corp.test", 4),
           resource("*.corp.test", 5, kOther, 0x0a4e0001), resource("*.deep.corp.test", 6)});
  struct Case {
    const char* name;
    std::uint32_t src;
    std::optional<std::uint8_t> gateway;
  };
  const Case cases[] = {
      {"corp.test.", kClient, 4},      {"a.corp.test.", kClient, 3},
      {"xcorp.test.", kClient, {}},    {"a.deep.corp.test.", kClient, 6},
      {"a.corp.test.", 0x0a4e0001, 5},  // the other network's address comes first there
      {"corp.test.", 0x0a4e0001, 4},    // nothing of its own matches: any network's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " from " + v4(c.src).to_string());
    auto out = rig.query(c.name, dns::kTypeA, 1, c.src);
    if (!c.gateway) {
      EXPECT_EQ(out.kind, Local::NotHandled);
      continue;
    }
    ASSERT_EQ(out.kind, Local::Forward);
    EXPECT_EQ(out.gateway, test_key(*c.gateway));
  }
}

TEST(ClientDnsInterception, AnAnswerMatchesOnlyTheKeyItsQueryWentOutWith) {
  struct Case {
    const char* name;
    std::uint8_t peer = 2;
    std::uint32_t src = kService;
    std::uint16_t sport = 53;
    std::uint32_t dst = kClient;
    std::uint16_t dport = kHostPort;
    std::uint16_t id = 0x5151;
  };
  const Case misses[] = {
      {.name = "another peer", .peer = 3},         {.name = "another source", .src = kGateway},
      {.name = "not from port 53", .sport = 5353}, {.name = "another client", .dst = 0x0a4d0009},
      {.name = "another port", .dport = 40001},    {.name = "another ID", .id = 0x5152},
  };
  Rig rig;
  ASSERT_EQ(rig.query("www.corp.test.", dns::kTypeA, 0x5151).kind, Local::Forward);
  for (const auto& c : misses) {
    SCOPED_TRACE(c.name);
    auto wire = answer_wire("www.corp.test.", c.id, 0, {a("www.corp.test.", 60, 0xc6336414)});
    auto out = rig.answer(wire, c.dport, kT0, c.peer, c.src, c.sport, c.dst);
    EXPECT_EQ(out.kind, Gw::NotHandled);
    EXPECT_EQ(rig.interceptor().pending_count(), 1u);
  }
  auto out = rig.answer(answer_wire("www.corp.test.", 0x5151, 0, {a("www.corp.test.", 60, 1)}));
  EXPECT_EQ(out.kind, Gw::AwaitRoute);
  EXPECT_EQ(rig.interceptor().pending_count(), 0u);
}

TEST(ClientDnsInterception, GatewayAnswersByTheirContent) {
  const std::string q = "www.corp.test.";
  struct Case {
    const char* name;
    std::vector<std::uint8_t> wire;
    Gw kind;
    std::optional<std::vector<std::uint32_t>> destinations;  // the route event's
    bool scheduled;                                          // the resource got a renewal
  };
  const Case cases[] = {
      {"addresses through a CNAME chain given last link first",
       answer_wire(
           q, 7, 0,
           {a("edge.cdn.test.", 30, 0xc6336415), cname("lb.corp.test.", "edge.cdn.test."),
            cname(q, "lb.corp.test."), a("unrelated.test.", 5, 0x01010101), a(q, 90, 0xc6336414)}),
       Gw::AwaitRoute, std::vector<std::uint32_t>{0xc6336415, 0xc6336414}, true},
      {"NXDOMAIN: an event without destinations", answer_wire(q, 7, 3), Gw::AwaitRoute,
       std::vector<std::uint32_t>{}, false},
      {"only a CNAME: an event without destinations",
       answer_wire(q, 7, 0, {cname(q, "lb.corp.test.")}), Gw::AwaitRoute,
       std::vector<std::uint32_t>{}, false},
      {"SERVFAIL is delivered unchanged",
       answer_wire(q, 7, 2, {a(q, 60, 1)}),
       Gw::Deliver,
       {},
       false},
      {"REFUSED is delivered unchanged", answer_wire(q, 7, 5), Gw::Deliver, {}, false},
      {"an extended code over a NOERROR header",
       answer_wire(q, 7, 0, {a(q, 60, 1)}, 1),
       Gw::Deliver,
       {},
       false},
      {"a query is no answer", query_bytes(q, dns::kTypeA, 7), Gw::Consumed, {}, false},
      {"malformed", {0, 7, 0x80}, Gw::Consumed, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_EQ(rig.query(q, dns::kTypeA, 7).kind, Local::Forward);
    auto out = rig.answer(c.wire);
    EXPECT_EQ(out.kind, c.kind);
    auto ev = rig.route_event();
    EXPECT_EQ(ev.has_value(), c.destinations.has_value());
    if (ev && c.destinations) {
      std::vector<std::uint32_t> got;
      for (const auto& d : ev->destinations) {
        EXPECT_EQ(d.prefix, 32);
        got.push_back(d.addr.to_u32());
      }
      EXPECT_EQ(got, *c.destinations);
      EXPECT_EQ(ev->domain, "www.corp.test");
      EXPECT_EQ(ev->client_ip.to_u32(), kClient);
    }
    if (c.kind == Gw::Deliver || c.kind == Gw::AwaitRoute) {
      // Back to the host from the address it asked, the gateway's payload unchanged.
      EXPECT_EQ(dns::read_ipv4(out.packet, 12).to_u32(), kService);
      EXPECT_EQ(dns::read_u16(out.packet, 20), 53);
      EXPECT_EQ(dns::read_ipv4(out.packet, 16).to_u32(), kClient);
      EXPECT_EQ(dns::read_u16(out.packet, 22), kHostPort);
      auto payload = udp_payload(out.packet);
      EXPECT_EQ(std::vector<std::uint8_t>(payload.begin(), payload.end()), c.wire);
    }
    if (c.kind == Gw::AwaitRoute) {
      auto failed = dns::testing::answer_of(udp_payload(out.apply_failed));
      EXPECT_EQ(failed.rcode, dns::kRcodeServFail);
      EXPECT_EQ(failed.id, 7);
      EXPECT_TRUE(out.reply);
    }
    EXPECT_EQ(rig.entry(resource("www.corp.test")).has_value(), c.scheduled);
  }
}

TEST(ClientDnsInterception, LateAnswersAreDroppedAndOnceExpiredLeftAlone) {
  tavrine_p2p_proto::testing::LogCapture log;
  Rig rig;
  const std::string q = "www.corp.test.";
  ASSERT_EQ(rig.query(q, dns::kTypeA, 9).kind, Local::Forward);
  auto wire = answer_wire(q, 9, 0, {a(q, 60, 1)});
  EXPECT_EQ(rig.answer(wire, kHostPort, kT0 + 30s).kind, Gw::Consumed);
  EXPECT_EQ(log.matching("Dropping expired client DNS gateway response").size(), 1u);
  EXPECT_FALSE(rig.route_event());
  // Once another query's expiry pass has removed it, the same answer is not the interceptor's.
  ASSERT_EQ(rig.query(q, dns::kTypeA, 9).kind, Local::Forward);
  ASSERT_EQ(rig.query(q, dns::kTypeA, 10, kClient, kService, 53, 17, kT0 + 30s).kind,
            Local::Forward);
  EXPECT_EQ(rig.answer(wire, kHostPort, kT0 + 30s).kind, Gw::NotHandled);
  // An answer to an own query that nothing waits for is dropped all the same.
  EXPECT_EQ(rig.answer(wire, kSelfIssuedPort).kind, Gw::Consumed);
  EXPECT_EQ(log.matching("Dropping a gateway answer to a self-issued query nothing is waiting for")
                .size(),
            1u);
}

TEST(ClientDnsWire, TheOwnQueryIsAPlainRecursiveAQuery) {
  auto wire = build_self_issued_query("www.corp.test", 0xbeef);
  ASSERT_TRUE(wire);
  auto m = dns::decode_message(*wire);
  ASSERT_TRUE(m);
  auto h = dns::header_info(m->get());
  EXPECT_EQ(h.id, 0xbeef);
  EXPECT_FALSE(h.response);
  EXPECT_TRUE(h.rd);
  EXPECT_EQ(h.qdcount, 1);
  EXPECT_EQ(h.ancount + h.nscount + h.arcount, 0);
  EXPECT_FALSE(dns::edns_payload(m->get()));
  auto question = dns::first_question(m->get());
  EXPECT_EQ(question->name.text(), "www.corp.test.");
  EXPECT_EQ(question->type, dns::kTypeA);
  EXPECT_EQ(question->klass, dns::kClassIn);
  EXPECT_FALSE(build_self_issued_query("a..b", 1));
}

// ---- the interceptor's own queries and their schedule -------------------------------------------

// The ID of an own query packet.
std::uint16_t id_of(const std::vector<std::uint8_t>& packet) {
  return dns::read_u16(udp_payload(packet), 0);
}

TEST(ClientDnsRenewal, UnansweredQueriesBackOffTo300SecondsAndWarnOnceWithTheThird) {
  tavrine_p2p_proto::testing::LogCapture log;
  Rig rig({resource("www.corp.test")});
  rig.interceptor().carry_over(nullptr, rig.snapshot.client_resources);
  rig.interceptor().resolve_appeared(&rig.tun.first, kT0);
  auto first = rig.sent();
  ASSERT_EQ(first.size(), 1u);
  // From this node's address and the own port to the gateway's service address.
  EXPECT_EQ(first[0].first, test_key(2));
  const auto& p = first[0].second;
  EXPECT_EQ(dns::read_ipv4(p, 12).to_u32(), kClient);
  EXPECT_EQ(dns::read_u16(p, 20), kSelfIssuedPort);
  EXPECT_EQ(dns::read_ipv4(p, 16).to_u32(), kService);
  EXPECT_EQ(dns::read_u16(p, 22), 53);
  EXPECT_EQ(id_of(p), self_issued_id("www.corp.test"));
  EXPECT_EQ(log.matching("it appeared in the configuration").size(), 1u);

  const runtime::Duration expected[] = {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s};
  runtime::Instant now = kT0;
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i + 1);
    auto e = rig.entry(rig.snapshot.client_resources[0]);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->attempts, i + 1);
    EXPECT_EQ(e->due - now, expected[i]);
    EXPECT_EQ(rig.interceptor().next_due(), e->due);
    // Nothing is due a moment before.
    rig.interceptor().drop_stale_renewal(rig.snapshot, &rig.tun.first, e->due - 1ns);
    EXPECT_TRUE(rig.sent().empty());
    now = e->due;
    rig.interceptor().drop_stale_renewal(rig.snapshot, &rig.tun.first, now);
    auto again = rig.sent();
    ASSERT_EQ(again.size(), 1u);
    // The same domain keeps its ID.
    EXPECT_EQ(id_of(again[0].second), self_issued_id("www.corp.test"));
  }
  auto warned = log.matching("Cannot resolve a domain resource through its gateway");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("attempts=3"), std::string::npos) << warned[0];
  EXPECT_EQ(log.matching("the record TTL of its last answer ran out").size(), 8u);
}

TEST(ClientDnsRenewal, AnAnswerWithAddressesSchedulesTheTtlPlusAtMostATenth) {
  struct Case {
    std::uint32_t ttl;
    runtime::Duration low, high;
  };
  const Case cases[] = {{0, 5s, 5500ms}, {60, 60s, 66s}, {86400, 3600s, 3960s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl);
    Rig rig({resource("www.corp.test")});
    rig.interceptor().carry_over(nullptr, rig.snapshot.client_resources);
    rig.interceptor().resolve_appeared(&rig.tun.first, kT0);
    auto sent = rig.sent();
    ASSERT_EQ(sent.size(), 1u);
    auto out = rig.answer(answer_wire("www.corp.test.", id_of(sent[0].second), 0,
                                      {a("www.corp.test.", c.ttl, 0xc6336414)}),
                          kSelfIssuedPort, kT0 + 1s);
    // The own answer goes to the driver for its routes, and to nobody else.
    EXPECT_EQ(out.kind, Gw::AwaitRoute);
    EXPECT_TRUE(out.packet.empty());
    EXPECT_TRUE(out.apply_failed.empty());
    ASSERT_TRUE(rig.route_event());
    auto e = rig.entry(rig.snapshot.client_resources[0]);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->attempts, 0u);
    EXPECT_GE(e->due - (kT0 + 1s), c.low);
    EXPECT_LE(e->due - (kT0 + 1s), c.high);
    EXPECT_EQ(e->due - (kT0 + 1s),
              renewal_delay(ClientDnsResourceKey::of(rig.snapshot.client_resources[0]), c.ttl));
  }
  // The spread is the resource's own: another gateway key moves it.
  auto one = renewal_delay(ClientDnsResourceKey::of(resource("www.corp.test", 2)), 600);
  auto other = renewal_delay(ClientDnsResourceKey::of(resource("www.corp.test", 3)), 600);
  EXPECT_NE(one, other);
}

TEST(ClientDnsRenewal, AnAnswerWithoutAddressesAfterThreeMissesEndsTheRetries) {
  tavrine_p2p_proto::testing::LogCapture log;
  Rig rig({resource("www.corp.test")});
  rig.interceptor().carry_over(nullptr, rig.snapshot.client_resources);
  rig.interceptor().resolve_appeared(&rig.tun.first, kT0);
  for (auto at : {kT0 + 5s, kT0 + 15s})
    rig.interceptor().drop_stale_renewal(rig.snapshot, &rig.tun.first, at);
  auto sent = rig.sent();
  ASSERT_EQ(sent.size(), 3u);
  ASSERT_EQ(rig.entry(rig.snapshot.client_resources[0])->attempts, 3u);
  auto out = rig.answer(answer_wire("www.corp.test.", id_of(sent[2].second), 3), kSelfIssuedPort,
                        kT0 + 16s);
  EXPECT_EQ(out.kind, Gw::AwaitRoute);
  EXPECT_EQ(log.matching("A domain resource's gateway is answering again").size(), 1u);
  EXPECT_FALSE(rig.entry(rig.snapshot.client_resources[0]));
  EXPECT_EQ(rig.interceptor().next_due(), std::nullopt);
}

TEST(ClientDnsRenewal, EachOwnQueryTakesAFreeIdOfItsDomain) {
  tavrine_p2p_proto::testing::LogCapture log;
  const auto first = self_issued_id("www.corp.test");
  {
    // Eight queries of another domain on every candidate: none is sent, the schedule advances.
    Rig rig({resource("www.corp.test")});
    {
      auto g = rig.interceptor().pending().lock();
      for (std::uint16_t i = 0; i < 8; ++i)
        (*g)->insert({test_key(2), kService, kClient, kSelfIssuedPort,
                      static_cast<std::uint16_t>(first + i)},
                     pending_query("other.corp.test", kT0 + 30s));
    }
    rig.interceptor().issue_self_issued_queries(&rig.tun.first, rig.snapshot.client_resources,
                                                RenewalReason::Appeared, kT0);
    EXPECT_TRUE(rig.sent().empty());
    EXPECT_EQ(log.matching("No free transaction ID for a self-issued client DNS query").size(), 1u);
    EXPECT_EQ(rig.entry(rig.snapshot.client_resources[0])->attempts, 1u);
  }
  // The same name in two networks: another client address is another key and keeps the first
  // candidate; the same addresses take the next one.
  Rig rig({resource("www.corp.test"), resource("www.corp.test", 2, "file:///b.toml", 0x0a4e0001),
           resource("www.corp.test", 2, "file:///c.toml")});
  rig.interceptor().issue_self_issued_queries(&rig.tun.first, rig.snapshot.client_resources,
                                              RenewalReason::Appeared, kT0);
  auto sent = rig.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(id_of(sent[0].second), first);
  EXPECT_EQ(id_of(sent[1].second), first);
  EXPECT_EQ(id_of(sent[2].second), static_cast<std::uint16_t>(first + 1));
  // Each answer finds its own network's query.
  auto out = rig.answer(answer_wire("www.corp.test.", static_cast<std::uint16_t>(first + 1), 0,
                                    {a("www.corp.test.", 60, 1)}),
                        kSelfIssuedPort);
  ASSERT_EQ(out.kind, Gw::AwaitRoute);
  EXPECT_EQ(std::string(rig.route_event()->network_url.href()), "file:///c.toml");
}

TEST(ClientDnsRenewal, SnapshotsCarryTheScheduleAndAddOnlyNewNamedResources) {
  tavrine_p2p_proto::testing::LogCapture log;
  const auto www = resource("www.corp.test"), db = resource("db.corp.test"),
             any = resource("*.corp.test");
  auto names = [](const std::vector<components::ClientResource>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.domain);
    return out;
  };
  Rig rig({www, any, db});
  auto& in = rig.interceptor();
  in.carry_over(nullptr, {www, any, db});
  EXPECT_EQ(names(in.appeared()), (std::vector<std::string>{"www.corp.test", "db.corp.test"}));
  // The same resources again: nothing new.
  in.carry_over(&rig.snapshot.client_resources, {www, any, db});
  EXPECT_EQ(in.appeared().size(), 2u);
  // One goes before it was resolved: it leaves the list.
  in.carry_over(&rig.snapshot.client_resources, {www, any});
  EXPECT_EQ(names(in.appeared()), (std::vector<std::string>{"www.corp.test"}));
  rig.snapshot.client_resources = {www, any};
  in.resolve_appeared(&rig.tun.first, kT0);
  EXPECT_EQ(rig.sent().size(), 1u);
  EXPECT_TRUE(in.appeared().empty());
  ASSERT_TRUE(rig.entry(www));
  // A rebuild that keeps the resource keeps its schedule; one without it drops it.
  in.carry_over(&rig.snapshot.client_resources, {www, any});
  EXPECT_TRUE(rig.entry(www));
  in.carry_over(&rig.snapshot.client_resources, {any});
  EXPECT_FALSE(rig.entry(www));
  // Wildcards alone: nothing to resolve.
  Rig wild({any});
  wild.interceptor().carry_over(nullptr, {any});
  wild.interceptor().resolve_appeared(&wild.tun.first, kT0);
  EXPECT_TRUE(wild.sent().empty());
  EXPECT_EQ(wild.interceptor().next_due(), std::nullopt);
}

TEST(ClientDnsRenewal, ARenewalOfAResourceNoLongerConfiguredIsDropped) {
  tavrine_p2p_proto::testing::LogCapture log;
  Rig rig({resource("www.corp.test", 2)});
  rig.interceptor().issue_self_issued_queries(&rig.tun.first, rig.snapshot.client_resources,
                                              RenewalReason::Appeared, kT0);
  ASSERT_EQ(rig.sent().size(), 1u);
  // The resource's gateway changed; the pass finds no resource for the old entry.
  rig.snapshot.client_resources = {resource("www.corp.test", 3)};
  rig.interceptor().drop_stale_renewal(rig.snapshot, &rig.tun.first, kT0 + 5s);
  EXPECT_TRUE(rig.sent().empty());
  EXPECT_FALSE(rig.entry(resource("www.corp.test", 2)));
  EXPECT_EQ(log.matching("this configuration no longer carries it").size(), 1u);
  // A datapath that is gone sends nothing, but the resource is still tried again later.
  rig.interceptor().issue_self_issued_queries(nullptr, rig.snapshot.client_resources,
                                              RenewalReason::TtlExpired, kT0 + 5s);
  EXPECT_EQ(log.matching("Dropped self-issued client DNS query: the datapath is gone").size(), 1u);
  EXPECT_EQ(rig.entry(resource("www.corp.test", 3))->due, kT0 + 10s);
}

}  // namespace interceptor_test
}  // namespace tavrine_agent::agent
