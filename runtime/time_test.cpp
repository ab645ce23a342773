#include "runtime/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "base/testing/alloc_count.hpp"
#include "runtime/manual.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/test_futures.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using testkit::hold_one_worker;

// Records when each wrapped timer fired, on virtual time.
struct SleepThenStamp {
  Sleep sleep;
  std::vector<Duration>* log;
  Instant start;
  Poll<void> poll(Context& cx) {
    if (sleep.poll(cx).is_pending()) return pending;
    log->push_back(sleep.clock_now() - start);
    return ready;
  }
};

TEST(Sleep, FiresAtItsDeadlineOnVirtualTime) {
  ManualRuntime rt;
  const Instant start = rt.now();
  std::vector<Duration> log;
  for (auto d : {30ms, 10ms, 20ms, 10ms})
    rt.spawn(SleepThenStamp{Sleep(rt.handle(), start + d), &log, start}).detach();
  rt.advance(9ms);
  EXPECT_TRUE(log.empty());
  rt.advance(1ms);
  EXPECT_EQ(log, (std::vector<Duration>{10ms, 10ms}));
  rt.advance(100ms);
  EXPECT_EQ(log, (std::vector<Duration>{10ms, 10ms, 20ms, 30ms}));
}

// A timer reset to an instant in the past is ready on its next poll; reset after firing re-arms.
TEST(Sleep, ResetMovesTheDeadlineEitherWay) {
  ManualRuntime rt;
  const Instant start = rt.now();
  Sleep s(rt.handle(), start + 10s);
  auto noop = Waker();
  Context cx(noop);
  EXPECT_TRUE(s.poll(cx).is_pending());
  s.reset(start - 1s);
  EXPECT_TRUE(s.poll(cx).is_ready());
  s.reset(start + 5s);
  EXPECT_TRUE(s.poll(cx).is_pending());
  rt.advance(5s);
  EXPECT_TRUE(s.poll(cx).is_ready());
}

TEST(Sleep, ResetWhileArmedWakesAtTheNewDeadline) {
  ManualRuntime rt;
  const Instant start = rt.now();
  struct Resetting {
    Sleep sleep;
    Instant start;
    int polls = 0;
    Poll<Duration> poll(Context& cx) {
      ++polls;
      if (polls == 1) {
        (void)sleep.poll(cx);     // armed for 10 s
        sleep.reset(start + 3s);  // then moved earlier while armed
        return pending;
      }
      if (sleep.poll(cx).is_pending()) return pending;
      return sleep.clock_now() - start;
    }
  };
  auto out = rt.run_until(rt.spawn(Resetting{Sleep(rt.handle(), start + 10s), start}));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, 3s);
}

TEST(Sleep, DroppedTimerLeavesNothingArmed) {
  ManualRuntime rt;
  auto h = rt.handle();
  {
    Sleep s(h, rt.now() + 1s);
    Waker w;
    Context cx(w);
    (void)s.poll(cx);
    EXPECT_EQ(h.core().timers().armed_count(), 1u);
    Sleep moved(std::move(s));
    EXPECT_EQ(h.core().timers().armed_count(), 0u);
  }
  EXPECT_EQ(h.core().timers().armed_count(), 0u);
}

// Counts how often the timer driver tells its owner that the earliest deadline came closer.
struct LoweringCore final : detail::Core {
  int lowered = 0;
  void schedule(detail::TaskHeader*) noexcept override {}
  void schedule_blocking(detail::TaskHeader*) noexcept override {}
  Instant now() const noexcept override { return Instant{}; }
  const base::Clock& clock() const noexcept override { return base::SystemClock::instance(); }
  void timers_lowered() noexcept override { ++lowered; }
};

// Re-polling a pending sleep or moving the front deadline later leaves the armed wake-up alone;
// only an earlier front is announced.
TEST(TimerDriver, AnnouncesOnlyAnEarlierFront) {
  auto core = std::make_shared<LoweringCore>();
  detail::TimerDriver& timers = core->timers();
  const Instant t0{};
  Waker w;
  detail::TimerEntry a, b;
  struct Step {
    const char* what;
    std::function<void()> act;
    int announced;
  };
  const Step steps[] = {
      {"first entry", [&] { timers.arm(a, t0 + 10s, w); }, 1},
      {"same deadline again", [&] { timers.arm(a, t0 + 10s, w); }, 0},
      {"front moved later", [&] { timers.arm(a, t0 + 20s, w); }, 0},
      {"front rearmed later", [&] { timers.rearm(a, t0 + 30s); }, 0},
      {"entry behind the front", [&] { timers.arm(b, t0 + 40s, w); }, 0},
      {"front moved earlier", [&] { timers.rearm(a, t0 + 5s); }, 1},
      {"other entry overtakes", [&] { timers.arm(b, t0 + 1s, w); }, 1},
      {"fired entry armed again",
       [&] {
         (void)timers.fire_due(t0 + 1s);
         timers.arm(b, t0 + 2s, w);
       },
       1},
  };
  for (const Step& s : steps) {
    const int before = core->lowered;
    s.act();
    EXPECT_EQ(core->lowered - before, s.announced) << s.what;
  }
  timers.disarm(a);
  timers.disarm(b);
}

