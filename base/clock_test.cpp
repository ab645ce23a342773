#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, MovesOnlyWhenAdvanced) {
  ManualClock clock;
  const Instant t0 = clock.now();
  const SystemTime w0 = clock.system_now();
  EXPECT_EQ(clock.now(), t0);
  EXPECT_EQ(w0, SystemTime{} + 1704067200s);
  clock.advance(250ms);
  EXPECT_EQ(clock.now() - t0, 250ms);
  EXPECT_EQ(clock.system_now() - w0, 250ms);
  clock.advance(0ns);
  EXPECT_EQ(clock.now() - t0, 250ms);
  // Room to subtract test durations without passing the epoch.
  EXPECT_GE(t0 - Instant{}, 1h);
}

TEST(ManualClock, WallJumpsLeaveMonotonicAlone) {
  const Instant start = Instant{} + 5s;
  const SystemTime wall = SystemTime{} + 1000s;
  ManualClock clock(start, wall);
  clock.set_system_now(wall - 30s);
  EXPECT_EQ(clock.system_now(), wall - 30s);
  EXPECT_EQ(clock.now(), start);
  clock.advance(1s);
  EXPECT_EQ(clock.system_now(), wall - 29s);
  EXPECT_EQ(clock.now(), start + 1s);
}

TEST(ManualClock, ConcurrentAdvancesAllCount) {
  ManualClock clock;
  const Instant t0 = clock.now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        clock.advance(1us);
        (void)clock.now();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(clock.now() - t0, 4000us);
}

TEST(ManualClockDeathTest, GoingBackwardsIsFatal) {
  ManualClock clock;
  EXPECT_DEATH(clock.advance(-1ms), "manual clock moved backwards");
}

TEST(SystemClock, ReadsTheRealClocks) {
  Clock& clock = SystemClock::instance();
  const Instant a = clock.now();
  const Instant b = clock.now();
  EXPECT_LE(a, b);
  const auto wall = clock.system_now();
  EXPECT_LT(std::chrono::abs(wall - std::chrono::system_clock::now()), 10s);
}

}  // namespace
}  // namespace base
