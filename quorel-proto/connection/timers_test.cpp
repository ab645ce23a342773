/*
 * Checks the timer table through its public interface: expiry boundary and order, placement of
 * path rows, stopping and re-arming, and timer ids. Time is a fixed instant plus or minus small
 * offsets, so results don't depend on a clock. Several cases call expire_before with nothing due,
 * purely because that call also removes rows with no armed timer.
 */
#include "quorel-proto/connection/timers.hpp"

#include <gtest/gtest.h>

namespace quorel_proto {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

const Instant t0 = Instant{} + std::chrono::seconds(100);

Timer path_timer(std::uint32_t p, PathTimer k) {
  return Timer::path(PathId{p}, k);
}

TEST(TimerTable, DeadlineEqualToNowHasExpiredOneNanosecondLaterHasNot) {
  TimerTable t;
  t.set(Timer::connection(ConnTimer::Close), t0 + nanoseconds(1));
  // The deadline is 1 ns ahead, so it is not due yet; the next call passes exactly the deadline,
  // which counts as expired.
  EXPECT_FALSE(t.expire_before(t0).has_value());
  auto e = t.expire_before(t0 + nanoseconds(1));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->first, Timer::connection(ConnTimer::Close));
  EXPECT_EQ(e->second, t0 + nanoseconds(1));
  EXPECT_FALSE(t.expire_before(t0 + milliseconds(5)).has_value()) << "taken timers are unset";
}

TEST(TimerTable, ExpiresInTableOrderNotDeadlineOrder) {
  TimerTable t;
  // The path's PathIdle has the earliest deadline and is armed first, yet it must come out last,
  // as connection timers go first and LossDetection precedes PathIdle by kind.
  t.set(path_timer(0, PathTimer::PathIdle), t0 - milliseconds(9));
  t.set(path_timer(0, PathTimer::LossDetection), t0 - milliseconds(1));
  t.set(Timer::connection(ConnTimer::KeepAlive), t0);
  t.set(Timer::connection(ConnTimer::Idle), t0 - milliseconds(2));
  std::vector<Timer> order;
  while (auto e = t.expire_before(t0)) order.push_back(e->first);
  EXPECT_EQ(order,
            (std::vector<Timer>{
                Timer::connection(ConnTimer::Idle), Timer::connection(ConnTimer::KeepAlive),
                path_timer(0, PathTimer::LossDetection), path_timer(0, PathTimer::PathIdle)}));
}

TEST(TimerTable, FifthPathGoesToTheMapAndAFreedSlotIsReused) {
  TimerTable t;
  // Paths 0 to 3 fill the inline slots in order and path 4 overflows. Deadlines run from 10 to 14
  // ms, which makes path 4's the latest.
  for (std::uint32_t p = 0; p < 5; ++p)
    t.set(path_timer(p, PathTimer::Pacing), t0 + milliseconds(10 + p));
  for (std::uint32_t p = 0; p < 4; ++p) EXPECT_EQ(t.inline_slot_of(PathId{p}), p);
  EXPECT_FALSE(t.inline_slot_of(PathId{4}).has_value());
  EXPECT_TRUE(t.has_row(PathId{4}));

  // Only the map row armed: next_timeout still sees it.
  for (std::uint32_t p = 0; p < 4; ++p) t.stop(path_timer(p, PathTimer::Pacing));
  EXPECT_EQ(t.next_timeout(), t0 + milliseconds(14));

  // The scan compacts the emptied rows; the next new path takes slot 0 again.
  EXPECT_FALSE(t.expire_before(t0).has_value());
  // Path 2 lost its only timer above, so its row is gone once the scan has run.
  EXPECT_FALSE(t.has_row(PathId{2}));
  t.set(path_timer(7, PathTimer::PathDrained), t0);
  // Slot 0 is the first unused one, though path 4 still sits in the map.
  EXPECT_EQ(t.inline_slot_of(PathId{7}), 0u);
}

TEST(TimerTable, RowStaysUntilTheNextScanAfterStopPerPath) {
  TimerTable t;
  t.set(path_timer(3, PathTimer::LossDetection), t0);
  t.set(path_timer(3, PathTimer::MaxAckDelay), t0);
  t.stop_per_path(PathId{3});
  // Stopping clears the armed bits only, so the row exists with nothing to wait for.
  EXPECT_TRUE(t.has_row(PathId{3}));
  EXPECT_FALSE(t.next_timeout().has_value());
  // Nothing expires, but the call reaches the compaction, which drops the row checked next.
  EXPECT_FALSE(t.expire_before(t0).has_value());
  EXPECT_FALSE(t.has_row(PathId{3}));
}

TEST(TimerTable, StopOfUnknownPathAndRearmBehave) {
  TimerTable t;
  // Stopping a timer of a path never seen must not create a row for it.
  t.stop(path_timer(9, PathTimer::PathIdle));
  EXPECT_FALSE(t.has_row(PathId{9}));
  EXPECT_FALSE(t.next_timeout().has_value());

  t.set(Timer::connection(ConnTimer::Idle), t0 + milliseconds(50));
  // The second deadline is earlier than the first and replaces it; a table that kept both would
  // still report 20 ms, but the stop below would then leave one armed.
  t.set(Timer::connection(ConnTimer::Idle), t0 + milliseconds(20));
  EXPECT_EQ(t.next_timeout(), t0 + milliseconds(20));
  t.set_or_stop(Timer::connection(ConnTimer::Idle), std::nullopt);
  EXPECT_FALSE(t.next_timeout().has_value());

  // A stopped timer's old deadline is not seen beside a later one of the same row.
  t.set(path_timer(2, PathTimer::LossDetection), t0 + milliseconds(1));
  t.set(path_timer(2, PathTimer::PathDrained), t0 + milliseconds(30));
  t.stop(path_timer(2, PathTimer::LossDetection));
  // LossDetection's 1 ms deadline is still stored in the row, but its cleared bit hides it from
  // next_timeout, get and expire_before alike.
  EXPECT_EQ(t.next_timeout(), t0 + milliseconds(30));
  EXPECT_FALSE(t.get(path_timer(2, PathTimer::LossDetection)).has_value());
  EXPECT_FALSE(t.expire_before(t0 + milliseconds(29)).has_value());
  EXPECT_EQ(t.expire_before(t0 + milliseconds(30))->first, path_timer(2, PathTimer::PathDrained));

  t.set(path_timer(1, PathTimer::Pacing), t0);
  t.stop_all();
  EXPECT_FALSE(t.next_timeout().has_value());
  // stop_all drops the rows themselves at once, unlike stop_per_path, which waits for a scan.
  EXPECT_FALSE(t.has_row(PathId{1}));
}

TEST(TimerTable, TimerIdsEncodeKindAndPath) {
  EXPECT_EQ(Timer::connection(ConnTimer::Close).id(), 1u << 8);
  EXPECT_EQ(Timer::connection(ConnTimer::KeyDiscard).id(), 2u << 8);
  // PathDrained is kind 7, so path 3 gives 3 in the upper 32 bits and 0x701 below.
  EXPECT_EQ(path_timer(3, PathTimer::PathDrained).id(), (std::uint64_t{3} << 32) | (7u << 8) | 1u);
  // The last connection name and a late path name would both shift if an entry were missing from
  // the name arrays.
  EXPECT_STREQ(to_string(ConnTimer::NatTraversalProbeRetry), "NatTraversalProbeRetry");
  EXPECT_STREQ(to_string(PathTimer::MaxAckDelay), "MaxAckDelay");
}

}  // namespace
}  // namespace quorel_proto
