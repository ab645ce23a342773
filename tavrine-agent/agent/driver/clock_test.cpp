/*
 * Exercises the shared deadline timer with small hand-written tasks on a runtime whose time the
 * test advances. One task fires and re-arms like the driver, one stops at the first due result,
 * and one polls a single time so that the armed state can be inspected. The tasks work through
 * pointers to a clock owned by the test, which sets deadlines before a poll and reads what is left
 * after it.
 */
#include "tavrine-agent/agent/driver/clock.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/manual.hpp"

namespace tavrine_agent::agent::driver {
namespace {

using namespace std::chrono_literals;

// A loop shaped like the driver's: on each poll it fires what is due and re-arms the fetch
// cycle 10 s after the firing, and does nothing else, so nothing but the timer wakes it.
struct IdleLoop {
  DriverClock* clock;
  std::vector<runtime::Duration>* fired;
  runtime::Instant start;
  runtime::Poll<void> poll(runtime::Context& cx) {
    // The loop has to go on until nothing is returned. After a re-arm it is the next call that
    // arms the timer for the new deadline and registers the waker, so returning pending after a
    // single call would leave the task asleep.
    while (auto due = poll_due(clock->set(), cx)) {
      if (due->fetch_cycle) {
        fired->push_back(due->now - start);
        clock->fetch_cycle_at = due->now + 10s;
      }
    }
    return runtime::pending;
  }
};

TEST(DriverClock, IdleLoopKeepsItsTenSecondCycle) {
  runtime::ManualRuntime rt;
  DriverClock clock;
  std::vector<runtime::Duration> fired;
  auto guard = rt.handle().enter();
  // The first deadline is already due, which is why the first firing is at 0 s, before time has
  // been advanced.
  clock.fetch_cycle_at = rt.now();
  auto task = rt.spawn(IdleLoop{&clock, &fired, rt.now()});
  rt.run_until_stalled();
  // Firings follow at 10, 20 and 30 s. The next deadline, at 40 s, lies beyond the 35 s advanced.
  rt.advance(35s);
  EXPECT_EQ(fired, (std::vector<runtime::Duration>{0s, 10s, 20s, 30s}));
  // The loop does not end by itself and points at locals of this test, so it is aborted and the
  // runtime run once more while they still exist.
  task.abort();
  rt.run_until_stalled();
}

TEST(DriverClock, DueDeadlinesFireTogetherInFixedOrder) {
  struct Case {
    const char* name;
    runtime::Duration fetch, tun, dns;  // offsets; negative means absent
    runtime::Duration advance;
    bool fetch_fires, tun_fires, dns_fires;
  };
  const Case cases[] = {
      {"all at the same instant", 1s, 1s, 1s, 1s, true, true, true},
      {"only the earliest", 1s, 2s, 3s, 1s, true, false, false},
      {"tun before fetch", 5s, 1s, -1s, 1s, false, true, false},
      {"dns alone", -1s, -1s, 2s, 2s, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::ManualRuntime rt;
    auto guard = rt.handle().enter();
    DriverClock clock;
    // Time stands still during the set-up, so equal offsets give equal instants.
    auto at = [&](runtime::Duration d) -> std::optional<runtime::Instant> {
      if (d < 0s) return std::nullopt;
      return rt.now() + d;
    };
    clock.fetch_cycle_at = at(c.fetch);
    clock.tun_retry_at = at(c.tun);
    clock.dns_renewal_at = at(c.dns);
    std::optional<DueDeadlines> got;
    struct Probe {
      DriverClock* clock;
      std::optional<DueDeadlines>* got;
      runtime::Poll<void> poll(runtime::Context& cx) {
        if (auto d = poll_due(clock->set(), cx)) {
          *got = d;
          // Completes at the first result and does not poll again, so deadlines that were not yet
          // due stay as they were.
          return runtime::ready;
        }
        return runtime::pending;
      }
    };
    auto task = rt.spawn(Probe{&clock, &got});
    rt.run_until_stalled();
    // Every offset present is at least 1 s, so nothing may be due yet.
    EXPECT_FALSE(got);
    rt.advance(c.advance);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->fetch_cycle, c.fetch_fires);
    EXPECT_EQ(got->tun_retry, c.tun_fires);
    EXPECT_EQ(got->dns_renewal, c.dns_fires);
    // A fired deadline is cleared; one not yet due stays.
    EXPECT_EQ(clock.fetch_cycle_at.has_value(), c.fetch >= 0s && !c.fetch_fires);
  }
}

TEST(DriverClock, NoDeadlineDropsTheTimer) {
  runtime::ManualRuntime rt;
  auto guard = rt.handle().enter();
  DriverClock clock;
  clock.tun_retry_at = rt.now() + 5s;
  struct Once {
    DriverClock* clock;
    runtime::Poll<void> poll(runtime::Context& cx) {
      (void)poll_due(clock->set(), cx);
      return runtime::ready;
    }
  };
  // One poll arms the timer for the 5 s deadline and returns. Both the deadline and the timer stay
  // in the clock after the task has ended.
  rt.run_until(Once{&clock});
  EXPECT_EQ(clock.armed_deadline, rt.now() + 5s);
  clock.tun_retry_at.reset();
  // With the last deadline cleared, this poll finds none and resets the armed deadline together
  // with the timer.
  rt.run_until(Once{&clock});
  EXPECT_FALSE(clock.armed_deadline);
  EXPECT_FALSE(clock.armed_timer);
}

}  // namespace
}  // namespace tavrine_agent::agent::driver