// Arming, moving and dropping entries at random keeps the heap's front, size and firing the same
// as a plain map of deadlines says.
TEST(TimerDriver, FollowsAModelOfItsDeadlines) {
  auto core = std::make_shared<LoweringCore>();
  detail::TimerDriver& timers = core->timers();
  const Instant t0{};
  Waker w;
  constexpr int kEntries = 200;
  std::vector<detail::TimerEntry> entries(kEntries);
  std::map<int, Instant> model;
  std::mt19937 rng(7);
  auto check = [&](int step) {
    ASSERT_EQ(timers.armed_count(), model.size()) << "step " << step;
    std::optional<Instant> front;
    for (const auto& [i, at] : model) front = front ? std::min(*front, at) : at;
    ASSERT_EQ(timers.next_deadline(), front) << "step " << step;
  };
  Instant now = t0;
  for (int step = 0; step < 5000; ++step) {
    const int i = static_cast<int>(rng() % kEntries);
    const Instant at = now + std::chrono::milliseconds(rng() % 1000);
    switch (rng() % 4) {
      case 0:
      case 1:
        timers.arm(entries[i], at, w);
        model[i] = at;
        break;
      case 2:
        timers.rearm(entries[i], at);
        if (model.contains(i)) model[i] = at;
        break;
      default:
        timers.disarm(entries[i]);
        model.erase(i);
    }
    if (step % 50 == 49) {
      now += std::chrono::milliseconds(rng() % 400);
      (void)timers.fire_due(now);
      std::erase_if(model, [&](const auto& kv) { return kv.second <= now; });
      for (int k = 0; k < kEntries; ++k) {
        ASSERT_EQ(entries[k].heap_index != detail::TimerEntry::kUnregistered, model.contains(k))
            << "entry " << k << " at step " << step;
      }
    }
    check(step);
  }
  for (auto& e : entries) timers.disarm(e);
}

// Arms a sleep with the reactor and goes on without waiting for it.
struct ArmOnly {
  Sleep* s;
  Poll<void> poll(Context& cx) {
    (void)s->poll(cx);
    return ready;
  }
};

// The real runtime's wake-up armed for an earlier deadline re-arms for the later one.
TEST(Sleep, RealRuntimeSleepMovedLaterFiresAtTheLaterDeadline) {
  Runtime rt = Runtime::current_thread();
  auto out = rt.block_on([]() -> Task<Duration> {
    const auto start = std::chrono::steady_clock::now();
    Sleep s = sleep(20ms);
    co_await ArmOnly{&s};
    s.reset(s.deadline() + 60ms);
    co_await s;
    co_return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  }());
  EXPECT_GE(out, 80ms);
  // A lost re-arm would never fire at all; a busy machine only makes it late.
  EXPECT_LT(out, 30s);
}

// Before a quiet reactor blocks it takes back a wake-up that no deadline needs any more. A
// deadline armed after that, even for the very instant of the one that went, wakes it again.
TEST(Sleep, RealRuntimeWakeUpTakenBackByAQuietReactorArmsAgain) {
  Runtime rt = Runtime::current_thread();
  auto dropped = std::make_shared<testkit::Gate>();
  auto rearmed = std::make_shared<testkit::Gate>();
  auto give_up = std::make_shared<testkit::Gate>();
  std::promise<void> finished;
  std::thread other([=, done = finished.get_future()] {
    std::this_thread::sleep_for(10ms);
    dropped->open();
    std::this_thread::sleep_for(10ms);
    rearmed->open();
    // Bounds the test: a wake-up that is never armed again fails it instead of hanging.
    if (done.wait_for(20s) == std::future_status::timeout) give_up->open();
  });
  struct FiresFirst {
    Sleep* s;
    testkit::Gate::Wait give_up;
    Poll<bool> poll(Context& cx) {
      // The bound first: by then the deadline is long past.
      if (give_up.poll(cx).is_ready()) return false;
      if (s->poll(cx).is_ready()) return true;
      return pending;
    }
  };
  const bool fired =
      rt.block_on([](std::shared_ptr<testkit::Gate> dropped, std::shared_ptr<testkit::Gate> rearmed,
                     std::shared_ptr<testkit::Gate> give_up) -> Task<bool> {
        const Instant at = runtime::now() + 40ms;
        {
          Sleep first(Handle::current(), at);
          co_await ArmOnly{&first};
          co_await dropped->wait();  // the reactor arms its wake-up for `at` meanwhile
        }
        co_await rearmed->wait();  // no deadline is left while the reactor waits for this
        Sleep second(Handle::current(), at);
        FiresFirst fires{&second, give_up->wait()};
        co_return co_await fires;
      }(dropped, rearmed, give_up));
  finished.set_value();
  other.join();
  EXPECT_TRUE(fired) << "the deadline armed again never fired";
}

