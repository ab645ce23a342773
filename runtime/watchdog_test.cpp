// The scheduler's watchdog alarm as the system sees it: this file interposes the kernel timer's
// setting call to count, by thread, the settings of the watchdog's alarm (the one blocking kernel
// timer; the reactor's own timer is non-blocking).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace {
std::atomic<int> alarm_sets_by_tasks{0};  // from threads that ran this file's task
std::atomic<int> alarm_sets{0};           // from any thread
thread_local bool runs_test_task = false;
}  // namespace

extern "C" int timerfd_settime(int fd, int flags, const itimerspec* value, itimerspec* old) {
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0 && !(fl & O_NONBLOCK)) {
    alarm_sets.fetch_add(1);
    if (runs_test_task) alarm_sets_by_tasks.fetch_add(1);
  }
  return static_cast<int>(::syscall(SYS_timerfd_settime, fd, flags, value, old));
}

namespace runtime {
namespace {

using namespace std::chrono_literals;

// Steady sparse traffic (a call, a ping) wakes the reactor's owner every few milliseconds for a
// short chain of tasks. Each wake is time away from the reactor that the watchdog must cover, but
// setting its alarm and taking it back on every wake put two system calls on each packet's path:
// while wakes keep coming, the watchdog keeps the alarm set itself. Once they stop, so does it.
TEST(Watchdog, SteadySparseWakesFindTheAlarmSetAndItRestsOnceTheyStop) {
  Runtime rt = Runtime::multi_thread(2);
  constexpr int kWakes = 40;
  auto during = rt.block_on(rt.spawn([]() -> Task<int> {
    for (int i = 0; i < 10; ++i) {
      runs_test_task = true;
      co_await sleep(2ms);
    }
    const int before = alarm_sets_by_tasks.load();
    for (int i = 0; i < kWakes; ++i) {
      runs_test_task = true;
      co_await sleep(2ms);
    }
    runs_test_task = true;
    co_return alarm_sets_by_tasks.load() - before;
  }()));
  ASSERT_TRUE(during.has_value());
  // Before the watchdog kept time, each wake set the alarm and took it back.
  EXPECT_LT(*during, kWakes / 2) << "alarm settings on the wakes' own path";

  std::this_thread::sleep_for(100ms);
  const int idle_before = alarm_sets.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(alarm_sets.load() - idle_before, 0) << "the alarm kept ringing with nothing to watch";
}

// An idle node's wakes come at random, and now and then two fall within a few milliseconds of
// each other. A pair is no steady traffic: the watchdog, keeping time for it, rang for nothing
// once the pair was over, a thread's wake-up where the pair's own alarm settings were cheaper.
TEST(Watchdog, APairOfCloseWakesDoesNotMakeTheWatchdogKeepTime) {
  Runtime rt = Runtime::multi_thread(2);
  constexpr int kPairs = 10;
  auto by_others = rt.block_on(rt.spawn([]() -> Task<int> {
    runs_test_task = true;
    co_await sleep(20ms);  // the other worker settles asleep, this one in the reactor
    const int before = alarm_sets.load() - alarm_sets_by_tasks.load();
    for (int i = 0; i < kPairs; ++i) {
      runs_test_task = true;
      co_await sleep(3ms);
      runs_test_task = true;
      co_await sleep(40ms);
    }
    runs_test_task = true;
    // Settings from threads that never ran this task: the watchdog's own.
    co_return alarm_sets.load() - alarm_sets_by_tasks.load() - before;
  }()));
  ASSERT_TRUE(by_others.has_value());
  // Keeping time, the watchdog set its alarm again at least once after every pair.
  EXPECT_LT(*by_others, kPairs / 2) << "watchdog alarm settings after isolated pairs of wakes";
}

}  // namespace
}  // namespace runtime
