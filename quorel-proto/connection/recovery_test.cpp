/*
 * Drives the loss recovery functions (ACK handling, loss detection, probe timeouts and their
 * arithmetic) against an in-memory host and checks the exact numbers they produce. A typical test
 * records packets with FakeHost::send, feeds an acknowledgment through ack() or fires the timer by
 * hand, then reads the results from the host's path state, timer table and statistics and from the
 * calls FakeController has logged. Time is passed in as an argument, so no test sleeps. Each test
 * builds its own host, since recovery changes the shared state behind it.
 */
#include "quorel-proto/connection/recovery.hpp"

#include <gtest/gtest.h>

#include <map>

namespace quorel_proto {
namespace recovery_test {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A base well away from the default Instant, so a time that was left unset cannot compare equal to
// one a test did set.
const Instant t0 = Instant{} + seconds(1000);

// Records what recovery told the congestion controller.
struct FakeController final : CongestionController {
  // on_congestion_event fills this by position. The two adjacent bools would swap silently if
  // their order changed here and not there.
  struct Event {
    Instant sent;
    bool persistent, ecn;
    std::uint64_t lost_bytes, largest;
  };
  // Numbers are kept in the order of the calls, and tests compare whole vectors, so both the set
  // and the order of the reports matter.
  std::vector<std::uint64_t> acked;
  std::vector<std::uint64_t> lost;
  std::vector<Event> congestion;
  int spurious = 0;
  std::vector<std::uint16_t> mtu_updates;
  int end_acks = 0;

  std::string debug() const override { return "fake"; }
  void on_ack(Instant, Instant, std::uint64_t, std::uint64_t pn, bool,
              const RttEstimator&) override {
    acked.push_back(pn);
  }
  void on_end_acks(Instant, std::uint64_t, bool, std::optional<std::uint64_t>) override {
    ++end_acks;
  }
  void on_congestion_event(Instant, Instant sent, bool persistent, bool ecn, std::uint64_t bytes,
                           std::uint64_t largest) override {
    congestion.push_back({sent, persistent, ecn, bytes, largest});
  }
  void on_packet_lost(std::uint16_t, std::uint64_t pn, Instant) override { lost.push_back(pn); }
  void on_spurious_congestion_event() override { ++spurious; }
  void on_mtu_update(std::uint16_t mtu) override { mtu_updates.push_back(mtu); }
  std::uint64_t window() const override { return 12000; }
  ControllerMetrics metrics() const override { return {12000, {}, {}, {}}; }
  // The copy takes the recorded calls with it, while FakePath::cc goes on pointing at the
  // controller it was taken from.
  std::unique_ptr<CongestionController> clone_box() const override {
    return std::make_unique<FakeController>(*this);
  }
  std::uint64_t initial_window() const override { return 12000; }
};

// One path as the host sees it: the recovery state under test in r, plus switches that script the
// host's answers and counters that record its callbacks.
struct FakePath {
  RecoveryPath r;
  // Not owned. The controller belongs to r.congestion, so this pointer dangles if a test replaces
  // that member.
  FakeController* cc = nullptr;
  bool validated = true;
  bool amplification_limited = false;
  // Packet number of the MTU probe in flight. Tests set it by hand after or before sending the
  // packet with that number; empty means no probe is out.
  std::optional<std::uint64_t> mtu_probe;
  // One-shot: the next mtu_black_hole_detected call returns true and clears it.
  bool black_hole_next = false;
  std::uint16_t mtu = 1200;
  int probe_lost = 0;
  std::vector<std::uint64_t> non_probe_lost;
};

// Implements the host interface that recovery calls back into. State that recovery reads or
// changes is real (RecoveryState, packet spaces, timers, statistics), while effects on streams,
// MTU discovery and the idle timer are just logged for the tests to inspect.
struct FakeHost final : RecoveryHost {
  // The fixed seed makes each run draw the same random values, including the packet number the
  // Data space skips.
  SeededRng rng{std::uint64_t{3}};
  RecoveryState st;
  // A std::map keeps references to its elements valid across insertions, so a FakePath& returned
  // by add_path survives adding further paths.
  std::map<std::uint32_t, FakePath> paths;
  std::array<std::optional<PacketSpace>, 3> spaces;
  StatsTable stats;
  TimerTable timer_table;
  std::vector<StreamMeta> stream_acked, stream_lost;
  std::vector<StreamId> resets_acked;
  std::vector<std::pair<SpaceId, PathId>> idle_resets;
  int black_holes = 0;

  // The starting point is a server with its handshake complete, which suits most Data space tests.
  // Those about the handshake or the client side change st before calling recovery.
  FakeHost() {
    st.phase = ConnPhase::Established;
    st.is_server = true;
    st.handshake_keys_discarded = true;
    st.data_keys_installed = true;
    st.highest_space = SpaceId::Data;
    for (SpaceId s : {SpaceId::Initial, SpaceId::Handshake, SpaceId::Data})
      spaces[static_cast<std::size_t>(s)].emplace(t0, s, rng);
    // Has to follow the loop above: add_path may reach into the Data space, which must exist by
    // then.
    add_path(0);
  }
  FakePath& add_path(std::uint32_t id) {
    FakePath& p = paths[id];
    auto cc = std::make_unique<FakeController>();
    // The raw pointer is taken before the move, after which the local cc is null.
    p.cc = cc.get();
    p.r.congestion = std::move(cc);
    // With no sample yet, a 100 ms estimate comes with a variation of half that, 50 ms. The probe
    // timeouts of 300 and 325 ms expected below build on this.
    p.r.rtt = RttEstimator::initial(milliseconds(100));
    // Path 0 has its number space as soon as the PacketSpace exists; other paths need one added in
    // Data before pns() can find it.
    if (id != 0) space(SpaceId::Data).add_path(PathId{id}, t0, rng);
    return p;
  }
  PacketSpace& space(SpaceId s) { return *spaces[static_cast<std::size_t>(s)]; }
  PacketNumberSpace& pns(SpaceId s, std::uint32_t p = 0) { return space(s).for_path(PathId{p}); }
  // Uses at(), so an unknown path throws instead of being created, as operator[] would do.
  FakePath& path(std::uint32_t p = 0) { return paths.at(p); }

