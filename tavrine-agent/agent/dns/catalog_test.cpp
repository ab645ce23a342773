#include "tavrine-agent/agent/dns/catalog.hpp"

#include <gtest/gtest.h>

#include "runtime/manual.hpp"
#include "tavrine-agent/agent/dns/testing.hpp"

namespace tavrine_agent::agent::dns {
namespace catalog_test {

Name name(std::string_view text) {
  return *Name::parse(text);
}

std::shared_ptr<InMemoryZone> example_zone() {
  auto zone = std::make_shared<InMemoryZone>(name("example."), ZoneType::External);
  zone->add(Record::a(name("www.example."), 60, Ipv4Addr::from_u32(0x0a000001)));
  zone->add(Record::a(name("www.example."), 60, Ipv4Addr::from_u32(0x0a000002)));
  zone->add(Record::cname(name("alias.example."), 30, name("www.example.")));
  zone->add(Record::cname(name("out.example."), 30, name("x.other.")));
  zone->add(Record::cname(name("loop.example."), 30, name("loop.example.")));
  zone->add(Record::a(name("deep.sub.example."), 60, Ipv4Addr::from_u32(0x0a000003)));
  return zone;
}

std::string kind_of(const LookupOutcome& o) {
  if (o.is_skip()) return "skip";
  if (o.records()) return "records:" + std::to_string(o.records()->answers.size());
  switch (o.error()->kind) {
    case LookupError::Kind::NameExists:
      return "name-exists";
    case LookupError::Kind::NxDomain:
      return "nxdomain";
    case LookupError::Kind::NoRecords:
      return "no-records";
    case LookupError::Kind::Refused:
      return "refused";
    case LookupError::Kind::Failed:
      return "failed";
  }
  return "?";
}

TEST(InMemoryZone, AnswersRecordsAliasesAndWhatIsMissing) {
  auto zone = example_zone();
  LocalZoneHandler local(zone);
  runtime::ManualRuntime rt;
  struct Case {
    const char* qname;
    std::uint16_t type;
    std::string bare, wrapped;
  };
  const std::vector<Case> cases = {
      {"www.example.", kTypeA, "records:2", "records:2"},
      {"WWW.Example.", kTypeA, "records:2", "records:2"},
      {"www.example.", kTypeAaaa, "name-exists", "no-records"},
      {"nothing.example.", kTypeA, "nxdomain", "nxdomain"},
      {"sub.example.", kTypeA, "name-exists", "no-records"},  // exists only as an ancestor
      {"example.", kTypeA, "name-exists", "no-records"},      // the apex has no records
      {"alias.example.", kTypeA, "records:3", "records:3"},   // the alias and its target's two
      {"out.example.", kTypeA, "records:1", "records:1"},     // the chain leaves the zone
      {"loop.example.", kTypeA, "records:1", "records:1"},
      {"www.example.", kTypeAny, "records:2", "records:2"},
      {"elsewhere.", kTypeA, "nxdomain", "nxdomain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.qname);
    Name n = name(c.qname);
    EXPECT_EQ(kind_of(zone->lookup_now(n, c.type)), c.bare);
    EXPECT_EQ(kind_of(rt.block_on(local.lookup(n, c.type, {}))), c.wrapped);
  }
  auto wrapped = rt.block_on(local.lookup(name("www.example."), kTypeAaaa, {}));
  ASSERT_TRUE(wrapped.error() && wrapped.error()->name);
  EXPECT_EQ(wrapped.error()->name->text(), "www.example.");
  EXPECT_EQ(wrapped.error()->type, kTypeAaaa);
}

class FixedHandler final : public ZoneHandler {
 public:
  FixedHandler(Name origin, LookupOutcome outcome)
      : origin_(std::move(origin)), outcome_(std::move(outcome)) {}
  ZoneType zone_type() const override { return ZoneType::External; }
  const Name& origin() const override { return origin_; }
  runtime::Task<LookupOutcome> lookup(const Name&, std::uint16_t, LookupOptions) override {
    co_return outcome_;
  }
  runtime::Task<LookupOutcome> search(const Request&, LookupOptions) override {
    co_return outcome_;
  }

 private:
  Name origin_;
  LookupOutcome outcome_;
};

struct Kept final : ResponseHandler {
  std::vector<std::uint8_t> bytes;
  std::expected<HeaderInfo, std::string> send_response(const ldns_pkt* reply) override {
    if (auto e = encode_message(reply, 65535, bytes); !e) return std::unexpected(e.error());
    return header_info(reply);
  }
};

testing::Answer ask(const Catalog& catalog, std::vector<std::uint8_t> query) {
  runtime::ManualRuntime rt;
  Request req{*decode_message(query), {}};
  Kept kept;
  rt.block_on(catalog.handle_request(req, kept));
  return testing::answer_of(kept.bytes);
}

TEST(Catalog, TheClosestEnclosingOriginAnswers) {
  Catalog catalog;
  catalog.upsert(
      Name::root(),
      {std::make_shared<FixedHandler>(
          Name::root(),
          LookupOutcome{LookupOutcome::Control::Break,
                        LookupError{LookupError::Kind::Failed, "upstream down", {}, 0}})});
  catalog.upsert(name("example."), {std::make_shared<LocalZoneHandler>(example_zone())});
  // A later insertion under the same origin (any letter case) replaces the earlier one.
  catalog.upsert(name("Other."),
                 {std::make_shared<FixedHandler>(name("other."), LookupOutcome::skip())});
  catalog.upsert(
      name("other."),
      {std::make_shared<FixedHandler>(
          name("other."), LookupOutcome{LookupOutcome::Control::Break,
                                        LookupError{LookupError::Kind::NxDomain, {}, {}, 0}})});
  ASSERT_EQ(catalog.size(), 3u);
  EXPECT_EQ(catalog.find(name("a.b.other."))->front()->origin().text(), "other.");
  EXPECT_EQ(catalog.find(name("deep.sub.example."))->front()->origin().text(), "example.");
  EXPECT_TRUE(catalog.find(name("unrelated.test."))->front()->origin().is_root());

  struct Case {
    const char* qname;
    std::uint16_t type;
    std::uint8_t rcode;
    std::size_t answers;
  };
  const std::vector<Case> cases = {
      {"www.example.", kTypeA, kRcodeNoError, 2},
      {"www.example.", kTypeAaaa, kRcodeNoError, 0},  // NODATA
      {"none.example.", kTypeA, kRcodeNxDomain, 0},
      {"x.other.", kTypeA, kRcodeNxDomain, 0},
      {"unrelated.test.", kTypeA, kRcodeServFail, 0},  // the root's lookup failed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.qname);
    auto a = ask(catalog, testing::query_bytes(c.qname, c.type, 7));
    EXPECT_EQ(a.id, 7);
    EXPECT_EQ(a.rcode, c.rcode);
    EXPECT_EQ(a.answers.size(), c.answers);
    EXPECT_EQ(a.questions, 1u);
  }
}

TEST(Catalog, RepliesOfItsOwn) {
  Catalog with_zone;
  with_zone.upsert(name("example."), {std::make_shared<LocalZoneHandler>(example_zone())});
  auto two = *decode_message(testing::query_bytes("www.example.", kTypeA));
  ldns_pkt_push_rr(two.get(), LDNS_SECTION_QUESTION,
                   ldns_rr_clone(ldns_rr_list_rr(ldns_pkt_question(two.get()), 0)));
  std::vector<std::uint8_t> two_questions;
  ASSERT_TRUE(encode_message(two.get(), 65535, two_questions));
  auto notify = *decode_message(testing::query_bytes("www.example.", kTypeA));
  ldns_pkt_set_opcode(notify.get(), LDNS_PACKET_NOTIFY);
  std::vector<std::uint8_t> notify_bytes;
  ASSERT_TRUE(encode_message(notify.get(), 65535, notify_bytes));

  EXPECT_EQ(ask(Catalog{}, testing::query_bytes("www.example.", kTypeA)).rcode, kRcodeRefused);
  EXPECT_EQ(ask(with_zone, testing::query_bytes("www.test.", kTypeA)).rcode, kRcodeRefused);
  EXPECT_EQ(ask(with_zone, two_questions).rcode, kRcodeFormErr);
  EXPECT_EQ(ask(with_zone, notify_bytes).rcode, kRcodeNotImp);
}

TEST(Catalog, TruncatesWhatTheClientCannotTake) {
  auto zone = std::make_shared<InMemoryZone>(name("big."), ZoneType::External);
  for (std::uint32_t i = 0; i < 100; ++i)
    zone->add(Record::a(name("many.big."), 10, Ipv4Addr::from_u32(i)));
  Catalog catalog;
  catalog.upsert(name("big."), {std::make_shared<LocalZoneHandler>(zone)});
  auto small = ask(catalog, testing::query_bytes("many.big.", kTypeA, 1, 512));
  EXPECT_TRUE(small.tc);
  EXPECT_LT(small.answers.size(), 100u);
  EXPECT_GT(small.answers.size(), 0u);
  auto large = ask(catalog, testing::query_bytes("many.big.", kTypeA, 1, 4096));
  EXPECT_FALSE(large.tc);
  EXPECT_EQ(large.answers.size(), 100u);
  // Thousands of records for one name: as many as fit, 16 bytes each after 12 of header, 19 of
  // question and 11 of EDNS.
  for (std::uint32_t i = 0; i < 5000; ++i)
    zone->add(Record::a(name("thousands.big."), 10, Ipv4Addr::from_u32(i)));
  for (const std::uint16_t size : {512, 1232, 4096}) {
    auto fitted = ask(catalog, testing::query_bytes("thousands.big.", kTypeA, 1, size));
    EXPECT_TRUE(fitted.tc);
    EXPECT_EQ(fitted.answers.size(), (size - 42u) / 16) << size;
  }
  // What a name server cut short stays marked so, however little of it came.
  LookupRecords cut;
  cut.answers = {Record::a(name("cut.big."), 10, Ipv4Addr::from_u32(1))};
  cut.truncated = true;
  Catalog upstream;
  upstream.upsert(name("big."),
                  {std::make_shared<FixedHandler>(
                      name("big."), LookupOutcome{LookupOutcome::Control::Break, cut})});
  auto passed = ask(upstream, testing::query_bytes("cut.big.", kTypeA, 1, 4096));
  EXPECT_TRUE(passed.tc);
  EXPECT_EQ(passed.answers.size(), 1u);
}

TEST(Name, RefusesWhatTheWireCannotCarry) {
  const std::string label63(63, 'a');
  const std::string long_name =
      label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b') + ".";
  ASSERT_EQ(long_name.size(), 254u);  // 253 bytes and the final dot: the longest name
  EXPECT_TRUE(Name::parse(long_name));
  const std::string too_long = "c" + long_name;
  auto refused = Name::parse(too_long);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("longer than 253 bytes"), std::string::npos);
  EXPECT_FALSE(Name::parse("a..b."));
  EXPECT_FALSE(Name::parse(std::string(64, 'x') + ".example."));
  EXPECT_FALSE(Name::parse("not.qualified"));
  EXPECT_TRUE(Name::parse(".")->is_root());
}

}  // namespace catalog_test
}  // namespace tavrine_agent::agent::dns
