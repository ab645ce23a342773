#include "quorel/work_limiter.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quorel {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when told to and counts how often it was read.
struct FakeNow {
  base::Instant t = base::Instant{} + 1h;
  int reads = 0;
  auto fn() {
    return [this] {
      ++reads;
      return t;
    };
  }
};

// One cycle that takes `items` receive calls of `per_item` each.
void run_cycle(WorkLimiter& l, FakeNow& clock, std::uint64_t items, base::Duration per_item) {
  l.start_cycle(clock.fn());
  for (std::uint64_t i = 0; i < items; ++i) {
    clock.t += per_item;
    l.record_work(1);
  }
  l.finish_cycle(clock.fn());
}

TEST(WorkLimiter, FirstMeasurementSetsTheEstimate) {
  struct Case {
    std::uint64_t items;
    base::Duration elapsed;
    double smoothed;
    std::uint64_t allowed;
  };
  const Case cases[] = {
      {1, 100ns, 100.0, 500},
      {10, 1000ns, 100.0, 500},
      // Faster than a nanosecond per item counts as one nanosecond.
      {5, 1ns, 1.0, 50000},
      // Slower than the whole cycle still allows one item.
      {1, 1ms, 1e6, 1},
  };
  for (const Case& c : cases) {
    WorkLimiter l(50us);
    FakeNow clock;
    l.start_cycle(clock.fn());
    clock.t += c.elapsed;
    l.record_work(c.items);
    l.finish_cycle(clock.fn());
    EXPECT_DOUBLE_EQ(l.smoothed_time_per_item(), c.smoothed) << c.items;
    EXPECT_EQ(l.allowed(), c.allowed) << c.items;
    EXPECT_EQ(l.mode(), WorkLimiter::Mode::HistoricData);
    EXPECT_EQ(l.cycle(), 1);
  }
}

TEST(WorkLimiter, SmoothsLaterMeasurementsAndMeasuresEvery256thCycle) {
  WorkLimiter l(50us);
  FakeNow clock;
  run_cycle(l, clock, 1, 100ns);
  ASSERT_EQ(l.allowed(), 500u);
  // 255 estimated cycles: the clock is never read and the estimate stays.
  clock.reads = 0;
  for (int i = 0; i < 255; ++i) run_cycle(l, clock, 3, 1000ns);
  EXPECT_EQ(clock.reads, 0);
  EXPECT_EQ(l.allowed(), 500u);
  EXPECT_EQ(l.cycle(), 256);
  EXPECT_EQ(l.mode(), WorkLimiter::Mode::Measure);
  // The 256th working cycle measures 900 ns per item: (7 * 100 + 900) / 8 = 200.
  run_cycle(l, clock, 2, 900ns);
  EXPECT_GT(clock.reads, 0);
  EXPECT_DOUBLE_EQ(l.smoothed_time_per_item(), 200.0);
  EXPECT_EQ(l.allowed(), 250u);
  EXPECT_EQ(l.mode(), WorkLimiter::Mode::HistoricData);
}

TEST(WorkLimiter, IdleCycleKeepsModeAndCount) {
  WorkLimiter l(50us);
  FakeNow clock;
  for (int i = 0; i < 3; ++i) run_cycle(l, clock, 0, 1us);
  EXPECT_EQ(l.cycle(), 0);
  EXPECT_EQ(l.mode(), WorkLimiter::Mode::Measure);
  EXPECT_EQ(l.allowed(), 0u);
  run_cycle(l, clock, 1, 100ns);
  run_cycle(l, clock, 0, 1us);
  EXPECT_EQ(l.cycle(), 1);
  EXPECT_EQ(l.mode(), WorkLimiter::Mode::HistoricData);
}

TEST(WorkLimiter, AllowsWorkByTimeWhenMeasuringAndByCountOtherwise) {
  WorkLimiter l(50us);
  FakeNow clock;
  l.start_cycle(clock.fn());
  EXPECT_TRUE(l.allow_work(clock.fn()));
  clock.t += 49us;
  l.record_work(1);
  EXPECT_TRUE(l.allow_work(clock.fn()));
  clock.t += 1us;
  l.record_work(1);
  EXPECT_FALSE(l.allow_work(clock.fn()));
  l.finish_cycle(clock.fn());
  ASSERT_EQ(l.allowed(), 2u);

  l.start_cycle(clock.fn());
  clock.t += 1h;  // time plays no part now
  EXPECT_TRUE(l.allow_work(clock.fn()));
  l.record_work(1);
  EXPECT_TRUE(l.allow_work(clock.fn()));
  l.record_work(1);
  EXPECT_FALSE(l.allow_work(clock.fn()));
}

TEST(WorkLimiter, CycleCounterWraps) {
  WorkLimiter l(50us);
  FakeNow clock;
  for (int i = 0; i < 65536; ++i) run_cycle(l, clock, 1, 100ns);
  EXPECT_EQ(l.cycle(), 0);
  EXPECT_EQ(l.mode(), WorkLimiter::Mode::Measure);
}

}  // namespace
}  // namespace quorel
