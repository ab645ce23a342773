/*
 * Exercises the timer decisions against a real TimerTable, with fixed instants in place of a
 * clock. Each timer case calls a reset function and reads the deadline back through get or
 * next_timeout, while the acknowledgement and ping case inspects flags on packet number spaces.
 */
#include "quorel-proto/connection/timeouts.hpp"

#include <gtest/gtest.h>

namespace quorel_proto {
namespace timeouts_test {

using std::chrono::milliseconds;
using std::chrono::seconds;

const Instant t0 = Instant{} + seconds(50);
const Timer kIdle = Timer::connection(ConnTimer::Idle);

TEST(IdleTimer, DeadlineIsTheLargerOfTimeoutAndThreePtos) {
  TimerTable t;
  // Three PTOs are 36 s and beat the 30 s timeout; in the second call they are only 300 ms, so the
  // timeout wins.
  reset_idle_timer(t, ConnPhase::Established, seconds(30), seconds(12), t0);
  EXPECT_EQ(t.get(kIdle), t0 + seconds(36));
  reset_idle_timer(t, ConnPhase::Established, seconds(30), milliseconds(100), t0);
  EXPECT_EQ(t.get(kIdle), t0 + seconds(30));
}

TEST(IdleTimer, NoTimeoutLeavesItClosingStopsIt) {
  TimerTable t;
  t.set(kIdle, t0);
  // The call passes a later now, so a deadline still at t0 shows that the timer was not touched.
  reset_idle_timer(t, ConnPhase::Established, std::nullopt, seconds(1), t0 + seconds(1));
  EXPECT_EQ(t.get(kIdle), t0);
  // Here an idle timeout is given, so it is the phase alone that stops the timer.
  reset_idle_timer(t, ConnPhase::Closed, seconds(10), seconds(1), t0);
  EXPECT_FALSE(t.get(kIdle));
}

TEST(IdleTimer, HugePeerTimeoutSaturates) {
  TimerTable t;
  const auto idle = negotiate_idle_timeout(std::nullopt, (1ull << 62) - 1);
  ASSERT_TRUE(idle);
  // The sum has to stop at Instant::max(); a wrapped value could land in the past and expire the
  // connection at once.
  reset_idle_timer(t, ConnPhase::Handshake, idle, seconds(1), t0);
  EXPECT_EQ(t.get(kIdle), Instant::max());
}

TEST(IdleTimer, NegotiationTakesTheSmallerOfTheSetValues) {
  EXPECT_EQ(negotiate_idle_timeout(30000, 10000), milliseconds(10000));
  EXPECT_EQ(negotiate_idle_timeout(30000, 0), milliseconds(30000));
  EXPECT_EQ(negotiate_idle_timeout(0, 5000), milliseconds(5000));
  EXPECT_EQ(negotiate_idle_timeout(std::nullopt, 0), std::nullopt);
}

TEST(PathIdleTimer, OnlyWhileEstablishedWithMultipath) {
  TimerTable t;
  const Timer idle = Timer::path(PathId{1}, PathTimer::PathIdle);
  t.set(idle, t0);
  // The timer is armed by hand beforehand, so an empty result proves it was stopped and not merely
  // never set. The same is done again before the Handshake call, because this one clears it.
  reset_path_idle_timer(t, PathId{1}, ConnPhase::Established, false, seconds(5), seconds(1), t0);
  EXPECT_FALSE(t.get(idle));
  t.set(idle, t0);
  reset_path_idle_timer(t, PathId{1}, ConnPhase::Handshake, true, seconds(5), seconds(1), t0);
  EXPECT_FALSE(t.get(idle));
  // Three path PTOs of 2 s exceed the 5 s timeout, hence 6 s.
  reset_path_idle_timer(t, PathId{1}, ConnPhase::Established, true, seconds(5), seconds(2), t0);
  EXPECT_EQ(t.get(idle), t0 + seconds(6));
}

TEST(KeepAlive, ArmsOnlyConfiguredTimersWhileEstablished) {
  TimerTable t;
  reset_keep_alive(t, ConnPhase::Handshake, seconds(5), seconds(2), PathId::ZERO, t0);
  EXPECT_FALSE(t.next_timeout());
  // With neither interval configured the table stays empty even in the Established phase.
  reset_keep_alive(t, ConnPhase::Established, std::nullopt, std::nullopt, PathId::ZERO, t0);
  EXPECT_FALSE(t.next_timeout());
  reset_keep_alive(t, ConnPhase::Established, seconds(5), seconds(2), PathId::ZERO, t0);
  EXPECT_EQ(t.get(Timer::connection(ConnTimer::KeepAlive)), t0 + seconds(5));
  EXPECT_EQ(t.get(Timer::path(PathId::ZERO, PathTimer::PathKeepAlive)), t0 + seconds(2));
  stop_all_timers(t);
  EXPECT_FALSE(t.next_timeout());
}

TEST(MaxAckDelay, AckDueOnlyWhenAckElicitingPacketsWait) {
  SeededRng rng{std::uint64_t{4}};
  PacketSpace data{t0, SpaceId::Data, rng};
  PacketNumberSpace& pns = data.for_path(PathId::ZERO);
  // Starts from a set flag with no ack-eliciting packets counted, so the expiry has to clear it as
  // well as be able to set it.
  pns.pending_acks.immediate_ack_required = true;
  on_max_ack_delay_timeout(pns);
  EXPECT_FALSE(pns.pending_acks.immediate_ack_required);
  pns.pending_acks.ack_eliciting_since_last_ack_sent = 2;
  on_max_ack_delay_timeout(pns);
  EXPECT_TRUE(pns.pending_acks.immediate_ack_required);

  // A second path is added so that the ping flag is checked on more than one number space.
  data.add_path(PathId{1}, t0, rng);
  on_keep_alive_timeout(data);
  EXPECT_TRUE(data.for_path(PathId::ZERO).ping_pending);
  EXPECT_TRUE(data.for_path(PathId{1}).ping_pending);
}

}  // namespace timeouts_test
}  // namespace quorel_proto
