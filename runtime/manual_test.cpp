/*
 * Pins down the runtime's virtual time: when timers fire, what one run polls, and what happens to
 * tasks left at the end. A retry loop that logs its attempts serves as the probe, since each
 * logged time shows exactly where the clock stood when the task ran. Gates and counters cover the
 * cases without timers.
 */
#include "runtime/manual.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "runtime/task.hpp"
#include "runtime/test_futures.hpp"
#include "runtime/time.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;

// Retries with a doubling delay capped at 10 s, recording when each attempt happened.
Task<int> retry_with_backoff(std::vector<Duration>* attempts, Instant start, int fail_times) {
  Duration delay = 1s;
  for (int attempt = 0;; ++attempt) {
    attempts->push_back(Handle::current().now() - start);
    // Tested before sleeping, so 6 failures cost six delays and log seven attempts.
    if (attempt == fail_times) co_return attempt;
    co_await sleep(delay);
    // After 8 s the doubled delay of 16 s is cut to 10 s, which puts the attempts after 15 s at 25
    // s and 35 s.
    delay = std::min<Duration>(delay * 2, 10s);
  }
}

TEST(ManualRuntime, BackoffTimingIsExactAndTakesNoRealTime) {
  ManualRuntime rt;
  std::vector<Duration> attempts;
  const auto wall = std::chrono::steady_clock::now();
  auto out = rt.run_until(rt.spawn(retry_with_backoff(&attempts, rt.now(), 6)));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, 6);
  // Delays 1, 2, 4, 8, 10, 10 s.
  EXPECT_EQ(attempts, (std::vector<Duration>{0s, 1s, 3s, 7s, 15s, 25s, 35s}));
  // Sleeping for real would take the whole 35 s; a busy machine adds nowhere near that.
  EXPECT_LT(std::chrono::steady_clock::now() - wall, 35s);
}

TEST(ManualRuntime, AdvanceStopsAtEachDeadlineOnTheWay) {
  ManualRuntime rt;
  std::vector<Duration> attempts;
  auto h = rt.spawn(retry_with_backoff(&attempts, rt.now(), 3));
  rt.run_until_stalled();
  EXPECT_EQ(attempts, (std::vector<Duration>{0s}));
  rt.advance(2500ms);  // crosses the 1 s deadline; the next one is at 3 s
  EXPECT_EQ(attempts, (std::vector<Duration>{0s, 1s}));
  EXPECT_FALSE(h.is_finished());
  // The clock stands at 2.5 s, so the target is the 7 s deadline itself, which still fires. That
  // attempt has index 3, equal to `fail_times`, and ends the task.
  rt.advance_to(rt.now() + 4500ms);  // 7 s
  EXPECT_EQ(attempts, (std::vector<Duration>{0s, 1s, 3s, 7s}));
  EXPECT_TRUE(h.is_finished());
}

TEST(ManualRuntime, RunUntilStalledRunsOnlyWhatIsRunnable) {
  ManualRuntime rt;
  auto gate = std::make_shared<testkit::Gate>();
  int polled = 0;
  auto waiting = rt.spawn(gate->wait());
  auto quick = rt.spawn(testkit::OnPoll([&] { ++polled; }));
  const Instant before = rt.now();
  // One poll parks the gate's waiter, the other completes the counter task.
  EXPECT_EQ(rt.run_until_stalled(), 2u);
  EXPECT_EQ(polled, 1);
  EXPECT_FALSE(waiting.is_finished());
  EXPECT_EQ(rt.now(), before);
  gate->open();
  EXPECT_EQ(rt.run_until_stalled(), 1u);
  EXPECT_TRUE(waiting.is_finished());
}

TEST(ManualRuntime, BlockingJobsRunInline) {
  ManualRuntime rt;
  auto job = rt.spawn_blocking([] { return 11; });
  auto out = rt.run_until(std::move(job));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, 11);
}

TEST(ManualRuntime, ShutdownDropsTasksWaitingOnTimers) {
  auto dropped = std::make_shared<std::atomic<int>>(0);
  // Declared outside the block so that it outlives the runtime and can be asked afterwards.
  JoinHandle<void> h;
  {
    ManualRuntime rt;
    // Takes the handle and deadline explicitly, as no runtime is current in the test body.
    h = rt.spawn(testkit::CountDrop(Sleep(rt.handle(), rt.now() + 1h), dropped));
    rt.run_until_stalled();
  }
  // The hour never passes, so the drop comes from the runtime's destructor.
  EXPECT_EQ(dropped->load(), 1);
  EXPECT_TRUE(h.is_finished());
}

}  // namespace
}  // namespace runtime
