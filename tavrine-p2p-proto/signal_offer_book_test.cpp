#include "tavrine-p2p-proto/signal_offer_book.hpp"

#include <gtest/gtest.h>

namespace tavrine_p2p_proto::signal_offer_book {
namespace {

using namespace std::chrono_literals;
using quorel_proto::IpAddr;
using quorel_proto::Ipv4Addr;
using quorel_proto::SocketAddr;

const TimePoint t0 = TimePoint{} + 1000s;

PubKey peer(std::uint32_t n) {
  std::array<std::uint8_t, 32> k{};
  for (int i = 0; i < 4; ++i) k[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return PubKey(k);
}

CandidateSet cands(std::uint8_t last) {
  return {SocketAddr{IpAddr(Ipv4Addr{{10, 0, 0, last}}), 9}};
}

std::uint64_t id(std::uint32_t high, std::uint32_t low) {
  return (std::uint64_t{high} << 32) | low;
}

TEST(SignalOfferBook, SessionIdsCountWithinARunAndRestartAfterWrap) {
  SignalOfferBook book;
  const std::uint32_t run = book.run_high();
  EXPECT_EQ(book.next_session_id(peer(1), 0xaaaa, t0), id(run, 0));
  EXPECT_EQ(book.next_session_id(peer(1), 0xbbbb, t0), id(run, 1));
  EXPECT_EQ(book.next_session_id(peer(1), 0xcccc, t0), id(run, 2));

  // Force the counter to its last value: the random value passed with it starts the next run.
  SignalOfferBook wrap;
  wrap.next_session_id(peer(2), 7, t0);
  const_cast<OfferSessionCounter*>(wrap.session_counter(peer(2)))->counter = UINT32_MAX;
  EXPECT_EQ(wrap.next_session_id(peer(2), 0x1234, t0), id(wrap.run_high(), UINT32_MAX));
  EXPECT_EQ(wrap.next_session_id(peer(2), 0x9999, t0), id(0x1234, 0));
  EXPECT_EQ(wrap.next_session_id(peer(2), 0x5555, t0), id(0x1234, 1));

  // Forgetting a counter on purpose starts a new run, which the peer reads as a restart.
  book.forget_session_counter(peer(1));
  EXPECT_EQ(book.next_session_id(peer(1), 0xdddd, t0), id(0xdddd, 0));
}

// A counter evicted to make room is not a restart: the peer's next offer continues the book's
// run above every id it was given before, so the receiving side neither drops it as stale nor
// reads a new sequence.
TEST(SignalOfferBook, AnEvictedCounterContinuesTheRunInsteadOfRestartingIt) {
  SignalOfferBook book;
  const auto first = book.next_session_id(peer(0), 0x1111, t0);
  const auto second = book.next_session_id(peer(0), 0x1111, t0 + 1s);
  for (std::uint32_t i = 1; i <= kMaxPeers; ++i) book.next_session_id(peer(i), 0x2222, t0 + 2s);
  ASSERT_FALSE(book.session_counter(peer(0)));
  const auto again = book.next_session_id(peer(0), 0x3333, t0 + 3s);

  auto record = ReceivedOffer::make(first, cands(1), t0);
  record.update(OfferAction::Process, second, cands(1), t0 + 1s);
  EXPECT_EQ(again >> 32, second >> 32);
  EXPECT_GT(again & 0xffffffffu, second & 0xffffffffu);
  EXPECT_EQ(classify_offer(&record, again, cands(1), false, false, t0 + 3s), OfferAction::Process);
}

// A counter that began a run of its own (after a deliberate restart) cannot be rebuilt once
// evicted: its peer would read the book's run as another restart. Counters of the book's own run
// go first, even when the other one is older.
TEST(SignalOfferBook, EvictionSparesACounterThatBeganARunOfItsOwn) {
  SignalOfferBook book;
  book.forget_session_counter(peer(0));
  const auto first = book.next_session_id(peer(0), 0x7777, t0);
  const auto second = book.next_session_id(peer(0), 0x8888, t0 + 1s);
  ASSERT_EQ(first, id(0x7777, 0));
  for (std::uint32_t i = 1; i < kMaxPeers; ++i) book.next_session_id(peer(i), 1, t0 + 2s);
  book.next_session_id(peer(5000), 1, t0 + 3s);
  EXPECT_EQ(book.sessions_len(), kMaxPeers);
  ASSERT_TRUE(book.session_counter(peer(0)));
  const auto again = book.next_session_id(peer(0), 0x9999, t0 + 4s);
  EXPECT_EQ(again, id(0x7777, 2));

  auto record = ReceivedOffer::make(first, cands(1), t0);
  record.update(OfferAction::Process, second, cands(1), t0 + 1s);
  EXPECT_EQ(classify_offer(&record, again, cands(1), false, false, t0 + 4s), OfferAction::Process);
  EXPECT_EQ(again >> 32, record.latest_high) << "the peer would read a new run as a restart";
}

TEST(SignalOfferBook, SessionTableEvictsLeastRecentlyUsed) {
  SignalOfferBook book;
  for (std::uint32_t i = 0; i < kMaxPeers; ++i) {
    book.next_session_id(peer(i), 1, t0 + std::chrono::milliseconds(i));
  }
  book.next_session_id(peer(0), 1, t0 + 10s);  // peer 0 is now the most recent
  book.next_session_id(peer(5), 1, t0 + 10s);  // a known peer removes nothing
  EXPECT_EQ(book.sessions_len(), kMaxPeers);
  book.next_session_id(peer(5000), 1, t0 + 11s);
  EXPECT_EQ(book.sessions_len(), kMaxPeers);
  EXPECT_TRUE(book.session_counter(peer(0)));
  EXPECT_FALSE(book.session_counter(peer(1)));
  EXPECT_TRUE(book.session_counter(peer(5000)));
}

TEST(SignalOfferBook, ReceivedTableEvictsOldestUpdate) {
  SignalOfferBook book;
  for (std::uint32_t i = 0; i < kMaxPeers; ++i) {
    book.insert_received(peer(i), ReceivedOffer::make(id(1, 0), cands(1), t0 + 1s * (i + 1)));
  }
  book.received(peer(0))->update(OfferAction::Process, id(1, 1), cands(1), t0 + 2000s);
  book.insert_received(peer(9999), ReceivedOffer::make(id(1, 0), cands(1), t0 + 3000s));
  EXPECT_EQ(book.received_len(), kMaxPeers);
  EXPECT_TRUE(book.received(peer(0)));
  EXPECT_FALSE(book.received(peer(1)));
  EXPECT_TRUE(book.received(peer(9999)));
  book.forget_peer(peer(9999));
  EXPECT_FALSE(book.received(peer(9999)));
}

TEST(ClassifyOffer, Table) {
  ReceivedOffer r = ReceivedOffer::make(id(5, 10), cands(1), t0);
  for (std::uint32_t low = 11; low <= 17; ++low) {
    r.update(OfferAction::Process, id(5, low), cands(1), t0);  // ring holds 10..17
  }
  struct Case {
    const char* name;
    std::uint64_t session;
    CandidateSet c;
    bool connected, under_way;
    TimePoint now;
    OfferAction want;
  } cases[] = {
      {"seen id", id(5, 12), cands(1), false, false, t0, OfferAction::Drop},
      {"same run, older", id(5, 3), cands(2), false, false, t0, OfferAction::Drop},
      {"same run, equal to newest", id(5, 17), cands(2), false, false, t0, OfferAction::Drop},
      {"newer, same candidates, idle", id(5, 18), cands(1), false, false, t0 + 4900ms,
       OfferAction::Process},
      {"newer, same candidates, connected", id(5, 18), cands(1), true, false, t0 + 4900ms,
       OfferAction::NotifyOnly},
      {"newer, same candidates, under way", id(5, 18), cands(1), false, true, t0 + 4900ms,
       OfferAction::NotifyOnly},
      {"newer, same candidates, 5 s later", id(5, 18), cands(1), true, true, t0 + 5s,
       OfferAction::Process},
      {"newer, other candidates", id(5, 18), cands(2), true, true, t0, OfferAction::Process},
      {"clock before update", id(5, 18), cands(1), true, false, t0 - 1s, OfferAction::NotifyOnly},
      {"other run", id(6, 0), cands(1), false, false, t0, OfferAction::Process},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_offer(&r, c.session, c.c, c.connected, c.under_way, c.now), c.want)
        << c.name;
  }
  EXPECT_EQ(classify_offer(nullptr, id(5, 12), cands(1), true, true, t0), OfferAction::Process);
}

TEST(ReceivedOffer, RingForgetsIdsOfEarlierRuns) {
  ReceivedOffer r = ReceivedOffer::make(id(1, 0), cands(1), t0);
  for (std::uint32_t high = 2; high <= 9; ++high) {
    r.update(OfferAction::Process, id(high, 0), cands(1), t0);
  }
  EXPECT_EQ(r.recent_session_ids.size(), kRecentSessionIds);
  EXPECT_FALSE(r.has_seen_session(id(1, 0)));
  EXPECT_EQ(classify_offer(&r, id(1, 0), cands(2), false, false, t0), OfferAction::Process);
  EXPECT_EQ(classify_offer(&r, id(2, 0), cands(2), false, false, t0), OfferAction::Drop);
}

TEST(ReceivedOffer, OnlyProcessChangesCandidatesAndTimes) {
  for (OfferAction a : {OfferAction::NotifyOnly, OfferAction::Drop}) {
    ReceivedOffer r = ReceivedOffer::make(id(1, 0), cands(1), t0);
    r.update(a, id(1, 1), cands(2), t0 + 1s);
    EXPECT_EQ(r.candidates, cands(1)) << to_string(a);
    EXPECT_EQ(r.updated_at, t0);
    EXPECT_EQ(r.candidates_changed_at, t0);
    EXPECT_TRUE(r.has_seen_session(id(1, 1)));
    EXPECT_TRUE(r.continued);
  }
  ReceivedOffer r = ReceivedOffer::make(id(1, 5), cands(1), t0);
  r.update(OfferAction::Process, id(1, 2), cands(1), t0 + 1s);  // older low half
  EXPECT_EQ(r.latest_low, 5u);
  EXPECT_FALSE(r.continued);
  EXPECT_EQ(r.updated_at, t0 + 1s);
  EXPECT_EQ(r.candidates_changed_at, t0);  // same candidates
}

TEST(SignalOfferBook, DeadlinesFollowSettling) {
  SignalOfferBook book;
  EXPECT_EQ(book.next_deadline(peer(1), t0), std::nullopt);
  EXPECT_TRUE(book.is_due(peer(1), t0));
  book.insert_received(peer(1), ReceivedOffer::make(id(1, 0), cands(1), t0));
  EXPECT_EQ(book.next_deadline(peer(1), t0), t0 + 5s);
  EXPECT_FALSE(book.is_due(peer(1), t0 + 5s - 1ns));
  EXPECT_TRUE(book.is_due(peer(1), t0 + 5s));
  book.mark_settled(peer(1));
  EXPECT_EQ(book.next_deadline(peer(1), t0 + 1s), t0 + 1s);
  EXPECT_TRUE(book.is_due(peer(1), t0 + 1s));
  book.received(peer(1))->update(OfferAction::Process, id(1, 1), cands(2), t0 + 2s);
  EXPECT_FALSE(book.received(peer(1))->settled);
  EXPECT_EQ(book.next_deadline(peer(1), t0 + 2s), t0 + 7s);
  book.mark_settled(peer(77));  // no record: nothing happens
}

}  // namespace
}  // namespace tavrine_p2p_proto::signal_offer_book