TEST(Sleep, RealRuntimeTimersFireInOrder) {
  Runtime rt = Runtime::multi_thread(8);
  std::mutex mu;
  struct Stamp {
    Sleep sleep;
    int id;
    std::vector<std::pair<int, Instant>>* fired;
    std::mutex* mu;
    Poll<void> poll(Context& cx) {
      if (sleep.poll(cx).is_pending()) return pending;
      std::lock_guard lock(*mu);
      fired->emplace_back(id, runtime::now());
      return ready;
    }
  };
  std::vector<std::pair<int, Instant>> fired;
  const Instant start = rt.handle().now();
  std::vector<JoinHandle<void>> hs;
  for (int i : {3, 1, 2})
    hs.push_back(rt.spawn(Stamp{Sleep(rt.handle(), start + i * 100ms), i, &fired, &mu}));
  for (auto& h : hs) ASSERT_TRUE(rt.block_on(std::move(h)).has_value());
  // Which worker gets to record first depends on the machine's load, so the order is checked
  // the way it cannot be disturbed: no timer fires before its own deadline, which any mix-up
  // of the three deadlines would break for at least one of them.
  ASSERT_EQ(fired.size(), 3u);
  for (const auto& [id, at] : fired) EXPECT_GE(at - start, id * 100ms) << "timer " << id;
}

TEST(Interval, TicksOnScheduleAndSkipsMissedTicks) {
  ManualRuntime rt;
  const Instant start = rt.now();
  Interval iv(rt.handle(), start, 2s);
  Waker w;
  Context cx(w);
  auto tick = [&]() -> std::optional<Duration> {
    auto r = iv.poll_tick(cx);
    if (r.is_pending()) return std::nullopt;
    return r.value() - start;
  };
  EXPECT_EQ(tick(), 0s);  // the first tick is due at once
  EXPECT_EQ(tick(), std::nullopt);
  rt.advance(2s);
  EXPECT_EQ(tick(), 2s);
  rt.advance(7s);  // now 9 s: ticks at 4, 6, 8 were missed
  EXPECT_EQ(tick(), 4s);
  EXPECT_EQ(tick(), std::nullopt);  // next on schedule is 10 s, not a burst
  rt.advance(1s);
  EXPECT_EQ(tick(), 10s);
  iv.reset();  // restart from now (10 s)
  rt.advance(1s);
  EXPECT_EQ(tick(), std::nullopt);
  rt.advance(1s);
  EXPECT_EQ(tick(), 12s);
}

TEST(Timeout, InnerFutureOrDeadlineWhicheverComesFirst) {
  ManualRuntime rt;
  auto gate = std::make_shared<testkit::Gate>();
  auto h = rt.handle();
  struct OpenAt {
    Sleep sleep;
    std::shared_ptr<testkit::Gate> gate;
    Poll<void> poll(Context& cx) {
      if (sleep.poll(cx).is_pending()) return pending;
      gate->open();
      return ready;
    }
  };
  rt.spawn(OpenAt{Sleep(h, rt.now() + 3s), gate}).detach();
  {
    auto entered = h.enter();
    auto late = timeout(1s, gate->wait());
    auto r = rt.run_until(late);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "deadline has elapsed");
    auto in_time = timeout(5s, gate->wait());
    EXPECT_TRUE(rt.run_until(in_time).has_value());
  }
  // Ready at the deadline itself: the inner future wins.
  auto entered = h.enter();
  auto at_deadline = timeout(0s, testkit::Ready<int>{9});
  auto r = rt.run_until(at_deadline);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 9);
}

}  // namespace
}  // namespace runtime

