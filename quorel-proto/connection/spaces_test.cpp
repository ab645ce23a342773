/*
 * Checks the bookkeeping of sent, lost and skipped packets and of the frames kept for sending
 * again. The fixtures build a Handshake space and feed hand-made records through on_packet_sent,
 * so a test picks the packet numbers itself and then reads the tail count, the ring and the
 * in-flight counters. The probe tests add a set of open streams that decides whether stream credit
 * counts as a frame. Other tests drive the containers alone, and two tests compare allocation
 * counts.
 */
#include "quorel-proto/connection/spaces.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/testing/alloc_count.hpp"
#include "quorel-proto/connection/state.hpp"
#include "quorel-proto/connection_id.hpp"

namespace quorel_proto {
namespace spaces_test {

const Instant t0 = Instant{} + std::chrono::seconds(10);

// The default generation 0 is that of a fresh InFlight, so these packets are counted there unless
// a test passes another.
SentPacket packet(bool ack_eliciting, std::uint16_t size, std::uint64_t generation = 0) {
  SentPacket p;
  p.time_sent = t0;
  p.size = size;
  p.ack_eliciting = ack_eliciting;
  p.path_generation = generation;
  return p;
}

// Members are built in the order declared: the space needs the generator, and `pns` refers to path
// 0's record inside the space, so neither may move above what it uses.
struct SpaceFixture : ::testing::Test {
  SeededRng rng{std::uint64_t{7}};
  PacketSpace space{t0, SpaceId::Handshake, rng};
  PacketNumberSpace& pns = space.for_path(PathId::ZERO);
  InFlight flight;
  std::optional<std::uint64_t> first;

  void send(std::uint64_t pn, SentPacket p) {
    PacketSpace::on_packet_sent(flight, first, pn, std::move(p), pns);
  }
};

TEST_F(SpaceFixture, NonAckElicitingTailIsBoundedAt1001) {
  send(0, packet(true, 100));
  for (std::uint64_t pn = 1; pn <= 1001; ++pn) send(pn, packet(false, 10));
  EXPECT_EQ(pns.unacked_non_ack_eliciting_tail, 1001u);
  EXPECT_EQ(pns.sent_packets.size(), 1002u);
  EXPECT_EQ(flight.bytes, 100u + 1001u * 10u);

  // Number 1002 would make the tail 1002 long, so packet 1 is dropped. Its 10 bytes leave the
  // flight as the new 10 arrive, which is why the total does not move.
  send(1002, packet(false, 10));
  EXPECT_EQ(pns.unacked_non_ack_eliciting_tail, 1001u);
  EXPECT_EQ(pns.sent_packets.get(1), nullptr) << "the oldest of the tail goes";
  EXPECT_NE(pns.sent_packets.get(0), nullptr) << "the ack-eliciting packet stays";
  EXPECT_EQ(flight.bytes, 100u + 1001u * 10u);
  EXPECT_EQ(first, 0u);
}

// Packets 1 to 1002 are one too many for the tail, so the last send evicts packet 1. It was sent
// under generation 0 and the counters now stand for generation 1, so its 40 bytes must not be
// subtracted from them.
TEST_F(SpaceFixture, EvictingAnEarlierGenerationLeavesCurrentCountersAlone) {
  send(0, packet(true, 100, 0));
  send(1, packet(false, 40, 0));
  flight = InFlight{1, 0, 0};  // the path migrated
  for (std::uint64_t pn = 2; pn <= 1002; ++pn) send(pn, packet(false, 10, 1));
  EXPECT_EQ(pns.sent_packets.get(1), nullptr);
  EXPECT_EQ(flight.bytes, 1001u * 10u);
}

TEST_F(SpaceFixture, RemovalLowersTheTailOnlyAboveTheLargestAckEliciting) {
  // Taking a record out and erasing it where it lies keep the same counts.
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "erase" : "take");
    flight = {};
    first.reset();
    PacketSpace fresh{t0, SpaceId::Handshake, rng};
    PacketNumberSpace& n = fresh.for_path(PathId::ZERO);
    auto remove = [&](std::uint64_t pn) {
      if (!in_place) return n.take(pn).has_value();
      const bool had = n.sent_packets.get(pn) != nullptr;
      n.erase(pn);
      return had;
    };
    // Only packet 1 elicits an ACK and has a size, so the tail is packets 2 and 3. Packet 0 lies
    // below it and its removal leaves the count at 2, while removing 3 lowers it to 1.
    for (auto [pn, eliciting, size] :
         {std::tuple{0, false, 0}, {1, true, 50}, {2, false, 0}, {3, false, 0}})
      PacketSpace::on_packet_sent(flight, first, pn, packet(eliciting, size), n);
    EXPECT_EQ(n.unacked_non_ack_eliciting_tail, 2u);
    EXPECT_TRUE(remove(0));
    EXPECT_EQ(n.unacked_non_ack_eliciting_tail, 2u);
    EXPECT_TRUE(remove(3));
    EXPECT_EQ(n.unacked_non_ack_eliciting_tail, 1u);
    EXPECT_FALSE(remove(3)) << "a record is removed once";
    EXPECT_TRUE(n.has_in_flight());
    EXPECT_TRUE(remove(1));
    EXPECT_FALSE(n.has_in_flight());
    EXPECT_EQ(n.sent_packets.size(), 1u);
    EXPECT_EQ(n.sent_packets.lowest(), 2u) << "the emptied front is trimmed";
  }
}

