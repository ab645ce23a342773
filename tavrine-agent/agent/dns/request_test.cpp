/*
 * Runs whole DNS requests from query bytes to captured packets, then tests the chain helpers and
 * the response capture by themselves. A request test builds a catalog of small in-memory zones,
 * runs handle_dns_request to its end on a manual runtime, and reads the reply out of the packet
 * that the capturing device kept. The memo test lets the task fill a ReplyMemo and then asks
 * answer_from_memo for the same query under another ID.
 */
#include "tavrine-agent/agent/dns/request.hpp"

#include <gtest/gtest.h>

#include <set>

#include "runtime/manual.hpp"
#include "tavrine-agent/agent/dns/testing.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::agent::dns {
namespace request_test {

using Bytes = std::vector<std::uint8_t>;

// Dereferences the parse result unchecked, so it takes only literals known to be valid names.
Name name(std::string_view text) {
  return *Name::parse(text);
}

const SocketAddr kService{IpAddr{Ipv4Addr::from_u32(0x0a1400fe)}, 53};
const SocketAddr kClient{IpAddr{Ipv4Addr::from_u32(0x0a140001)}, 40123};

// Zone a holds www as an alias of x in zone b, which holds its address; a chain of aliases runs
// from c0.chain through c1.hop .. c9.hop.
std::shared_ptr<const Catalog> two_zones() {
  auto a = std::make_shared<InMemoryZone>(name("a."), ZoneType::External);
  a->add(Record::cname(name("www.a."), 60, name("x.b.")));
  // An alias to itself in other letter case: comparing names by exact bytes would miss the loop.
  a->add(Record::cname(name("self.a."), 60, name("SELF.A.")));
  a->add(Record::a(name("host.a."), 60, Ipv4Addr::from_u32(0x01020304)));
  a->add(Record::cname(name("away.a."), 60, name("nowhere.b.")));
  auto b = std::make_shared<InMemoryZone>(name("b."), ZoneType::External);
  b->add(Record::a(name("x.b."), 20, Ipv4Addr::from_u32(0x05060708)));
  auto chain = std::make_shared<InMemoryZone>(name("chain."), ZoneType::External);
  chain->add(Record::cname(name("c0.chain."), 60, name("c1.hop.")));
  auto hop = std::make_shared<InMemoryZone>(name("hop."), ZoneType::External);
  // Adds c1 -> c2 up to c9 -> c10. With c0 -> c1 that makes ten links before the address, one more
  // than kMaxChainLinks.
  for (int i = 1; i < 10; ++i)
    hop->add(
        Record::cname(name(fmt::format("c{}.hop.", i)), 60, name(fmt::format("c{}.hop.", i + 1))));
  hop->add(Record::a(name("c10.hop."), 60, Ipv4Addr::from_u32(0x0a0a0a0a)));
  auto catalog = std::make_shared<Catalog>();
  for (auto& z : {a, b, chain, hop})
    catalog->upsert(z->origin(), {std::make_shared<LocalZoneHandler>(z)});
  return catalog;
}

// The replies written for one request.
std::vector<Bytes> serve(Bytes payload, std::shared_ptr<const Catalog> catalog = two_zones()) {
  // block_on returns once the request task has ended, so an empty result means it sent nothing.
  runtime::ManualRuntime rt;
  auto device = std::make_shared<testing::CapturedDevice>();
  dns_receiver::DnsServerRequest request{std::move(payload), kClient, kService, device};
  rt.block_on(handle_dns_request(std::move(request), std::move(catalog)));
  return device->packets();
}

TEST(DnsRequest, UndecodableQueriesGetFormErr) {
  Bytes twelve = testing::query_bytes("www.a.", kTypeA, 0x4242);
  // Twelve header bytes and two of the question: the length byte 3 of www and a single w, so the
  // label runs past the end.
  twelve.resize(14);  // a header and part of a name
  twelve[2] = 0x01;   // RD
  struct Case {
    const char* name;
    Bytes query;
    Bytes reply;
  };
  // Byte 2 of a reply is 0x80 (QR), plus RD in the last case, and byte 3 is 1 (FORMERR). The ID is
  // copied when the query has its two bytes, else it is 0. In the three-byte query 0x33 has the RD
  // bit set, yet the reply keeps 0x80.
  const std::vector<Case> cases = {
      {"empty", {}, {0, 0, 0x80, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"three bytes", {0x11, 0x22, 0x33}, {0x11, 0x22, 0x80, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"truncated question", twelve, {0x42, 0x42, 0x81, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = serve(c.query);
    ASSERT_EQ(sent.size(), 1u);
    auto payload = testing::udp_payload(sent[0]);
    EXPECT_EQ(Bytes(payload.begin(), payload.end()), c.reply);
  }
}

TEST(DnsRequest, ResponsesAreNeverAnswered) {
  Bytes response = testing::query_bytes("www.a.", kTypeA);
  // The top bit of byte 2 is QR, which turns the query into a response.
  response[2] |= 0x80;
  EXPECT_TRUE(serve(response).empty());
}

TEST(DnsRequest, TheReplyGoesFromTheServiceAddressToTheClient) {
  auto sent = serve(testing::query_bytes("host.a.", kTypeA, 0x0101));
  ASSERT_EQ(sent.size(), 1u);
  const Bytes& p = sent[0];
  // The IPv4 header takes 20 bytes without options: source address at 12, destination at 16, then
  // the UDP source and destination ports at 20 and 22.
  EXPECT_EQ(read_ipv4(p, 12), kService.ip.v4());
  EXPECT_EQ(read_ipv4(p, 16), kClient.ip.v4());
  EXPECT_EQ(read_u16(p, 20), 53);
  EXPECT_EQ(read_u16(p, 22), kClient.port);
  auto a = testing::answer_of(testing::udp_payload(p));
  EXPECT_EQ(a.id, 0x0101);
  EXPECT_EQ(a.answers, std::vector<std::string>{"host.a.\t60\tIN\tA\t1.2.3.4"});
}

TEST(DnsRequest, ChasesAnAliasThatLeavesItsZone) {
  struct Case {
    const char* qname;
    std::uint16_t type;
    std::vector<std::string> answers;
  };
  // The alias comes first and the hop's records follow with their own TTL, here 20 after 60.
  const std::vector<Case> cases = {
      {"www.a.", kTypeA, {"www.a.\t60\tIN\tCNAME\tx.b.", "x.b.\t20\tIN\tA\t5.6.7.8"}},
      {"self.a.", kTypeA, {"self.a.\t60\tIN\tCNAME\tself.a."}},     // loops at once
      {"away.a.", kTypeA, {"away.a.\t60\tIN\tCNAME\tnowhere.b."}},  // the hop finds nothing
      {"www.a.", kTypeMx, {"www.a.\t60\tIN\tCNAME\tx.b."}},         // only A and AAAA are chased
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.qname);
    auto sent = serve(testing::query_bytes(c.qname, c.type));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(testing::answer_of(testing::udp_payload(sent[0])).answers, c.answers);
  }
}

TEST(DnsRequest, AChainStopsAtNineLinks) {
  auto sent = serve(testing::query_bytes("c0.chain.", kTypeA));
  ASSERT_EQ(sent.size(), 1u);
  auto a = testing::answer_of(testing::udp_payload(sent[0]));
  // c0 -> c1 from its own zone; the hop into zone hop brings the rest of the chain, of which
  // eight links fit under the bound of nine: c1 -> c2 .. c8 -> c9, and no address.
  ASSERT_EQ(a.answers.size(), 9u);
  EXPECT_EQ(a.answers.back(), "c8.hop.\t60\tIN\tCNAME\tc9.hop.");
}

// Answers every name of its zone with one address, as a forwarder would: not from memory.
class AskingZone final : public ZoneHandler {
 public:
  ZoneType zone_type() const override { return ZoneType::External; }
  const Name& origin() const override { return origin_; }
  runtime::Task<LookupOutcome> lookup(const Name& n, std::uint16_t, LookupOptions) override {
    co_return LookupOutcome{
        LookupOutcome::Control::Break,
        LookupRecords{{Record::a(n, 30, Ipv4Addr::from_u32(0x09090909))}, {}, {}}};
  }
  // lookup takes the name by reference, so q must stay in this coroutine's frame until the awaited
  // task ends.
  runtime::Task<LookupOutcome> search(const Request& request, LookupOptions o) override {
    auto q = first_question(request.message.get());
    auto found = lookup(q->name, q->type, o);
    co_return co_await found;
  }

 private:
  Name origin_ = name("asked.");
};

TEST(DnsRequest, ARepeatedQueryGetsTheRememberedReplyWithItsOwnId) {
  // The object behind the pointer to const was made non-const, so adding a zone through the cast
  // is allowed. It happens before a request reads the catalog.
  auto zones = std::const_pointer_cast<Catalog>(two_zones());
  zones->upsert(name("asked."), {std::make_shared<AskingZone>()});
  std::shared_ptr<const Catalog> catalog = zones;
  auto request = [](Bytes query, std::shared_ptr<netif::TunDevice> device) {
    return dns_receiver::DnsServerRequest{std::move(query), kClient, kService, std::move(device)};
  };
  // The same query under two IDs.
  auto twice = [](std::string_view qname, std::uint16_t type,
                  std::optional<std::uint16_t> edns = std::nullopt) {
    return std::pair{testing::query_bytes(qname, type, 0x1111, edns),
                     testing::query_bytes(qname, type, 0x2222, edns)};
  };
  auto response = twice("host.a.", kTypeA);
  response.first[2] |= 0x80;
  response.second[2] |= 0x80;
  std::vector<std::pair<const char*, std::pair<Bytes, Bytes>>> queries = {
      {"an address", twice("host.a.", kTypeA)},
      {"another letter case", twice("HoSt.A.", kTypeA)},
      {"no record of the type", twice("host.a.", kTypeAaaa)},
      {"no such name", twice("missing.a.", kTypeA)},
      {"with EDNS", twice("host.a.", kTypeA, 1232)},
      {"an alias that is not chased", twice("www.a.", kTypeMx)},
      {"an alias chased into another zone", twice("www.a.", kTypeA)},
      {"a zone that asks elsewhere", twice("x.asked.", kTypeA)},
      {"a response", response},
  };
  // Negative replies are remembered too. The other three stay out for different reasons: the
  // chased alias is not sent as the catalog made it, the asked. zone does not answer from memory,
  // and a response gets no reply.
  const std::set<std::string> remembered = {
      "an address",   "another letter case", "no record of the type",
      "no such name", "with EDNS",           "an alias that is not chased"};
  for (auto& [what, q] : queries) {
    SCOPED_TRACE(what);
    // A fresh memo and device for each case, so a hit can come only from this case's own first
    // query.
    ReplyMemo memo;
    runtime::ManualRuntime rt;
    auto device = std::make_shared<testing::CapturedDevice>();
    rt.block_on(handle_dns_request(request(q.first, device), catalog, &memo));
    const bool recalled = answer_from_memo(memo, request(q.second, device));
    ASSERT_EQ(recalled, remembered.contains(what));
    if (!recalled) continue;
    // Byte for byte what the task sends for the second query.
    auto sent = device->packets();
    // One packet from the task and one from the memo. The expected bytes come from a run without a
    // memo, headers included.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], serve(q.second, catalog)[0]);
  }

  // Nothing is recalled while the task's DEBUG events are wanted, or while the device is full:
  // the task then answers.
  ReplyMemo memo;
  runtime::ManualRuntime rt;
  auto device = std::make_shared<testing::CapturedDevice>();
  rt.block_on(handle_dns_request(request(queries[0].second.first, device), catalog, &memo));
  {
    // The capture has to end with this scope, or the full-device check below would return false
    // because of the log level and prove nothing.
    tavrine_p2p_proto::testing::LogCapture log("debug");
    EXPECT_FALSE(answer_from_memo(memo, request(queries[0].second.second, device)));
  }
  device->full = true;
  EXPECT_FALSE(answer_from_memo(memo, request(queries[0].second.second, device)));
  EXPECT_EQ(device->packets().size(), 1u);
}

TEST(ChaseHelpers, CountLinksAndKeepOnlyNewRecords) {
  std::vector<Record> answers = {Record::cname(name("a.x."), 5, name("b.x.")),
                                 Record::cname(name("b.x."), 5, name("a.x."))};
  // The two names point at each other, so the links never run out; the count stops at 10, one past
  // kMaxChainLinks.
  EXPECT_EQ(cname_chain_length(answers, name("a.x.")), 10u);  // a loop
  EXPECT_EQ(cname_chain_length(answers, name("c.x.")), 0u);
  std::vector<Record> fresh = {Record::cname(name("A.X."), 99, name("b.x.")),
                               Record::a(name("b.x."), 5, Ipv4Addr::from_u32(1))};
  auto kept = retain_new_answer_records(fresh, answers);
  ASSERT_EQ(kept.size(), 1u);  // the first differs only in TTL and letter case
  EXPECT_EQ(kept[0].type(), kTypeA);
}

TEST(ResponseCapture, KeepsTheLastReplyOrAServFailHeader) {
  auto slot = ResponseCapture::new_slot();
  ResponseCapture capture(slot);
  auto first = *decode_message(testing::query_bytes("one.", kTypeA, 1));
  auto second = *decode_message(testing::query_bytes("two.", kTypeA, 2));
  ASSERT_TRUE(capture.send_response(first.get()));
  ASSERT_TRUE(capture.send_response(second.get()));
  // lock() gives an expected guard, the guard an optional, and the optional the captured reply. ID
  // 2 shows that the second reply replaced the first.
  EXPECT_EQ(testing::answer_of((**slot->lock())->bytes).id, 2);

  // A reply beyond its EDNS payload size cannot be encoded: the 12-byte SERVFAIL stands in.
  auto big = *decode_message(testing::query_bytes("big.", kTypeA, 0x7777, 512));
  // An A record takes at least 16 bytes even with a compressed owner name, so 100 of them need
  // 1600, well over 512.
  for (std::uint32_t i = 0; i < 100; ++i)
    push_answer(big.get(), Record::a(name("big."), 1, Ipv4Addr::from_u32(i)));
  tavrine_p2p_proto::testing::LogCapture log;
  auto info = capture.send_response(big.get());
  // The fallback counts as a successful send: the result holds a value, and the failure shows in
  // its rcode and the log.
  ASSERT_TRUE(info);
  EXPECT_EQ(info->rcode, kRcodeServFail);
  EXPECT_EQ((**slot->lock())->bytes, (Bytes{0x77, 0x77, 0x80, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(log.matching("error encoding message").size(), 1u);
}

}  // namespace request_test
}  // namespace tavrine_agent::agent::dns