  // Sends a packet the way the packet builder records it.
  void send(SpaceId s, std::uint32_t p, Instant at, bool ack_eliciting = true,
            std::uint16_t size = 1000, std::uint64_t generation = 0) {
    PacketNumberSpace& n = pns(s, p);
    // Takes the number directly rather than through next_tx_number, so nothing is skipped and
    // packets are numbered 0, 1, 2 and so on. The literal numbers in the tests depend on that.
    const std::uint64_t pn = n.next_packet_number++;
    SentPacket sp;
    sp.time_sent = at;
    sp.size = size;
    sp.ack_eliciting = ack_eliciting;
    sp.path_generation = generation;
    // Probe deadlines count from this time, so a packet that elicits no ACK must leave it alone.
    if (ack_eliciting) n.time_of_last_ack_eliciting_packet = at;
    std::optional<std::uint64_t> first;
    // Bytes are charged to the counters of the packet's own generation. If it differs from the
    // current one and a previous set exists, that set is used, so a late packet of the old
    // generation does not inflate the new one.
    InFlight* counters = &path(p).r.in_flight;
    if (generation != counters->generation && path(p).r.previous) counters = &*path(p).r.previous;
    PacketSpace::on_packet_sent(*counters, first, pn, std::move(sp), n);
  }

  RecoveryState& recovery_state() override { return st; }
  // Returns null for an unknown path, which is how recovery learns that a path is gone. The
  // callbacks built on path() would throw for the same ID.
  RecoveryPath* recovery_path(PathId p) override {
    auto it = paths.find(p.value);
    return it == paths.end() ? nullptr : &it->second.r;
  }
  // Visits paths in ascending ID order, as the map stores them.
  void for_each_path(FunctionRef<void(PathId, RecoveryPath&)> f) override {
    for (auto& [id, p] : paths) f(PathId{id}, p.r);
  }
  PacketSpace* packet_space(SpaceId s) override {
    auto& o = spaces[static_cast<std::size_t>(s)];
    return o ? &*o : nullptr;
  }
  PathStats& path_stats_entry(PathId p) override { return stats.path_stats_entry(p); }
  TimerTable& timers() override { return timer_table; }
  bool path_validated(PathId p) override { return path(p.value).validated; }
  bool amplification_limited(PathId p) override { return path(p.value).amplification_limited; }
  void reset_idle_timeout(Instant, SpaceId s, PathId p) override { idle_resets.emplace_back(s, p); }
  void path_ping_answered(Instant, PathId) override {}
  void stream_frame_acked(const StreamMeta& f) override { stream_acked.push_back(f); }
  void reset_acked(StreamId id) override { resets_acked.push_back(id); }
  void stream_frame_lost(const StreamMeta& f) override { stream_lost.push_back(f); }
  // An empty mtu_probe compares unequal to any number, so without a probe in flight this returns
  // false. A match ends the probe and raises the MTU to 1400, which current_mtu then reports.
  bool mtu_probe_acked(PathId p, SpaceId, std::uint64_t pn, std::uint16_t) override {
    FakePath& fp = path(p.value);
    if (fp.mtu_probe != pn) return false;
    fp.mtu_probe.reset();
    fp.mtu = 1400;
    return true;
  }
  bool mtu_is_probe(PathId p, std::uint64_t pn) override { return path(p.value).mtu_probe == pn; }
  void mtu_probe_lost(PathId p) override {
    path(p.value).mtu_probe.reset();
    ++path(p.value).probe_lost;
  }
  void mtu_non_probe_lost(PathId p, std::uint64_t pn, std::uint16_t) override {
    path(p.value).non_probe_lost.push_back(pn);
  }
  // Lowers mtu before returning true, so a current_mtu call made after detection gets the reduced
  // 1200.
  bool mtu_black_hole_detected(PathId p, Instant) override {
    FakePath& fp = path(p.value);
    if (!fp.black_hole_next) return false;
    fp.black_hole_next = false;
    fp.mtu = 1200;
    return true;
  }
  std::uint16_t current_mtu(PathId p) override { return path(p.value).mtu; }
  void on_mtu_lowered(PathId) override { ++black_holes; }
};

// Builds a set from half-open pairs: {0, 1} holds packet 0 alone and {4, 6} would hold 4 and 5.
ArrayRangeSet ranges(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> rs) {
  ArrayRangeSet s;
  for (auto [a, b] : rs) s.insert(a, b);
  return s;
}

// Wraps on_ack_received. The delay is the raw wire field, still to be scaled by the peer's
// exponent, and it comes after ecn, so a caller that sets it must pass std::nullopt for the counts
// first.
std::expected<void, TransportError> ack(FakeHost& h, Instant now, SpaceId s, std::uint32_t p,
                                        std::uint64_t largest, const ArrayRangeSet& r,
                                        std::optional<EcnCounts> ecn = std::nullopt,
                                        std::uint64_t delay = 0) {
  return on_ack_received(h, now, s, PathId{p}, AckInfo{largest, delay, r, ecn});
}

// ---- ACK validation ----

TEST(Saturating, ProductsStopAtTheLargestValue) {
  constexpr std::uint64_t kMax = UINT64_MAX;
  struct Case {
    std::uint64_t a, b, product;
  };
  // The cases sit on both sides of the limit. 2^32 x 2^31 is 2^63 and fits, while 2^32 x 2^32 is
  // 2^64, one past the largest value, and is capped. kMax is divisible by 3, so kMax / 3 times 3
  // gives kMax exactly, and one more in the factor overflows.
  for (const Case& c : std::initializer_list<Case>{
           {0, kMax, 0},
           {kMax, 0, 0},
           {3, 7, 21},
           {kMax, 1, kMax},
           {std::uint64_t{1} << 32, std::uint64_t{1} << 31, std::uint64_t{1} << 63},
           {std::uint64_t{1} << 32, std::uint64_t{1} << 32, kMax},
           {kMax / 3, 3, kMax - kMax % 3},
           {kMax / 3 + 1, 3, kMax},
       }) {
    // Checked in both orders, as an overflow test that divides by one operand could treat the two
    // differently, above all when one is zero.
    EXPECT_EQ(saturating_mul(c.a, c.b), c.product) << c.a << " x " << c.b;
    EXPECT_EQ(saturating_mul(c.b, c.a), c.product) << c.b << " x " << c.a;
  }

  const Duration max = Duration::max();
  const std::int64_t top = max.count();
  struct DurationCase {
    Duration a;
    std::uint64_t k;
    Duration product;
  };
  // A negative duration gives zero, not a negative product. top - top % 4 is the largest multiple
  // of 4 that fits, so one more tick in the factor has to saturate.
  for (const DurationCase& c : std::initializer_list<DurationCase>{
           {Duration(5), 0, Duration(0)},
           {Duration(-5), 3, Duration(0)},
           {Duration(5), 3, Duration(15)},
           {Duration(top / 4), 4, Duration(top - top % 4)},
           {Duration(top / 4 + 1), 4, max},
           {Duration(1), static_cast<std::uint64_t>(top), max},
           {Duration(1), static_cast<std::uint64_t>(top) + 1, max},
           {Duration(2), UINT64_MAX, max},
           {max, 1, max},
       }) {
    EXPECT_EQ(saturating_mul(c.a, c.k), c.product) << c.a.count() << " x " << c.k;
  }
}

TEST(AckReceived, RefusesUnsentAndSkippedNumbers) {
  FakeHost h;
  for (int i = 0; i < 5; ++i) h.send(SpaceId::Handshake, 0, t0);
  // Five sends use numbers 0 to 4, so a largest of 5 names a packet that was never sent.
  auto r = ack(h, t0, SpaceId::Handshake, 0, 5, ranges({{0, 6}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, TransportErrorCode::PROTOCOL_VIOLATION);
  EXPECT_EQ(r.error().reason, "unsent packet acked");
  EXPECT_TRUE(ack(h, t0, SpaceId::Handshake, 0, 4, ranges({{4, 5}})));

  // The Data space skips a number below 64; acknowledging it is refused.
  FakeHost d;
  PacketNumberSpace& n = d.pns(SpaceId::Data);
  // Goes through next_tx_number because the skip happens there; send() would never leave a gap. 70
  // draws are enough to pass the skipped number.
  for (int i = 0; i < 70; ++i) {
    SentPacket sp;
    sp.time_sent = t0;
    sp.size = 100;
    sp.ack_eliciting = true;
    std::optional<std::uint64_t> first;
    const std::uint64_t pn = n.next_tx_number(d.rng);
    PacketSpace::on_packet_sent(d.path().r.in_flight, first, pn, std::move(sp), n);
  }
  const std::uint64_t skipped = *n.prev_skipped_packet_number();
  // The largest number here was really sent, so the refusal must come from the skipped number
  // inside the range and not from the check on the largest.
  auto bad = ack(d, t0, SpaceId::Data, 0, skipped + 1, ranges({{0, skipped + 2}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().reason, "unsent packet acked");
  EXPECT_EQ(d.path().cc->acked.size(), 0u) << "nothing is retired before the check";
}

// Neither path 4 nor path 5 exists in the host. What separates them is the abandoned set: a late
// ACK for an abandoned path is legitimate and succeeds without effect, whereas an ID never used is
// a peer error.
TEST(AckReceived, PathAckOnAbandonedPathIsIgnoredOnUnknownPathRefused) {
  FakeHost h;
  h.st.abandoned.insert(4);
  EXPECT_TRUE(ack(h, t0, SpaceId::Data, 4, 0, ranges({{0, 1}})));
  auto r = ack(h, t0, SpaceId::Data, 5, 0, ranges({{0, 1}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, "received PATH_ACK with path ID never used");
}

TEST(AckReceived, RepeatedAckTakesNoSampleAndLeavesTheTimer) {
  FakeHost h;
  h.send(SpaceId::Data, 0, t0);
  h.send(SpaceId::Data, 0, t0);
  ASSERT_TRUE(ack(h, t0 + milliseconds(50), SpaceId::Data, 0, 0, ranges({{0, 1}})));
  // A copy by value, so the later comparison sets the old estimate against the live one.
  const auto sampled = h.path().r.rtt;
  const auto timer = h.timer_table.get(Timer::path(PathId::ZERO, PathTimer::LossDetection));
  // Had this repeat been sampled, latest would become 90 ms. Packet 1 is still outstanding, so
  // there is an armed timer that a needless recalculation could move.
  ASSERT_TRUE(ack(h, t0 + milliseconds(90), SpaceId::Data, 0, 0, ranges({{0, 1}})));
  EXPECT_EQ(h.path().r.rtt.latest, sampled.latest);
  EXPECT_EQ(h.timer_table.get(Timer::path(PathId::ZERO, PathTimer::LossDetection)), timer);
  EXPECT_EQ(h.path().cc->end_acks, 1);
}

TEST(AckReceived, SamplesOnlyWhenAnAckElicitingPacketIsNewlyAcked) {
  FakeHost h;
  h.send(SpaceId::Data, 0, t0, false, 0);
  ASSERT_TRUE(ack(h, t0 + milliseconds(40), SpaceId::Data, 0, 0, ranges({{0, 1}})));
  EXPECT_FALSE(h.path().r.rtt.smoothed.has_value());
  // Sent at 40 ms and acknowledged at 70 ms, which gives the 30 ms sample checked below.
  h.send(SpaceId::Data, 0, t0 + milliseconds(40));
  ASSERT_TRUE(ack(h, t0 + milliseconds(70), SpaceId::Data, 0, 1, ranges({{1, 2}})));
  EXPECT_EQ(h.path().r.rtt.smoothed, milliseconds(30));
  // Stores the next number to be sent when the first sample arrived. Packets from 2 on count as
  // sent after it, which the persistent congestion check relies on.
  EXPECT_EQ(h.path().r.first_packet_after_rtt_sample, (std::pair{SpaceId::Data, std::uint64_t{2}}));
  EXPECT_EQ(h.path().cc->acked, (std::vector<std::uint64_t>{1}));
}

// An ACK whose largest number has no record left (evicted with the bound on non-ack-eliciting
// packets) retires what it covers but takes no sample: the send time it has is an older
// largest's, and the seconds since would count as round trip.
TEST(AckReceived, ALargestWithoutARecordTakesNoSample) {
  FakeHost h;
  h.send(SpaceId::Data, 0, t0);
  ASSERT_TRUE(ack(h, t0 + milliseconds(50), SpaceId::Data, 0, 0, ranges({{0, 1}})));
  h.send(SpaceId::Data, 0, t0 + seconds(3));  // 1
  // Uses numbers 2 to 1003, enough to push out the record of number 2, as the assertion after it
  // confirms.
  for (int i = 0; i < 1002; ++i) h.send(SpaceId::Data, 0, t0 + seconds(3), false, 50);
  ASSERT_EQ(h.pns(SpaceId::Data).sent_packets.get(2), nullptr) << "2 was evicted";
  ASSERT_TRUE(ack(h, t0 + seconds(3) + milliseconds(50), SpaceId::Data, 0, 2, ranges({{1, 3}})));
  // Measured from packet 0, the last largest with a known send time, the sample would have been
  // 3.05 s.
  EXPECT_EQ(h.path().r.rtt.latest, milliseconds(50));
  EXPECT_EQ(h.path().r.rtt.smoothed, milliseconds(50));
  EXPECT_EQ(h.pns(SpaceId::Data).largest_acked_packet, 2u);
  EXPECT_EQ(h.path().cc->acked, (std::vector<std::uint64_t>{0, 1}));
}

TEST(AckReceived, AckDelayCountsOnlyInDataAndIsCapped) {
  struct Case {
    SpaceId space;
    std::uint64_t delay_field;
    std::uint64_t exponent;
    Duration expected_adjusted;
  };
  // First sample 100 ms; the second one (200 ms) is adjusted by the delay in force.
  const Case cases[] = {
      {SpaceId::Handshake, 10'000, 3, milliseconds(200)},  // ignored outside Data
      {SpaceId::Data, 2'000, 3, milliseconds(184)},        // 16 ms
      {SpaceId::Data, 1'000'000, 3, milliseconds(175)},    // capped at max_ack_delay 25 ms
      {SpaceId::Data, (1ull << 62) - 1, 20,
       milliseconds(175)},                         // huge peer values: capped, no overflow
      {SpaceId::Data, 5, 200, milliseconds(175)},  // an exponent no valid peer sends
  };
  for (const Case& c : cases) {
    FakeHost h;
    h.st.peer_ack_delay_exponent = c.exponent;
    h.send(c.space, 0, t0);
    h.send(c.space, 0, t0 + milliseconds(100));
    ASSERT_TRUE(ack(h, t0 + milliseconds(100), c.space, 0, 0, ranges({{0, 1}}), std::nullopt,
                    c.delay_field));
    ASSERT_TRUE(ack(h, t0 + milliseconds(300), c.space, 0, 1, ranges({{1, 2}}), std::nullopt,
                    c.delay_field));
    // The first sample is taken unadjusted as 100 ms, then smoothing weighs the old value 7/8 and
    // the new one 1/8. With the field at 2,000 and exponent 3 the delay is 2,000 x 8 = 16,000 µs,
    // so the second sample counts as 184 ms and the result is (700 + 184) / 8 = 110.5 ms.
    const Duration expected = (milliseconds(100) * 7 + c.expected_adjusted) / 8;
    EXPECT_EQ(h.path().r.rtt.smoothed, expected)
        << static_cast<int>(c.space) << " " << c.delay_field;
  }
}

TEST(AckReceived, OlderGenerationPacketDoesNotTouchTheNewGeneration) {
  FakeHost h;
  h.send(SpaceId::Data, 0, t0, true, 500, 0);
  // The copy has to come before the reset below, because the 500 bytes of packet 0 are recorded in
  // in_flight alone until then.
  h.path().r.previous = h.path().r.in_flight;
  h.path().r.in_flight = InFlight{1, 0, 0};
  h.send(SpaceId::Data, 0, t0, true, 700, 1);
  ASSERT_TRUE(ack(h, t0 + milliseconds(10), SpaceId::Data, 0, 0, ranges({{0, 1}})));
  EXPECT_EQ(h.path().r.in_flight.bytes, 700u);
  // An ACK for the old generation must not grow a window that belongs to the new one.
  EXPECT_TRUE(h.path().cc->acked.empty());
}

TEST(AckReceived, PrunesOwnAcksRetiresStreamsAndRaisesTheMtu) {
  FakeHost h;
  h.pns(SpaceId::Data).pending_acks.ranges.insert(0, 20);
  h.send(SpaceId::Data, 0, t0);
  SentPacket* p = h.pns(SpaceId::Data).sent_packets.get(0);
  // Packet 0 carried an ACK for numbers up to 9. Once it is acknowledged the peer is known to have
  // those, so 0 to 9 leave the pending ranges and 10 to 19 stay. The edits through p are all made
  // before the next send, which changes the container p points into.
  p->largest_acked = {{PathId::ZERO, 9}};
  p->stream_frames = {StreamMeta{StreamId{0}, 0, 100, false}};
  p->retransmits = std::make_unique<Retransmits>();
  p->retransmits->reset_stream = {{StreamId{4}, 1}};
  h.send(SpaceId::Data, 0, t0, true, 1400);
  h.path().mtu_probe = 1;
  ASSERT_TRUE(ack(h, t0 + milliseconds(10), SpaceId::Data, 0, 1, ranges({{0, 2}})));
  EXPECT_EQ(h.pns(SpaceId::Data).pending_acks.ranges, ranges({{10, 20}}));
  EXPECT_EQ(h.stream_acked.size(), 1u);
  EXPECT_EQ(h.resets_acked, (std::vector<StreamId>{StreamId{4}}));
  EXPECT_EQ(h.path().cc->mtu_updates, (std::vector<std::uint16_t>{1400}));
  EXPECT_EQ(h.path().r.in_flight.bytes, 0u);
  // One ACK resets the idle timer once, though it covers two packets.
  EXPECT_EQ(h.idle_resets.size(), 1u);
}

TEST(AckReceived, AckFrequencyInFlightBecomesTheDelayInForce) {
  FakeHost h;
  h.send(SpaceId::Data, 0, t0);
  // Packet 0 is marked as carrying a request for a 60 ms delay. The probe timeout uses the larger
  // value while the request is in flight, since the peer may already be applying it; the ACK then
  // makes it permanent.
  h.st.ack_frequency.in_flight = AckFrequencyInFlight{0, PathId::ZERO, milliseconds(60)};
  EXPECT_EQ(h.st.pto_max_ack_delay(), milliseconds(60));
  ASSERT_TRUE(ack(h, t0 + milliseconds(10), SpaceId::Data, 0, 0, ranges({{0, 1}})));
  EXPECT_FALSE(h.st.ack_frequency.in_flight);
  EXPECT_EQ(h.st.ack_frequency.peer_max_ack_delay, milliseconds(60));
}

// ---- ECN ----

TEST(AckEcn, ValidationFailuresSwitchMarkingOff) {
  struct Case {
    const char* name;
    EcnCounts before, reported;
    bool marking_after;
  };
  // Each report covers two newly acknowledged packets. In "bleaching" just one mark comes back; in
  // "corruption" the sum is 2, but one of them sits in the middle count. The regression cases let
  // one count fall while another rises, so checking the total alone would miss them.
  const Case cases[] = {
      {"ok", {0, 0, 0}, {2, 0, 0}, true},
      {"ect0 regression", {5, 0, 0}, {4, 0, 2}, false},
      {"ce regression", {0, 0, 5}, {2, 0, 4}, false},
      {"bleaching", {0, 0, 0}, {1, 0, 0}, false},
      {"corruption", {0, 0, 0}, {1, 1, 0}, false},
      {"huge counts do not wrap", {0, 0, 0}, {UINT64_MAX, 0, UINT64_MAX}, true},
  };
  for (const Case& c : cases) {
    FakeHost h;
    h.pns(SpaceId::Data).ecn_feedback = c.before;
    h.send(SpaceId::Data, 0, t0);
    h.send(SpaceId::Data, 0, t0);
    // A failed ECN validation is not a connection error: the ACK still succeeds and its packets
    // are still retired.
    ASSERT_TRUE(ack(h, t0 + milliseconds(10), SpaceId::Data, 0, 1, ranges({{0, 2}}), c.reported));
    EXPECT_EQ(h.path().r.ecn_marking, c.marking_after) << c.name;
    // A report that passes becomes the baseline for the next one; a failure resets the baseline to
    // zero.
    EXPECT_EQ(h.pns(SpaceId::Data).ecn_feedback, c.marking_after ? c.reported : EcnCounts{})
        << c.name;
  }
}

TEST(AckEcn, CeGrowthIsOneCongestionEventPerAck) {
  FakeHost h;
  for (int i = 0; i < 3; ++i) h.send(SpaceId::Data, 0, t0);
  // All three packets come back marked CE and none as ECT(0). That passes validation, as CE
  // replaces the original mark, and the growth by 3 makes a single event with zero lost bytes.
  ASSERT_TRUE(
      ack(h, t0 + milliseconds(10), SpaceId::Data, 0, 2, ranges({{0, 3}}), EcnCounts{0, 0, 3}));
  ASSERT_EQ(h.path().cc->congestion.size(), 1u);
  EXPECT_TRUE(h.path().cc->congestion[0].ecn);
  EXPECT_EQ(h.path().cc->congestion[0].lost_bytes, 0u);
  EXPECT_EQ(h.stats.find(PathId::ZERO)->congestion_events, 1u);
  EXPECT_TRUE(h.path().r.ecn_marking);
}

TEST(AckEcn, AckWithoutCountsDisablesOnlyWhenItAcksSomethingNew) {
  FakeHost h;
  h.send(SpaceId::Data, 0, t0);
  ASSERT_TRUE(ack(h, t0, SpaceId::Data, 0, 0, ranges({{0, 1}}), EcnCounts{1, 0, 0}));
  // Repeats the previous ACK without counts. It retires nothing, so the missing counts prove
  // nothing about the path. The next one retires packet 1 and does switch marking off.
  ASSERT_TRUE(ack(h, t0, SpaceId::Data, 0, 0, ranges({{0, 1}})));
  EXPECT_TRUE(h.path().r.ecn_marking);
  h.send(SpaceId::Data, 0, t0);
  ASSERT_TRUE(ack(h, t0, SpaceId::Data, 0, 1, ranges({{1, 2}})));
  EXPECT_FALSE(h.path().r.ecn_marking);
}

// ---- loss detection ----

TEST(LossDetection, PacketAndTimeThresholds) {
  FakeHost h;
  h.path().r.rtt.update(Duration::zero(), milliseconds(100));
  for (int i = 0; i <= 10; ++i) h.send(SpaceId::Data, 0, t0 + milliseconds(i));
  // Acknowledge only 10, 20 ms after the last send: 7 is lost by count, 8 and 9 are not.
  ASSERT_TRUE(ack(h, t0 + milliseconds(30), SpaceId::Data, 0, 10, ranges({{10, 11}})));
  // A packet is lost by count once it trails the largest acknowledged number by three or more: 10
  // - 3 = 7. None is lost by time yet, as packet 0 is 30 ms old and the limit is 101.25 ms.
  EXPECT_EQ(h.path().cc->lost, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  // loss_time: the first remaining packet's send time + 9/8 x the conservative RTT (the sample
  // of 20 ms brought the smoothed RTT to 90 ms).
  EXPECT_EQ(h.pns(SpaceId::Data).loss_time,
            t0 + milliseconds(8) + milliseconds(101) + std::chrono::microseconds(250));
  EXPECT_EQ(h.timer_table.get(Timer::path(PathId::ZERO, PathTimer::LossDetection)),
            h.pns(SpaceId::Data).loss_time);
  // Eight losses found in one pass make one congestion event, carrying their total of 8 x 1000
  // bytes and the highest lost number.
  ASSERT_EQ(h.path().cc->congestion.size(), 1u);
  EXPECT_EQ(h.path().cc->congestion[0].largest, 7u);
  EXPECT_EQ(h.path().cc->congestion[0].lost_bytes, 8000u);
  EXPECT_EQ(h.stats.find(PathId::ZERO)->lost_packets, 8u);

  // The loss time is inclusive: at exactly that instant 8 is lost.
  on_loss_detection_timeout(h, *h.pns(SpaceId::Data).loss_time, PathId::ZERO);
  // Packet 9 went out 1 ms after 8 and so is not due yet, which leaves 8 as the last loss.
  EXPECT_EQ(h.path().cc->lost.back(), 8u);
}

TEST(LossDetection, TinyRttStillWaitsOneMillisecond) {
  FakeHost h;
  h.path().r.rtt = RttEstimator::initial(std::chrono::microseconds(10));
  h.path().r.rtt.update(Duration::zero(), std::chrono::microseconds(10));
  h.send(SpaceId::Data, 0, t0);
  h.send(SpaceId::Data, 0, t0);
  // The sample is 500 µs, and 9/8 of it is about 563 µs. That is below the 1 ms floor, so the
  // floor decides. Packet 0 trails the largest by one and is not lost by count.
  ASSERT_TRUE(ack(h, t0 + std::chrono::microseconds(500), SpaceId::Data, 0, 1, ranges({{1, 2}})));
  EXPECT_EQ(h.pns(SpaceId::Data).loss_time, t0 + milliseconds(1));
}

TEST(LossDetection, LostFramesAreRequeued) {
  FakeHost h;
  h.send(SpaceId::Data, 0, t0);
  SentPacket* p = h.pns(SpaceId::Data).sent_packets.get(0);
  p->retransmits = std::make_unique<Retransmits>();
  p->retransmits->max_data = true;
  p->stream_frames = {StreamMeta{StreamId{8}, 0, 10, true}};
  p->observed_addr = true;
  for (int i = 0; i < 3; ++i) h.send(SpaceId::Data, 0, t0);
  ASSERT_TRUE(ack(h, t0 + milliseconds(1), SpaceId::Data, 0, 3, ranges({{3, 4}})));
  // Lost content takes three routes: control frames merge into the space's pending set, stream
  // frames go back through the host, and the observed address is flagged on its path.
  EXPECT_TRUE(h.space(SpaceId::Data).pending.max_data);
  EXPECT_EQ(h.stream_lost.size(), 1u);
  EXPECT_TRUE(h.path().r.observed_addr_due);
  // The number stays on record after the loss, so a late ACK can still reveal that the loss was
  // spurious.
  EXPECT_EQ(h.pns(SpaceId::Data).lost_packets.count(0), 1u);
}

TEST(LossDetection, LostMtuProbeIsNoCongestionEvent) {
  FakeHost h;
  h.send(SpaceId::Data, 0, t0, true, 1400);
  // Losing an oversized probe says something about the packet size the path carries, not about
  // congestion, so it is counted apart and the window is left alone.
  h.path().mtu_probe = 0;
  for (int i = 0; i < 3; ++i) h.send(SpaceId::Data, 0, t0);
  ASSERT_TRUE(ack(h, t0 + milliseconds(1), SpaceId::Data, 0, 3, ranges({{3, 4}})));
  EXPECT_TRUE(h.path().cc->congestion.empty());
  EXPECT_EQ(h.path().probe_lost, 1);
  EXPECT_EQ(h.stats.find(PathId::ZERO)->lost_plpmtud_probes, 1u);
  EXPECT_EQ(h.stats.find(PathId::ZERO)->lost_packets, 0u);
  // The probe's 1400 bytes leave the count too. Packet 3 was acknowledged, so packets 1 and 2
  // remain.
  EXPECT_EQ(h.path().r.in_flight.bytes, 2000u);
}

TEST(LossDetection, PreviousGenerationLossesCauseNoCongestionEvent) {
  FakeHost h;
  h.send(SpaceId::Data, 0, t0, true, 1000, 0);
  h.path().r.previous = h.path().r.in_flight;
  h.path().r.in_flight = InFlight{1, 0, 0};
  for (int i = 0; i < 3; ++i) h.send(SpaceId::Data, 0, t0, true, 1000, 1);
  ASSERT_TRUE(ack(h, t0 + milliseconds(1), SpaceId::Data, 0, 3, ranges({{3, 4}})));
  EXPECT_EQ(h.path().r.previous->bytes, 0u);
  // The controller still hears of the single lost packet; what is held back is the congestion
  // event, as the loss belongs to conditions before the path changed.
  EXPECT_EQ(h.path().cc->lost, (std::vector<std::uint64_t>{0}));
  EXPECT_TRUE(h.path().cc->congestion.empty());
}

TEST(LossDetection, BlackHoleLowersTheMtu) {
  FakeHost h;
  h.path().mtu = 1400;
  h.path().black_hole_next = true;
  for (int i = 0; i < 4; ++i) h.send(SpaceId::Data, 0, t0);
  ASSERT_TRUE(ack(h, t0 + milliseconds(1), SpaceId::Data, 0, 3, ranges({{3, 4}})));
  EXPECT_EQ(h.black_holes, 1);
  // The value comes from current_mtu after detection has lowered it, so the controller gets 1200
  // and not the earlier 1400.
  EXPECT_EQ(h.path().cc->mtu_updates, (std::vector<std::uint16_t>{1200}));
  EXPECT_EQ(h.stats.find(PathId::ZERO)->black_holes_detected, 1u);
}

TEST(LossDetection, SpuriousLossIsCountedOnceWhenAllLostPacketsAreAcked) {
  FakeHost h;
  for (int i = 0; i < 5; ++i) h.send(SpaceId::Data, 0, t0);
  ASSERT_TRUE(ack(h, t0 + milliseconds(1), SpaceId::Data, 0, 4, ranges({{4, 5}})));
  ASSERT_EQ(h.pns(SpaceId::Data).lost_packets.size(), 2u);  // 0 and 1
  // Packet 0 arrives late, but 1 is still missing, so the loss was not wholly spurious. The next
  // ACK adds 1, empties the set and counts one event. The largest stays 4 throughout: late ranges
  // count even without a new largest.
  ASSERT_TRUE(ack(h, t0 + milliseconds(2), SpaceId::Data, 0, 4, ranges({{0, 1}, {4, 5}})));
  EXPECT_EQ(h.path().cc->spurious, 0);
  ASSERT_TRUE(ack(h, t0 + milliseconds(3), SpaceId::Data, 0, 4, ranges({{0, 2}, {4, 5}})));
  EXPECT_EQ(h.path().cc->spurious, 1);
  EXPECT_EQ(h.stats.find(PathId::ZERO)->spurious_congestion_events, 1u);
}

struct PersistentCase {
  const char* name;
  // True runs the pass from an ACK; false calls detect_lost_packets directly with its last
  // argument false, the way a timer pass does.
  bool due_to_ack;
  bool sampled_before;  // the first RTT sample came before the lost packets
  bool gap;             // a record between the two lost packets is gone
  Duration spread;      // send-time distance of the two lost packets
  bool expected;
};

TEST(LossDetection, PersistentCongestion) {
  // Congestion period: (100 ms + 4 x 50 ms + 25 ms) x 3 = 975 ms.
  const PersistentCase cases[] = {
      {"declared", true, true, false, milliseconds(1000), true},
      {"not long enough", true, true, false, milliseconds(900), false},
      {"gap between", true, true, true, milliseconds(1000), false},
      {"before first sample", true, false, false, milliseconds(1000), false},
      {"timer pass", false, true, false, milliseconds(1000), false},
  };
  for (const auto& c : cases) {
    FakeHost h;
    h.path().r.rtt = RttEstimator::initial(milliseconds(100));
    h.path().r.rtt.smoothed = milliseconds(100);
    h.path().r.rtt.latest = milliseconds(100);
    h.path().r.rtt.var = milliseconds(50);
    // Places the first sample ahead of the Data packets sent below. Left unset, even a 1000 ms
    // span does not count as persistent congestion.
    if (c.sampled_before) h.path().r.first_packet_after_rtt_sample = {SpaceId::Handshake, 0};
    h.send(SpaceId::Data, 0, t0);
    h.send(SpaceId::Data, 0, t0 + c.spread / 2);
    h.send(SpaceId::Data, 0, t0 + c.spread);
    if (c.gap) {
      // Removes packet 1, so the losses of 0 and 2 are no longer consecutive. The packet in
      // between may have been acknowledged, which would break the congestion period.
      ASSERT_TRUE(h.pns(SpaceId::Data).take(1));
    }
    // Packets 3 and 4 are padding: with 5 acknowledged, the count threshold makes 2 the highest
    // lost number.
    h.send(SpaceId::Data, 0, t0 + c.spread);
    h.send(SpaceId::Data, 0, t0 + c.spread);
    // The acknowledged packet elicits nothing, so no RTT sample moves the congestion period.
    h.send(SpaceId::Data, 0, t0 + c.spread, false, 0);
    const Instant now = t0 + c.spread + milliseconds(10);
    if (c.due_to_ack) {
      ASSERT_TRUE(ack(h, now, SpaceId::Data, 0, 5, ranges({{5, 6}})));
    } else {
      // No ACK is processed in this branch, so the largest number that the count threshold
      // compares against is set by hand.
      h.pns(SpaceId::Data).largest_acked_packet = 5;
      detect_lost_packets(h, now, SpaceId::Data, PathId::ZERO, false);
    }
    ASSERT_FALSE(h.path().cc->congestion.empty()) << c.name;
    EXPECT_EQ(h.path().cc->congestion.back().persistent, c.expected) << c.name;
  }
}

TEST(LossDetection, DrainedPathDeclaresItsPacketsLost) {
  FakeHost h;
  h.add_path(1);
  h.send(SpaceId::Data, 1, t0, true, 1400);
  h.path(1).mtu_probe = 0;
  declare_drained_path_lost(h, t0 + seconds(1), PathId{1});
  EXPECT_EQ(h.path(1).probe_lost, 0) << "a probe alone is not declared lost";
  // Not even an empty statistics entry may appear when nothing was declared lost.
  EXPECT_EQ(h.stats.find(PathId{1}), nullptr);

  // With an ordinary packet outstanding the path is now settled, and the old probe goes with it.
  // Packets 1 and 2 count as lost, the second adding no bytes, while the probe's 1400 bytes stay
  // out of lost_bytes.
  h.send(SpaceId::Data, 1, t0, true, 900);
  h.send(SpaceId::Data, 1, t0, false, 0);
  declare_drained_path_lost(h, t0 + seconds(1), PathId{1});
  EXPECT_EQ(h.path(1).cc->lost, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(h.path(1).probe_lost, 1);
  EXPECT_EQ(h.stats.find(PathId{1})->lost_packets, 2u);
  EXPECT_EQ(h.stats.find(PathId{1})->lost_bytes, 900u);
  EXPECT_TRUE(h.pns(SpaceId::Data, 1).sent_packets.empty());
  EXPECT_EQ(h.path(1).r.in_flight.bytes, 0u);
}

// ---- probe timeouts ----

TEST(ProbeTimeout, BackoffGrowsByAtMostOneStep) {
  const Duration d0 = milliseconds(100);
  // The delay doubles until a doubling would add more than the 1 s step: 1600 ms is 800 more than
  // 800, but 3200 would be 1600 more than 1600, so the next value is 2600 and each one after adds
  // 1 s.
  const Duration expected[] = {milliseconds(100), milliseconds(200),  milliseconds(400),
                               milliseconds(800), milliseconds(1600), milliseconds(2600),
                               milliseconds(3600)};
  for (std::uint32_t n = 0; n < 7; ++n) EXPECT_EQ(pto_backoff(d0, seconds(1), n), expected[n]) << n;
  // Beyond 16 doublings the cap holds and nothing loops for billions of expiries.
  EXPECT_EQ(pto_backoff(milliseconds(1), seconds(1), UINT32_MAX), milliseconds(1) * 65536);
}

TEST(ProbeTimeout, StepFollowsRttAndIdleTimeout) {
  RecoveryState st;
  RecoveryPath p;
  p.rtt = RttEstimator::initial(milliseconds(100));
  EXPECT_EQ(pto_backoff_step(st, p), seconds(2));
  // An idle timeout of 25 s leaves little room for probes, so the step shrinks to 1 s; at 26 s on
  // the path it is back to 2 s.
  st.idle_timeout = seconds(25);
  EXPECT_EQ(pto_backoff_step(st, p), seconds(1));
  p.idle_timeout = seconds(26);
  EXPECT_EQ(pto_backoff_step(st, p), seconds(2));
  p.rtt = RttEstimator::initial(seconds(2));
  // For a slow path the step is 1.5 times the RTT, here 1.5 x 2 s. At 1333 ms that rule would give
  // just under 2 s, so the default holds.
  EXPECT_EQ(pto_backoff_step(st, p), seconds(3));
  p.rtt = RttEstimator::initial(milliseconds(1333));
  EXPECT_EQ(pto_backoff_step(st, p), seconds(2)) << "strictly greater than 1.333 s";
}

TEST(ProbeTimeout, PtoValues) {
  RecoveryState st;
  RttEstimator r = RttEstimator::initial(milliseconds(100));
  // With no variation the 1 ms granularity takes the place of four times the variation: 100 + 1 =
  // 101 ms. Data adds the peer's 25 ms ACK delay, which the Initial space leaves out.
  r.var = Duration::zero();
  EXPECT_EQ(path_pto(st, r, SpaceId::Initial), milliseconds(101));
  EXPECT_EQ(path_pto(st, r, SpaceId::Data), milliseconds(126));
  EXPECT_EQ(pto_with_backoff(r, 0), milliseconds(101));
  EXPECT_EQ(pto_with_backoff(r, 2), milliseconds(404));
  // Doubling 101 ms twice gives 404 ms; after 40 expiries the 2 s cap applies.
  EXPECT_EQ(pto_with_backoff(r, 40), seconds(2));

  FakeHost h;
  // Without any path the configured initial RTT stands in: 200 + 4 x 100 = 600 ms.
  h.paths.clear();
  h.st.config.initial_rtt = milliseconds(200);
  EXPECT_EQ(pto(h, SpaceId::Handshake), milliseconds(600));
  h.add_path(0);
  h.add_path(1).r.rtt = RttEstimator::initial(milliseconds(300));
  // The slowest path decides: path 1 needs 300 + 4 x 150 + 25 = 925 ms, against 325 ms for path 0.
  EXPECT_EQ(pto(h, SpaceId::Data), milliseconds(300 + 600 + 25));
}

TEST(ProbeTimeout, TimeoutAsksForProbesAndBacksOff) {
  FakeHost h;
  h.send(SpaceId::Data, 0, t0);
  set_loss_detection_timer(h, t0, PathId::ZERO);
  const Duration d0 = milliseconds(100 + 200 + 25);
  auto deadline = h.timer_table.get(Timer::path(PathId::ZERO, PathTimer::LossDetection));
  ASSERT_EQ(deadline, t0 + d0);
  on_loss_detection_timeout(h, *deadline, PathId::ZERO);
  EXPECT_EQ(h.pns(SpaceId::Data).loss_probes, 2u);
  EXPECT_EQ(h.path().r.pto_count, 1u);
  // The second deadline counts from the last ack-eliciting send, not from the expiry: 650 ms after
  // t0, where counting from the expiry would give 975 ms.
  EXPECT_EQ(h.timer_table.get(Timer::path(PathId::ZERO, PathTimer::LossDetection)), t0 + 2 * d0);
}

TEST(ProbeTimeout, DataSpaceWaitsForTheHandshakeAndAmplificationLimitBlocks) {
  FakeHost h;
  h.st.phase = ConnPhase::Handshake;
  h.st.handshake_keys_discarded = false;
  h.send(SpaceId::Data, 0, t0);
  // A Data packet is in flight, yet it gets no probe deadline until the handshake completes. The
  // Handshake packet sent next is not held back that way.
  EXPECT_FALSE(next_probe_deadline(h, t0, PathId::ZERO));
  h.send(SpaceId::Handshake, 0, t0);
  auto d = next_probe_deadline(h, t0, PathId::ZERO);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->second, SpaceId::Handshake);
  // An unvalidated path at its amplification limit could not send a probe, so arming a timer for
  // one would be pointless.
  h.path().validated = false;
  h.path().amplification_limited = true;
  EXPECT_FALSE(next_probe_deadline(h, t0, PathId::ZERO));
}

TEST(ProbeTimeout, ClientAntiDeadlockProbeWithNothingInFlight) {
  FakeHost h;
  h.st.is_server = false;
  h.st.phase = ConnPhase::Handshake;
  h.st.handshake_keys_discarded = false;
  h.st.data_keys_installed = false;
  h.st.highest_space = SpaceId::Handshake;
  auto d = next_probe_deadline(h, t0, PathId::ZERO);
  ASSERT_TRUE(d);
  // With nothing sent there is no send time to count from, so the deadline runs from now: 100 +
  // 200 ms, with no ACK delay in the Handshake space. Without this probe, a server stuck at its
  // amplification limit and a silent client would wait for each other.
  EXPECT_EQ(d->first, t0 + milliseconds(300));
  EXPECT_EQ(d->second, SpaceId::Handshake);
  set_loss_detection_timer(h, t0, PathId::ZERO);
  on_loss_detection_timeout(h, t0 + milliseconds(300), PathId::ZERO);
  EXPECT_EQ(h.pns(SpaceId::Handshake).loss_probes, 1u) << "one probe with nothing in flight";
  // Once the server acknowledged a Handshake packet it has validated us: no more anti-deadlock.
  h.send(SpaceId::Handshake, 0, t0);
  ASSERT_TRUE(ack(h, t0 + milliseconds(301), SpaceId::Handshake, 0, 0, ranges({{0, 1}})));
  EXPECT_EQ(h.path().r.pto_count, 0u);
  EXPECT_FALSE(next_probe_deadline(h, t0, PathId::ZERO));
}

TEST(LossDetectionTimer, ClosedConnectionAndAbandonedPath) {
  FakeHost h;
  const Timer t = Timer::path(PathId::ZERO, PathTimer::LossDetection);
  h.timer_table.set(t, t0 + seconds(9));
  h.st.phase = ConnPhase::Closed;
  set_loss_detection_timer(h, t0, PathId::ZERO);
  EXPECT_EQ(h.timer_table.get(t), t0 + seconds(9)) << "left untouched once closed";

  h.st.phase = ConnPhase::Established;
  h.st.abandoned.insert(0);
  // Gives the path something in flight that would arm a probe timeout if it were not abandoned.
  // Probing stops there, but a pending loss time is still honored, so packets already sent can be
  // declared lost.
  h.send(SpaceId::Data, 0, t0);
  set_loss_detection_timer(h, t0, PathId::ZERO);
  EXPECT_FALSE(h.timer_table.get(t)) << "abandoned without a loss time: stopped";
  h.pns(SpaceId::Data).loss_time = t0 + milliseconds(5);
  set_loss_detection_timer(h, t0, PathId::ZERO);
  EXPECT_EQ(h.timer_table.get(t), t0 + milliseconds(5));
}

TEST(LossDetectionTimer, FiringForAGonePathOnlyLogs) {
  FakeHost h;
  // Path 9 does not exist, so recovery has to stop at the null from recovery_path; a callback that
  // goes through path() would throw.
  on_loss_detection_timeout(h, t0, PathId{9});
  FakeHost quiet;
  on_loss_detection_timeout(quiet, t0,
                            PathId::ZERO);  // nothing in flight: "PTO expired while unset"
  // An expiry with no deadline behind it must not count as a backoff step, or the next real probe
  // would be delayed.
  EXPECT_EQ(quiet.path().r.pto_count, 0u);
}

TEST(Arithmetic, PeerControlledValuesSaturate) {
  // 2^62 - 1 is the largest integer a QUIC varint can carry, so a peer may really send it. The
  // conversion must stop at the maximum and not wrap into a short or negative time.
  EXPECT_EQ(saturating_millis((1ull << 62) - 1), Duration::max());
  EXPECT_EQ(saturating_millis(1500), milliseconds(1500));
  EXPECT_EQ(saturating_add(Instant::max() - seconds(1), seconds(5)), Instant::max());
  // 1000 x 2^3 = 8000 µs, or 8 ms, is under the 25 ms limit and passes unchanged.
  EXPECT_EQ(ack_delay_from_wire(1000, 3, milliseconds(25)), milliseconds(8));
  EXPECT_EQ(ack_delay_from_wire(UINT64_MAX, 3, milliseconds(25)), milliseconds(25));
}

}  // namespace recovery_test
}  // namespace quorel_proto