TEST(SentPackets, RingKeepsOrderAcrossGrowthAndGaps) {
  SentPackets s;
  // Taking the odd numbers up to 149 empties the front, so the base moves on to 151, past the gap
  // at 150.
  for (std::uint64_t pn = 5; pn < 200; pn += 2) s.insert(pn, packet(true, 1));
  for (std::uint64_t pn = 5; pn < 150; pn += 2) ASSERT_TRUE(s.take(pn));
  EXPECT_EQ(s.lowest(), 151u);
  for (std::uint64_t pn = 200; pn < 400; ++pn) s.insert(pn, packet(true, 1));
  std::vector<std::uint64_t> seen;
  s.for_each_in(190, 203, [&](std::uint64_t pn, const SentPacket&) { seen.push_back(pn); });
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{191, 193, 195, 197, 199, 200, 201, 202}));
  EXPECT_EQ(s.first_at_or_after(192), 193u);
  EXPECT_EQ(s.highest(), 399u);
}

// A ring grown by a burst goes back to a few slots once the path is quiet, keeping what is still
// in flight; flights that keep going past those few keep the ring and take no new storage.
TEST(SentPackets, RingShrinksOnceQuietAndKeepsItsSizeUnderSteadyFlights) {
  struct Case {
    const char* name;
    std::uint64_t flight;  // packets sent per round; all but the newest are then acknowledged
    std::size_t slots_after;
  };
  // Each round begins with one packet still held, so a flight of 3 makes 4 recorded and fits the
  // quiet ring, while 16 makes 17 and does not. The 128 is what 100 records need when the ring
  // doubles from 4.
  const Case cases[] = {
      {"lone packets after a burst", 1, SentPackets::kQuietSlots},
      {"flights that fit the quiet ring", SentPackets::kQuietSlots - 1, SentPackets::kQuietSlots},
      {"flights past it", 16, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SentPackets s;
    std::uint64_t pn = 0;
    for (; pn < 100; ++pn) s.insert(pn, packet(true, 1000));
    for (std::uint64_t n = 0; n < 99; ++n) ASSERT_TRUE(s.take(n));
    // Only the last few takes leave a flight that fits in 4 slots, fewer than the 8 in a row that
    // shrinking needs, so the ring is still large here.
    EXPECT_EQ(s.slots(), 128u);
    std::uint64_t allocations = 0;
    for (int round = 0; round < 40; ++round) {
      // Counting starts after round 0 and is compared only for flights past the quiet ring, since
      // shrinking may itself take storage.
      if (round == 1) allocations = base::testing::thread_allocations();
      const std::uint64_t oldest = pn - 1;
      // The size differs per packet (1000 + pn, at most 1739), so the check after the rounds shows
      // that the right record was kept.
      for (std::uint64_t i = 0; i < c.flight; ++i, ++pn)
        s.insert(pn, packet(true, static_cast<std::uint16_t>(1000 + pn)));
      for (std::uint64_t n = oldest; n < pn - 1; ++n) ASSERT_TRUE(s.take(n));
    }
    if (c.flight >= SentPackets::kQuietSlots) {
      EXPECT_EQ(base::testing::thread_allocations(), allocations);
    }
    EXPECT_EQ(s.slots(), c.slots_after);
    // The newest is still there, and only it.
    ASSERT_EQ(s.size(), 1u);
    ASSERT_TRUE(s.get(pn - 1));
    EXPECT_EQ(s.get(pn - 1)->size, 1000 + pn - 1);
    EXPECT_EQ(s.lowest(), pn - 1);
    ASSERT_TRUE(s.take(pn - 1));
    EXPECT_TRUE(s.empty());
  }
}

// Records that a connection keeps per space, per path and per packet with control frames take
// no storage until something is queued in them: most of them stay empty all their life.
TEST(SentPackets, EmptyPerPathAndPerPacketRecordsTakeNoStorage) {
  struct Case {
    const char* name;
    std::function<void()> make;
    std::uint64_t allocations;
  };
  const Case cases[] = {
      {"control frames to send again", [] { Retransmits r; }, 0},
      // The set node of the first ID issued, and nothing for the retirement queue.
      {"connection IDs issued on a path", [] { CidState s(8, std::nullopt, t0, 1); }, 1},
      {"endpoint events", [] { EndpointEventQueue q; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The object is gone before the second reading, so an expected 1 means an allocation made, not
    // storage still held.
    const auto before = base::testing::thread_allocations();
    c.make();
    EXPECT_EQ(base::testing::thread_allocations() - before, c.allocations);
  }
}

// After the inserts 5, 10, 11, 12, 20 and 21 are held, the repeated 11 adding no entry. The
// half-open [11, 21) drops 11, 12 and 20 but keeps 21.
TEST(LostPackets, KeepsNumbersSortedAcrossOutOfOrderLossesAndAcks) {
  const Instant t0 = Instant{} + std::chrono::seconds(1);
  LostPackets lost;
  for (std::uint64_t pn : {10, 11, 12, 20, 21}) lost.insert(pn, t0);
  lost.insert(5, t0);                                  // an older number, declared lost late
  lost.insert(11, t0 + std::chrono::milliseconds(7));  // again: its time is replaced
  EXPECT_EQ(lost.size(), 6u);
  lost.erase_range(11, 21);  // an ACK of [11, 21)
  EXPECT_EQ(lost.size(), 3u);
  for (std::uint64_t pn : {5, 10, 21}) EXPECT_EQ(lost.count(pn), 1u) << pn;
  for (std::uint64_t pn : {11, 12, 20}) EXPECT_EQ(lost.count(pn), 0u) << pn;
  lost.erase_range(30, 30);
  lost.erase_if([](const LostPackets::Entry& e) { return e.first < 10; });
  EXPECT_EQ(lost.count(5), 0u);
  EXPECT_EQ(lost.size(), 2u);
  lost.erase_range(0, 100);
  EXPECT_TRUE(lost.empty());
}

TEST(PacketNumberSpace, DataSpaceSkipsANumberAndRemembersIt) {
  SeededRng rng{std::uint64_t{1}};
  PacketSpace data{t0, SpaceId::Data, rng};
  PacketNumberSpace& pns = data.for_path(PathId::ZERO);
  std::optional<std::uint64_t> gap;
  std::uint64_t expect = 0;
  // A jump in the returned numbers marks the skipped one: when 6 follows 4, `expect` is 5 and
  // becomes the gap. Seventy draws go past 64, where the first skip must already have happened.
  for (int i = 0; i < 70; ++i) {
    const std::uint64_t pn = pns.next_tx_number(rng);
    if (pn != expect) gap = expect;
    expect = pn + 1;
  }
  ASSERT_TRUE(gap) << "one number below 64 is skipped";
  EXPECT_EQ(pns.prev_skipped_packet_number(), gap);
  PacketSpace hs{t0, SpaceId::Handshake, rng};
  EXPECT_FALSE(hs.for_path(PathId::ZERO).prev_skipped_packet_number());
}

// ---- probes ----

struct ProbeFixture : SpaceFixture {
  std::set<std::uint64_t> open_streams;
  bool accepts(StreamId id) const { return open_streams.count(id.value) != 0; }
  void probe(bool immediate) {
    space.maybe_queue_probe(PathId::ZERO, immediate, [&](StreamId id) { return accepts(id); });
  }
};

// max_data already yields a frame, so the probe ends once the flag is set: no sent record is
// searched and no PING is queued.
TEST_F(ProbeFixture, PendingFramesOnlySetTheImmediateAck) {
  space.pending.max_data = true;
  probe(true);
  EXPECT_TRUE(pns.immediate_ack_pending);
  EXPECT_FALSE(pns.ping_pending);
}

TEST_F(ProbeFixture, TakesTheFirstInFlightPacketsFrames) {
  SentPacket p = packet(true, 100);
  p.retransmits = std::make_unique<Retransmits>();
  p.retransmits->max_data = true;
  send(0, std::move(p));
  probe(false);
  EXPECT_TRUE(space.pending.max_data);
  EXPECT_EQ(pns.sent_packets.get(0)->retransmits, nullptr);
  EXPECT_FALSE(pns.ping_pending);
}

TEST_F(ProbeFixture, PingOnlyWithoutImmediateAck) {
  probe(true);
  EXPECT_FALSE(pns.ping_pending) << "the IMMEDIATE_ACK elicits the acknowledgement";
  // The flag stays set after a probe and would hold back the PING again, so it is cleared by hand
  // before the second one.
  ProbeFixture::pns.immediate_ack_pending = false;
  probe(false);
  EXPECT_TRUE(pns.ping_pending);
}

// A stream id counts only while its stream accepts credit. Otherwise a probe could take this
// record for a source of frames and queue no PING, though nothing would be sent.
TEST_F(ProbeFixture, MaxStreamDataForAFinishedStreamCountsAsEmpty) {
  Retransmits r;
  r.max_stream_data.insert(StreamId{4});
  EXPECT_TRUE(retransmits_is_empty(r, [&](StreamId id) { return accepts(id); }));
  open_streams.insert(4);
  EXPECT_FALSE(retransmits_is_empty(r, [&](StreamId id) { return accepts(id); }));
}

TEST(Retransmits, MergeCombinesEveryKind) {
  Retransmits a, b;
  a.reset_stream = {{StreamId{1}, 5}};
  b.reset_stream = {{StreamId{2}, 6}};
  b.handshake_done = true;
  a.paths_blocked = PathId{3};
  b.paths_blocked = PathId{7};
  a.reach_out_round = 2;
  a.reach_out = {SocketAddr{Ipv4Addr{{1, 2, 3, 4}}, 1}};
  b.reach_out_round = 2;
  b.reach_out = {SocketAddr{Ipv4Addr{{5, 6, 7, 8}}, 2}};
  b.path_abandon[PathId{1}] = TransportErrorCode::NO_ERROR;
  merge_retransmits(a, std::move(b));
  EXPECT_EQ(a.reset_stream.size(), 2u);
  EXPECT_TRUE(a.handshake_done);
  EXPECT_EQ(a.paths_blocked, PathId{7});
  EXPECT_EQ(a.reach_out.size(), 2u);
  EXPECT_EQ(a.path_abandon.size(), 1u);

  // A higher round replaces the address list instead of adding to it, so one address is left of
  // three; a lower round is discarded.
  Retransmits newer;
  newer.reach_out_round = 3;
  newer.reach_out = {SocketAddr{Ipv4Addr{{9, 9, 9, 9}}, 3}};
  merge_retransmits(a, std::move(newer));
  EXPECT_EQ(a.reach_out_round, 3u);
  EXPECT_EQ(a.reach_out.size(), 1u);
  Retransmits older;
  older.reach_out_round = 1;
  older.reach_out = {SocketAddr{Ipv4Addr{{1, 1, 1, 1}}, 4}};
  merge_retransmits(a, std::move(older));
  EXPECT_EQ(a.reach_out.size(), 1u);
}

}  // namespace spaces_test
}  // namespace quorel_proto