namespace runtime {
namespace {

// Many tasks re-arming timers at once on the real runtime: each wakes no earlier than its
// deadline and none is left waiting.
TEST(Sleep, StressReArmingOnTheRealRuntime) {
  Runtime rt = Runtime::multi_thread(8);
  struct Repeat {
    Sleep sleep;
    int left;
    int early = 0;
    Poll<int> poll(Context& cx) {
      for (;;) {
        if (sleep.poll(cx).is_pending()) return pending;
        if (sleep.clock_now() < sleep.deadline()) ++early;
        if (--left == 0) return early;
        // Alternate short and shorter deadlines, some moved earlier after arming.
        sleep.reset(sleep.clock_now() + std::chrono::microseconds(100 + 37 * (left % 7)));
      }
    }
  };
  std::vector<JoinHandle<int>> hs;
  for (int i = 0; i < 200; ++i)
    hs.push_back(rt.spawn(Repeat{Sleep(rt.handle(), rt.handle().now()), 20}));
  for (auto& h : hs) {
    auto out = rt.block_on(std::move(h));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, 0);
  }
  EXPECT_EQ(rt.handle().core().timers().armed_count(), 0u);
}

// A timer armed by a task must reach the reactor whichever worker drives it: one that is blocked
// in it already, or (with the other worker held) the very worker that armed it, once idle.
TEST(Sleep, RealRuntimeTimersArmedFromWorkersFireWhileAnotherPolls) {
  struct Case {
    const char* what;
    std::size_t workers;
    bool hold_one;
  };
  for (const Case& c : {Case{"two idle workers", 2, false}, Case{"one of two held", 2, true},
                        Case{"one of three held", 3, true}}) {
    Runtime rt = Runtime::multi_thread(c.workers);
    std::atomic<bool> running{false}, release{false};
    std::optional<JoinHandle<void>> hold;
    if (c.hold_one) hold = hold_one_worker(rt, running, release);
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto early = std::make_shared<std::atomic<int>>(0);  // fired before their deadline
    std::this_thread::sleep_for(20ms);  // lets an idle worker settle into the reactor
    auto task = rt.spawn([](std::shared_ptr<std::atomic<bool>> done,
                            std::shared_ptr<std::atomic<int>> early) -> Task<void> {
      for (int i = 0; i < 10; ++i) {
        const Instant deadline = runtime::now() + 5ms;
        co_await sleep_until(deadline);
        if (runtime::now() < deadline) early->fetch_add(1);
      }
      done->store(true);
    }(done, early));
    testkit::spin_until([&] { return done->load(); });
    EXPECT_TRUE(done->load()) << c.what;
    EXPECT_EQ(early->load(), 0) << c.what;
    release = true;
    if (hold) {
      EXPECT_TRUE(rt.block_on(std::move(*hold)).has_value());
    }
    if (done->load()) {
      EXPECT_TRUE(rt.block_on(std::move(task)).has_value());
    }
  }
}

// A task that sleeps again and again, the way a connection's timers are re-armed all the time,
// allocates nothing once warm: the reactor's timer wait is armed by the owner on its way into
// the reactor (outside it, where Asio keeps no memory for reuse) and moved earlier and later.
TEST(Sleep, RealRuntimeTimersReArmedOverAndOverAllocateNothing) {
  for (std::size_t workers : {1, 2}) {
    Runtime rt = Runtime::multi_thread(workers);
    auto allocations = rt.block_on(rt.spawn([]() -> Task<std::uint64_t> {
      Sleep far(Handle::current(), runtime::now() + 1h);
      std::uint64_t from = 0;
      for (int i = 0; i < 300; ++i) {
        if (i == 100) from = base::testing::allocations();
        co_await ArmOnly{&far};
        // Lowered while armed, then raised past the next sleep's deadline.
        far.reset(runtime::now() + std::chrono::microseconds(300 + 50 * (i % 3)));
        co_await ArmOnly{&far};
        far.reset(runtime::now() + 1h);
        co_await sleep(100us);
      }
      co_return base::testing::allocations() - from;
    }()));
    ASSERT_TRUE(allocations.has_value());
    EXPECT_EQ(*allocations, 0u) << workers << " workers";
  }
}

// The reactor's owner lowers a timer from a task it was woken into and then keeps its thread:
// the worker that the watchdog hands the reactor to must arm the earlier deadline, not leave it
// for the busy one.
TEST(Sleep, RealRuntimeTimerLoweredByABusyOwnerFiresMeanwhile) {
  Runtime rt = Runtime::multi_thread(2);
  auto far = std::make_shared<Sleep>(rt.handle(), Clock::now() + 1h);
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto waiter = rt.spawn(
      [](std::shared_ptr<Sleep> far, std::shared_ptr<std::atomic<bool>> fired) -> Task<void> {
        co_await *far;
        fired->store(true);
      }(far, fired));
  std::this_thread::sleep_for(20ms);  // the waiter's deadline is the reactor's front
  auto busy = rt.spawn(
      [](std::shared_ptr<Sleep> far, std::shared_ptr<std::atomic<bool>> fired) -> Task<bool> {
        co_await sleep(1ms);  // woken by the reactor: this runs on its owner
        far->reset(runtime::now() + 5ms);
        const auto give_up = Clock::now() + 10s;
        while (!fired->load() && Clock::now() < give_up) {
        }
        co_return fired->load();
      }(far, fired));
  auto seen = rt.block_on(std::move(busy));
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(*seen);
  EXPECT_TRUE(rt.block_on(std::move(waiter)).has_value());
}

}  // namespace
}  // namespace runtime
