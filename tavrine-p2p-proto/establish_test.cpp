/*
 * Drives the timer with made-up times and checks the returned decision together with the deadline,
 * mode and request flags it leaves behind. The tests play the owner's part themselves by setting
 * enabled, forced and last_change directly. The last test covers the candidate sets and snapshots.
 */
#include "tavrine-p2p-proto/establish.hpp"

#include <gtest/gtest.h>

namespace tavrine_p2p_proto::establish {
namespace {

using namespace std::chrono_literals;

// A fixed start, so that no test reads the clock or sleeps.
const TimePoint t0 = TimePoint{} + 1000s;
constexpr Duration kHold = 2s;

// The state the owner leaves after switching a peer on: enabled and armed, with no deadline yet.
EstablishTimer enabled_timer() {
  EstablishTimer t;
  t.enabled = true;
  t.armed_on_enable = true;
  return t;
}

TEST(EstablishTimer, InactiveStepsNeverFire) {
  auto t = enabled_timer();
  EXPECT_FALSE(t.on_tick(t0, false, false, false, false, kHold));
  // The armed flag survives an inactive step, so the first attempt is postponed and not lost.
  EXPECT_TRUE(t.armed_on_enable);
}

TEST(EstablishTimer, NewlyEnabledPeerFiresAtOnceThenEvery30s) {
  auto t = enabled_timer();
  EXPECT_TRUE(t.on_tick(t0, false, true, false, false, kHold));
  EXPECT_EQ(t.deadline, t0 + 30s);
  EXPECT_EQ(t.mode, kModeNotConnected);
  // One nanosecond short of the deadline must not fire; reaching it exactly must.
  EXPECT_FALSE(t.on_tick(t0 + 30s - 1ns, false, true, false, false, kHold));
  EXPECT_TRUE(t.on_tick(t0 + 30s, false, true, false, false, kHold));
  EXPECT_EQ(t.deadline, t0 + 60s);
}

TEST(EstablishTimer, HeldPeerWaitsTheHoldOffFirst) {
  auto t = enabled_timer();
  EXPECT_FALSE(t.on_tick(t0, false, true, false, true, kHold));
  EXPECT_EQ(t.pending, t0 + 2s);
  EXPECT_FALSE(t.on_tick(t0 + 1s, false, true, false, true, kHold));
  EXPECT_TRUE(t.on_tick(t0 + 2s, false, true, false, true, kHold));
  EXPECT_FALSE(t.pending);
  // The 30 seconds count from the end of the hold-off, t0 + 2 s, and not from t0.
  EXPECT_EQ(t.deadline, t0 + 32s);
}

TEST(EstablishTimer, ConnectionMovesDeadlineToLastChangePlus300AndBack) {
  auto t = enabled_timer();
  ASSERT_TRUE(t.on_tick(t0, false, true, false, false, kHold));
  // Stands for the owner recording that the offer went out.
  t.last_change = t0;
  EXPECT_FALSE(t.on_tick(t0 + 1s, false, true, true, false, kHold));
  EXPECT_EQ(t.mode, kModeConnected);
  EXPECT_EQ(t.deadline, t0 + 300s);
  // Losing the connection brings the deadline back from t0 + 300 s to last_change + 30 s.
  EXPECT_FALSE(t.on_tick(t0 + 2s, false, true, false, false, kHold));
  EXPECT_EQ(t.mode, kModeNotConnected);
  EXPECT_EQ(t.deadline, t0 + 30s);
}

TEST(EstablishTimer, RequestPullsDeadlineToLastChangePlus5) {
  auto t = enabled_timer();
  ASSERT_TRUE(t.on_tick(t0, false, true, false, false, kHold));  // deadline t0 + 30 s
  t.last_change = t0 + 9s;
  t.request_attempt(t0 + 10s, false);
  // The hold-off gives 9 + 5 = 14 s, which is later than now and earlier than the old deadline of
  // 30 s.
  EXPECT_EQ(t.deadline, t0 + 14s);
  EXPECT_TRUE(t.carried);
  EXPECT_FALSE(t.requested);
  // A request never pushes the deadline later.
  t.last_change = t0 + 13s;
  t.request_attempt(t0 + 13s, false);
  // The new target would be 13 + 5 = 18 s, so the earlier 14 s stays.
  EXPECT_EQ(t.deadline, t0 + 14s);
  EXPECT_TRUE(t.on_tick(t0 + 14s, false, true, false, false, kHold));
}

TEST(EstablishTimer, DirectPathStopsUnlessForced) {
  auto t = enabled_timer();
  ASSERT_TRUE(t.on_tick(t0, false, true, false, false, kHold));
  EXPECT_FALSE(t.rearm(t0 + 1s, true, true, true));
  EXPECT_EQ(t.mode, kModeStopped);
  EXPECT_FALSE(t.deadline);

  t.request_attempt(t0 + 2s, true);
  // The timer is stopped by the direct path, so the request is only remembered.
  EXPECT_TRUE(t.requested);
  EXPECT_FALSE(t.deadline);

  t.forced = true;
  t.request_attempt(t0 + 3s, true);
  // No last_change and no pending are set, so the earliest allowed time is now.
  EXPECT_EQ(t.deadline, t0 + 3s);
  EXPECT_FALSE(t.requested);
  EXPECT_TRUE(t.on_tick(t0 + 3s, true, true, true, false, kHold));
}

TEST(EstablishTimer, DisabledTimerStopsAndRemembersRequests) {
  EstablishTimer t;  // not enabled
  EXPECT_FALSE(t.rearm(t0, false, true, false));
  EXPECT_EQ(t.mode, kModeStopped);
  t.request_attempt(t0, false);
  EXPECT_TRUE(t.requested);
  // Enabling later honours the remembered request at the earliest allowed time.
  t.enabled = true;
  t.last_change = t0;
  EXPECT_TRUE(t.rearm(t0 + 1s, false, true, false));
  // rearm alone would give 1 + 30 = 31 s; the remembered request cuts it to last_change + 5 s.
  EXPECT_EQ(t.deadline, t0 + 5s);
  EXPECT_TRUE(t.carried);
}

TEST(EstablishRecord, CandidateSetUnionAndReset) {
  using quorel_proto::IpAddr;
  using quorel_proto::Ipv4Addr;
  using quorel_proto::Ipv6Addr;
  // a and b share an address and differ in port, while c is IPv6. The expected order shows IPv4
  // before IPv6 and then the lower port first, with a listed once although both sets hold it.
  SocketAddr a{IpAddr(Ipv4Addr{{10, 0, 0, 1}}), 5};
  SocketAddr b{IpAddr(Ipv4Addr{{10, 0, 0, 1}}), 7};
  SocketAddr c{IpAddr(Ipv6Addr{}), 1};
  EstablishRecord r;
  r.set_a = {c, a};
  r.set_b = {b, a};
  EXPECT_EQ(r.candidate_set_from_pair(), (std::vector<SocketAddr>{a, b, c}));
  r.set_snapshot_a(CandidateSnapshot{{a}, {b}, t0});
  EXPECT_EQ(r.snapshot_a()->first, std::vector<SocketAddr>{a});
  EXPECT_FALSE(r.snapshot_b());
  r.reset();
  EXPECT_FALSE(r.snapshot_a());
  EXPECT_TRUE(r.candidate_set_from_pair().empty());
}

}  // namespace
}  // namespace tavrine_p2p_proto::establish
