#include "runtime/runtime.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "runtime/task.hpp"
#include "runtime/test_futures.hpp"
#include "runtime/time.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using testkit::Gate;
using testkit::hold_one_worker;

TEST(Runtime, SpawnedTaskOutputReachesJoinHandle) {
  for (auto flavor : {Runtime::Flavor::MultiThread, Runtime::Flavor::CurrentThread}) {
    Runtime rt(Runtime::Options{.flavor = flavor, .worker_threads = 8});
    auto handle = rt.spawn(testkit::Ready<int>{42});
    auto out = rt.block_on(std::move(handle));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, 42);
  }
}

// The default is one worker per processor the process may use, not per processor of the
// machine: a pinned agent would otherwise run threads that only take turns on its CPUs.
TEST(Runtime, DefaultWorkersFollowTheCpusTheThreadMayRunOn) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator{});
  };
  const auto alone = threads();
  std::ptrdiff_t started = 0;
  {
    Runtime rt = Runtime::multi_thread();
    rt.block_on([]() -> Task<void> { co_return; }());
    started = threads() - alone;
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(started, 1) << "threads started for a runtime confined to one CPU";
}

TEST(Runtime, WakeBeforeFirstPollIsNotLost) {
  Runtime rt = Runtime::multi_thread(8);
  auto gate = std::make_shared<Gate>();
  gate->open();  // nobody waits yet
  auto out = rt.block_on(rt.spawn(gate->wait()));
  EXPECT_TRUE(out.has_value());
}

// A future that wakes itself from inside its own poll, and from another thread right after
// returning pending: both wakes land while the task is running.
struct SelfWaking {
  int polls_left;
  std::atomic<int>* concurrent;
  std::atomic<int>* max_concurrent;
  Poll<int> poll(Context& cx) {
    int now = concurrent->fetch_add(1) + 1;
    int seen = max_concurrent->load();
    while (now > seen && !max_concurrent->compare_exchange_weak(seen, now)) {
    }
    std::this_thread::yield();
    concurrent->fetch_sub(1);
    if (--polls_left == 0) return 7;
    if (polls_left % 2) {
      cx.waker().wake_by_ref();
    } else {
      std::thread([w = cx.waker()]() mutable { w.wake(); }).detach();
    }
    return pending;
  }
};

TEST(Runtime, WakeWhileRunningRepollsAndNeverPollsConcurrently) {
  Runtime rt = Runtime::multi_thread(8);
  constexpr int kTasks = 64;
  std::vector<std::atomic<int>> concurrent(kTasks);
  std::atomic<int> max_concurrent{0};
  std::vector<JoinHandle<int>> handles;
  for (int i = 0; i < kTasks; ++i)
    handles.push_back(rt.spawn(SelfWaking{50, &concurrent[i], &max_concurrent}));
  for (auto& h : handles) {
    auto out = rt.block_on(std::move(h));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, 7);
  }
  EXPECT_EQ(max_concurrent.load(), 1);
}

// Polls itself again and again, noting the order of polls among several such tasks.
struct Yielder {
  int polls_left;
  int tag;
  std::mutex* mu;
  std::vector<int>* order;
  Poll<int> poll(Context& cx) {
    {
      std::lock_guard lock(*mu);
      order->push_back(tag);
    }
    if (--polls_left == 0) return tag;
    cx.waker().wake_by_ref();
    return pending;
  }
};

// A task that woke itself goes behind every other queued task: a worker that keeps yielding
// tasks on its own thread still takes them in turn.
TEST(Runtime, YieldingTasksTakeTurns) {
  Runtime rt = Runtime::multi_thread(1);
  std::atomic<bool> running{false}, release{false};
  auto hold = hold_one_worker(rt, running, release);
  std::mutex mu;
  std::vector<int> order;
  auto a = rt.spawn(Yielder{100, 1, &mu, &order});
  auto b = rt.spawn(Yielder{100, 2, &mu, &order});
  release = true;
  ASSERT_TRUE(rt.block_on(std::move(hold)).has_value());
  ASSERT_TRUE(rt.block_on(std::move(a)).has_value());
  ASSERT_TRUE(rt.block_on(std::move(b)).has_value());
  ASSERT_EQ(order.size(), 200u);
  for (std::size_t i = 1; i < order.size(); ++i) EXPECT_NE(order[i], order[i - 1]) << "poll " << i;
}

// Two loaded pipeline stages that a worker queued for itself: each poll works a while and stops
// at its bound, waking itself to go on. Sharing that worker, they would take turns on it while
// the other slept; a stage that keeps coming back while its worker has the other lined up goes
// to the idle worker, and from then on the two run side by side.
struct BusyStage {
  std::atomic<int>* running;  // stages inside a poll right now
  std::atomic<bool>* overlapped;
  int polls_left;
  Poll<void> poll(Context& cx) {
    if (running->fetch_add(1) > 0) overlapped->store(true);
    const auto until = std::chrono::steady_clock::now() + 20us;
    while (std::chrono::steady_clock::now() < until) {
      if (running->load() > 1) overlapped->store(true);
    }
    running->fetch_sub(1);
    if (overlapped->load() || --polls_left == 0) return ready;
    cx.waker().wake_by_ref();
    return pending;
  }
};

TEST(Runtime, StagesThatKeepYieldingOnOneWorkerSpreadToAnIdleOne) {
  Runtime rt = Runtime::multi_thread(2);
  // A bound on polls, not time: on a loaded machine the woken worker gets its turn long before
  // the stages' worker has done 2,000 polls; kept together, they would take turns for far longer.
  auto run_pair = [&rt](int polls) {
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    auto parent = rt.spawn(
        [](std::atomic<int>* running, std::atomic<bool>* overlapped, int polls) -> Task<void> {
          // Spawned from a worker, both wait for that worker: one in its slot, one in the queue.
          auto a = Handle::current().spawn(BusyStage{running, overlapped, polls});
          auto b = Handle::current().spawn(BusyStage{running, overlapped, polls});
          co_await std::move(a);
          co_await std::move(b);
        }(&running, &overlapped, polls));
    EXPECT_TRUE(rt.block_on(std::move(parent)).has_value());
    return overlapped.load();
  };
  // A first pair pays for what runs for the first time, which could make the spawning poll long
  // enough to spread the pair for that reason alone.
  (void)run_pair(50);
  std::this_thread::sleep_for(20ms);  // one worker settles into the reactor, the other sleeps
  EXPECT_TRUE(run_pair(2000)) << "two yielding stages kept sharing one worker";
}

// A driver going round its own loop a few times for one packet's chain, with another lined up
// behind it on the same worker: in sparse traffic it stays there, where a hand-off would wake a
// sleeper for polls that are over in microseconds.
struct ChainLog {
  std::mutex mu;
  std::set<std::thread::id> threads;
  // Each poll's start and end, and the end of the spawning.
  std::vector<std::chrono::steady_clock::time_point> marks;
  void mark() {
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
    marks.push_back(std::chrono::steady_clock::now());
  }
};

struct LoopingDriver {
  ChainLog* log;
  int polls_left;
  Poll<void> poll(Context& cx) {
    log->mark();
    // Cold code takes a while even for a short loop: time for a woken sleeper to arrive.
    const auto until = std::chrono::steady_clock::now() + 10us;
    while (std::chrono::steady_clock::now() < until) {
    }
    log->mark();
    if (--polls_left == 0) return ready;
    cx.waker().wake_by_ref();
    return pending;
  }
};

TEST(Runtime, DriversGoingRoundTheirLoopInSparseTrafficStayOnTheirWorker) {
  Runtime rt = Runtime::multi_thread(2);
  // An attempt proves nothing when preemption stretched the spawning poll into a hand-off of its
  // own, or stalled the chain anywhere long enough for a queued driver to count as waiting
  // (which a thread's stall shows as a gap between two marks); another is made then. A busy
  // machine can still hand off a clean attempt now and then (the sleeper not yet settled), and a
  // scheduler that hands such drivers off keeps one now and then when the sleeper is slow to
  // come: the verdict is the clean attempts' majority.
  int clean = 0, stayed = 0;
  for (int attempt = 0; attempt < 200 && clean < 20; ++attempt) {
    std::this_thread::sleep_for(20ms);  // one worker waits in the reactor, the other sleeps
    ChainLog log;
    auto parent = rt.spawn([](ChainLog* log) -> Task<bool> {
      const auto start = std::chrono::steady_clock::now();
      auto a = Handle::current().spawn(LoopingDriver{log, 7});
      auto b = Handle::current().spawn(LoopingDriver{log, 7});
      const bool spawned_in_time = std::chrono::steady_clock::now() - start < 30us;
      log->mark();
      co_await std::move(a);
      co_await std::move(b);
      co_return spawned_in_time;
    }(&log));
    auto spawned_in_time = rt.block_on(std::move(parent));
    ASSERT_TRUE(spawned_in_time.has_value());
    std::ranges::sort(log.marks);
    bool no_stall = true;
    for (std::size_t i = 1; i < log.marks.size(); ++i)
      no_stall = no_stall && log.marks[i] - log.marks[i - 1] < 100us;
    if (!*spawned_in_time || !no_stall) continue;
    ++clean;
    if (log.threads.size() == 1) ++stayed;
  }
  if (clean < 5) GTEST_SKIP() << "the attempts' chains were stretched past the bounds";
  EXPECT_GT(2 * stayed, clean) << "a driver going round its loop was handed to another worker in "
                               << clean - stayed << " of " << clean << " clean attempts";
}

// Many wakers of one task, racing from many threads: every burst of wakes is followed by a poll
// that sees the counter, so the task finishes exactly when the counter reaches the total.
struct CounterWait {
  std::shared_ptr<testkit::Counter> counter;
  int target;
  Poll<int> poll(Context& cx) {
    counter->register_waker(cx.waker());
    if (counter->value() >= target) return counter->value();
    return pending;
  }
};

TEST(Runtime, StressManyThreadsWakingTasks) {
  Runtime rt = Runtime::multi_thread(8);
  constexpr int kTasks = 32, kThreads = 8, kIncrements = 500;
  std::vector<std::shared_ptr<testkit::Counter>> counters;
  std::vector<JoinHandle<int>> handles;
  for (int i = 0; i < kTasks; ++i) {
    counters.push_back(std::make_shared<testkit::Counter>());
    handles.push_back(rt.spawn(CounterWait{counters.back(), kThreads * kIncrements}));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int n = 0; n < kIncrements; ++n)
        for (auto& c : counters) c->increment();
    });
  }
  for (auto& t : threads) t.join();
  for (auto& h : handles) {
    auto out = rt.block_on(std::move(h));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, kThreads * kIncrements);
  }
}

// Tasks wake each other around a ring; each hop spawns no thread, so this exercises the run
// queue under contention.
TEST(Runtime, StressTasksWakingEachOther) {
  Runtime rt = Runtime::multi_thread(8);
  constexpr int kRing = 16, kRounds = 300;
  std::vector<std::shared_ptr<testkit::Counter>> counters;
  for (int i = 0; i < kRing; ++i) counters.push_back(std::make_shared<testkit::Counter>());
  struct Hop {
    std::vector<std::shared_ptr<testkit::Counter>>* ring;
    int index;
    int round = 0;
    Poll<int> poll(Context& cx) {
      auto& mine = (*ring)[index];
      auto& next = (*ring)[(index + 1) % ring->size()];
      for (;;) {
        mine->register_waker(cx.waker());
        // Task 0 starts each round; the others follow their predecessor.
        int expected = index == 0 ? round : round + 1;
        if (mine->value() < expected) return pending;
        next->increment();
        if (++round == kRounds) return round;
      }
    }
  };
  std::vector<JoinHandle<int>> handles;
  for (int i = 0; i < kRing; ++i) handles.push_back(rt.spawn(Hop{&counters, i}));
  for (auto& h : handles) {
    auto out = rt.block_on(std::move(h));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, kRounds);
  }
}

// Aborts racing with wakes and polls from many threads: every handle resolves, to the output or
// to cancelled, and every future is dropped exactly once.
TEST(Runtime, StressAbortRacingWithWakes) {
  Runtime rt = Runtime::multi_thread(8);
  constexpr int kTasks = 400;
  auto dropped = std::make_shared<std::atomic<int>>(0);
  std::vector<std::shared_ptr<testkit::Counter>> counters;
  std::vector<JoinHandle<int>> handles;
  for (int i = 0; i < kTasks; ++i) {
    counters.push_back(std::make_shared<testkit::Counter>());
    handles.push_back(rt.spawn(testkit::CountDrop(CounterWait{counters.back(), 4 * 50}, dropped)));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 50; ++n) {
        for (auto& c : counters) c->increment();
        for (int i = t; i < kTasks; i += 8) handles[i].abort();  // half the tasks, racing
      }
    });
  }
  for (auto& t : threads) t.join();
  int cancelled = 0;
  for (int i = 0; i < kTasks; ++i) {
    auto out = rt.block_on(std::move(handles[i]));
    if (!out) {
      EXPECT_TRUE(out.error().is_cancelled());
      ++cancelled;
    }
  }
  EXPECT_LE(cancelled, kTasks / 2);
  EXPECT_EQ(dropped->load(), kTasks);
}

TEST(Runtime, AbortCancelsAtNextSuspensionAndDropsFuture) {
  Runtime rt = Runtime::multi_thread(8);
  auto gate = std::make_shared<Gate>();
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto handle = rt.spawn(testkit::DropFlag(gate->wait(), dropped));
  handle.abort();
  auto out = rt.block_on(std::move(handle));
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().is_cancelled());
  EXPECT_EQ(out.error().message(), fmt::format("task {} was cancelled", out.error().task_id()));
  EXPECT_TRUE(dropped->load());
}

TEST(Runtime, DroppingHandlesDetachesOrAbortsAsAsked) {
  Runtime rt = Runtime::multi_thread(8);
  auto gate = std::make_shared<Gate>();
  auto detached_done = std::make_shared<std::atomic<bool>>(false);
  auto aborted_dropped = std::make_shared<std::atomic<bool>>(false);
  {
    auto detached = rt.spawn(testkit::SetOnReady(gate->wait(), detached_done));
    auto aborting = rt.spawn(testkit::DropFlag(gate->wait(), aborted_dropped)).abort_on_drop();
  }
  // The aborted task is dropped without the gate opening.
  testkit::spin_until([&] { return aborted_dropped->load(); });
  gate->open();
  testkit::spin_until([&] { return detached_done->load(); });
  EXPECT_TRUE(detached_done->load());
}

TEST(Runtime, AbortAfterCompletionKeepsOutput) {
  Runtime rt = Runtime::multi_thread(8);
  auto handle = rt.spawn(testkit::Ready<int>{5});
  testkit::spin_until([&] { return handle.is_finished(); });
  handle.abort();
  auto out = rt.block_on(std::move(handle));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, 5);
}

TEST(Runtime, SpawnFromInsideTaskAndThroughCurrentHandle) {
  Runtime rt = Runtime::multi_thread(8);
  struct Outer {
    std::optional<JoinHandle<int>> inner;
    Poll<int> poll(Context& cx) {
      if (!inner) inner = Handle::current().spawn(testkit::Ready<int>{3});
      auto r = inner->poll(cx);
      if (r.is_pending()) return pending;
      return r.value().value() + 1;
    }
  };
  auto out = rt.block_on(rt.spawn(Outer{}));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, 4);
  EXPECT_FALSE(Handle::try_current().has_value());
}

TEST(Runtime, ShutdownDropsPendingTasksAndReportsCancelled) {
  auto dropped = std::make_shared<std::atomic<int>>(0);
  auto gate = std::make_shared<Gate>();
  std::vector<JoinHandle<void>> handles;
  {
    Runtime rt = Runtime::multi_thread(8);
    for (int i = 0; i < 10; ++i)
      handles.push_back(rt.spawn(testkit::CountDrop(gate->wait(), dropped)));
    rt.shutdown();
    EXPECT_EQ(dropped->load(), 10);
    // Spawning after shutdown gives a task that is already cancelled.
    auto late = rt.spawn(testkit::Ready<int>{1});
    EXPECT_TRUE(late.is_finished());
  }
  gate->open();  // wakes nobody: the waits are gone
  for (auto& h : handles) EXPECT_TRUE(h.is_finished());
}

TEST(Runtime, BlockingPoolRunsJobsOffTheWorkers) {
  Runtime rt(Runtime::Options{.worker_threads = 2, .max_blocking_threads = 3});
  std::atomic<int> running{0}, peak{0};
  std::vector<JoinHandle<int>> jobs;
  for (int i = 0; i < 12; ++i) {
    jobs.push_back(rt.spawn_blocking([&, i] {
      int n = running.fetch_add(1) + 1;
      int p = peak.load();
      while (n > p && !peak.compare_exchange_weak(p, n)) {
      }
      std::this_thread::sleep_for(2ms);
      running.fetch_sub(1);
      EXPECT_TRUE(Handle::try_current().has_value());
      return i * i;
    }));
  }
  for (int i = 0; i < 12; ++i) {
    auto out = rt.block_on(std::move(jobs[i]));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, i * i);
  }
  EXPECT_LE(peak.load(), 3);
}

TEST(Runtime, CurrentThreadFlavourRunsTasksOnTheCallingThread) {
  Runtime rt = Runtime::current_thread();
  const auto main_id = std::this_thread::get_id();
  std::atomic<bool> same{false};
  auto gate = std::make_shared<Gate>();
  auto task = rt.spawn(testkit::OnPoll([&] { same = std::this_thread::get_id() == main_id; }));
  // A wake from a foreign thread must reach the loop parked inside block_on.
  std::thread opener([gate] {
    std::this_thread::sleep_for(5ms);
    gate->open();
  });
  rt.block_on(gate->wait());
  opener.join();
  EXPECT_TRUE(rt.block_on(std::move(task)).has_value());
  EXPECT_TRUE(same.load());
}

// The thread inside the current-thread flavour's `block_on` waits in the reactor when it has
// nothing to run. Work that another thread makes for it must bring it out: a wake, a spawn, or a
// blocking job finishing on its pool thread.
TEST(Runtime, CurrentThreadFlavourLeavesTheReactorForWorkFromOtherThreads) {
  enum class From { Wake, Spawn, BlockingJob };
  struct Case {
    const char* what;
    From from;
  };
  for (const Case& c : {Case{"a wake", From::Wake}, Case{"a spawn", From::Spawn},
                        Case{"a blocking job", From::BlockingJob}}) {
    SCOPED_TRACE(c.what);
    const From from = c.from;
    Runtime rt = Runtime::current_thread();
    auto gate = std::make_shared<Gate>();
    auto finished = std::make_shared<Gate>();
    std::optional<JoinHandle<void>> task;
    std::thread other;
    auto open_finished = [finished] { finished->open(); };
    switch (from) {
      case From::Wake:
        task =
            rt.spawn([](std::shared_ptr<Gate> gate, std::shared_ptr<Gate> finished) -> Task<void> {
              co_await gate->wait();
              finished->open();
            }(gate, finished));
        other = std::thread([gate] {
          std::this_thread::sleep_for(10ms);
          gate->open();
        });
        break;
      case From::Spawn:
        other = std::thread([handle = rt.handle(), open_finished] {
          std::this_thread::sleep_for(10ms);
          handle.spawn(testkit::OnPoll(open_finished));
        });
        break;
      case From::BlockingJob:
        task = rt.spawn([](std::shared_ptr<Gate> finished) -> Task<void> {
          co_await spawn_blocking([] { std::this_thread::sleep_for(10ms); });
          finished->open();
        }(finished));
        break;
    }
    // A timer of its own bounds the wait, so that a missed wake fails rather than hangs.
    const Instant deadline = rt.handle().now() + 20s;
    auto out = rt.block_on(Timeout(finished->wait(), Sleep(rt.handle(), deadline)));
    EXPECT_TRUE(out.has_value()) << "the work waited for the deadline";
    if (other.joinable()) other.join();
    if (task) {
      EXPECT_TRUE(rt.block_on(std::move(*task)).has_value());
    }
  }
}

// A worker that queues tasks behind its own slot comes back for them, but a long poll on that
// worker must not keep them waiting: another worker takes them, whether that worker sleeps (the
// long poll runs on the reactor's owner, woken by a timer) or drives the reactor.
TEST(Runtime, TasksQueuedBehindALongPollStillRun) {
  for (bool on_owner : {true, false}) {
    SCOPED_TRACE(on_owner ? "the long poll runs on the reactor's owner" : "the owner is idle");
    Runtime rt = Runtime::multi_thread(2);
    std::vector<std::shared_ptr<Gate>> gates;
    std::vector<std::shared_ptr<std::atomic<bool>>> ran;
    std::vector<JoinHandle<void>> waiters;
    for (int i = 0; i < 3; ++i) {
      gates.push_back(std::make_shared<Gate>());
      ran.push_back(std::make_shared<std::atomic<bool>>(false));
      waiters.push_back(rt.spawn(testkit::SetOnReady(gates.back()->wait(), ran.back())));
    }
    std::this_thread::sleep_for(20ms);  // all park; one worker settles into the reactor
    std::atomic<bool> release{false};
    auto hog = rt.spawn([](bool on_owner, std::vector<std::shared_ptr<Gate>> gates,
                           std::atomic<bool>& release) -> Task<void> {
      if (on_owner) co_await sleep(5ms);
      // Each wake displaces the one before from this worker's slot to the shared queue: the
      // first two wait there, the last in the slot.
      for (auto& g : gates) g->open();
      const auto deadline = std::chrono::steady_clock::now() + 40s;
      while (!release.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    }(on_owner, gates, release));
    testkit::spin_until([&] { return ran[0]->load() && ran[1]->load(); });
    EXPECT_TRUE(ran[0]->load() && ran[1]->load()) << "a queued task waited for the long poll";
    release = true;
    EXPECT_TRUE(rt.block_on(std::move(hog)).has_value());
    for (auto& w : waiters) EXPECT_TRUE(rt.block_on(std::move(w)).has_value());
  }
}

// Work for a sleeping worker wakes the one that fell asleep last: it ran most recently, so its
// caches are the warmest, where the one that has slept longest is the coldest to wake.
TEST(Runtime, WorkWakesTheWorkerThatFellAsleepLast) {
  Runtime rt = Runtime::multi_thread(4);
  std::this_thread::sleep_for(20ms);  // one worker settles into the reactor, the others sleep
  auto hold = [](std::atomic<bool>* running, std::atomic<bool>* release) -> Task<std::thread::id> {
    running->store(true);
    while (!release->load()) std::this_thread::yield();
    co_return std::this_thread::get_id();
  };
  auto here = []() -> Task<std::thread::id> { co_return std::this_thread::get_id(); };
  // Two workers are held and let go one after the other; then a fresh task must run on the one
  // let go last. Each order is tried, so that neither worker is the one woken by chance. A
  // worker not yet asleep when the next is let go spoils an attempt: a loaded machine may do that.
  bool both = false;
  for (int attempt = 0; attempt < 5 && !both; ++attempt) {
    both = true;
    for (bool second_last : {true, false}) {
      std::atomic<bool> running[2] = {false, false}, release[2] = {false, false};
      auto first = rt.spawn(hold(&running[0], &release[0]));
      testkit::spin_until([&] { return running[0].load(); });
      auto second = rt.spawn(hold(&running[1], &release[1]));
      testkit::spin_until([&] { return running[1].load(); });
      const int last = second_last ? 1 : 0;
      release[1 - last] = true;
      std::this_thread::sleep_for(10ms);
      release[last] = true;
      std::this_thread::sleep_for(10ms);
      auto ran_first = rt.block_on(std::move(first));
      auto ran_second = rt.block_on(std::move(second));
      ASSERT_TRUE(ran_first.has_value());
      ASSERT_TRUE(ran_second.has_value());
      ASSERT_NE(*ran_first, *ran_second);
      auto ran = rt.block_on(rt.spawn(here()));
      ASSERT_TRUE(ran.has_value());
      if (*ran != (second_last ? *ran_second : *ran_first)) both = false;
    }
  }
  EXPECT_TRUE(both) << "a fresh task woke a worker other than the last to fall asleep";
}

// A task woken by a worker that has been running for long would wait in that worker's slot until
// the long poll ends; it runs on another worker meanwhile instead, whether the long poll began on
// the reactor's owner (woken by a timer) or on a worker that took it from the queue. So does one
// the poll woke into the slot while it was still short.
TEST(Runtime, TaskWokenByALongPollRunsBesideIt) {
  for (bool on_owner : {true, false}) {
    SCOPED_TRACE(on_owner ? "the long poll runs on the reactor's owner" : "the owner is idle");
    Runtime rt = Runtime::multi_thread(2);
    auto early = std::make_shared<Gate>(), late = std::make_shared<Gate>();
    auto ran_early = std::make_shared<std::atomic<bool>>(false);
    auto ran_late = std::make_shared<std::atomic<bool>>(false);
    auto waiter_early = rt.spawn(testkit::SetOnReady(early->wait(), ran_early));
    auto waiter_late = rt.spawn(testkit::SetOnReady(late->wait(), ran_late));
    std::this_thread::sleep_for(20ms);  // the waiters park; one worker settles into the reactor
    auto hog = rt.spawn([](bool on_owner, std::shared_ptr<Gate> early, std::shared_ptr<Gate> late,
                           std::shared_ptr<std::atomic<bool>> ran_early,
                           std::shared_ptr<std::atomic<bool>> ran_late) -> Task<bool> {
      if (on_owner) co_await sleep(5ms);
      early->open();
      const auto busy_until = std::chrono::steady_clock::now() + 20ms;
      while (std::chrono::steady_clock::now() < busy_until) {
      }
      late->open();
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!(ran_early->load() && ran_late->load()) &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      co_return ran_early->load() && ran_late->load();
    }(on_owner, early, late, ran_early, ran_late));
    auto out = rt.block_on(std::move(hog));
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(*out) << "a woken task waited for the long poll that woke it (early "
                      << ran_early->load() << ", late " << ran_late->load() << ")";
    EXPECT_TRUE(rt.block_on(std::move(waiter_early)).has_value());
    EXPECT_TRUE(rt.block_on(std::move(waiter_late)).has_value());
  }
}

// In the chain of tasks that the reactor's owner runs on coming back from a long wait, a task that
// a poll wakes stays in the owner's slot even when the poll has run longer than a loaded
// pipeline's stage: code that waited runs cold, and a hand-off would add another thread's wake-up
// to a lone packet's path.
TEST(Runtime, TaskWokenSoonAfterALongWaitStaysOnItsWakersThread) {
  Runtime rt = Runtime::multi_thread(2);
  std::optional<bool> same;
  // A poll preempted past the longer bound proves nothing; another attempt is made then.
  for (int attempt = 0; attempt < 20 && !same; ++attempt) {
    auto gate = std::make_shared<Gate>();
    auto waiter = rt.spawn([](std::shared_ptr<Gate> gate) -> Task<std::thread::id> {
      co_await gate->wait();
      co_return std::this_thread::get_id();
    }(gate));
    std::this_thread::sleep_for(20ms);  // the waiter parks; one worker settles into the reactor
    auto waker = rt.spawn([](std::shared_ptr<Gate> gate) -> Task<std::optional<std::thread::id>> {
      // The owner waits in the reactor until the timer. It enters the reactor after this poll,
      // and under load it was held up so long that its wait fell below the watchdog's delay,
      // which makes it dense traffic, where a hand-off is right: the wait is long against that.
      const auto due = std::chrono::steady_clock::now() + 10ms;
      co_await sleep(10ms);
      const auto start = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - start < 100us) {
      }
      gate->open();
      // The runtime times the poll from when the timer handed it over, past `due`: a preemption
      // before this poll began counts there too, and under load it pushed the poll over.
      const bool in_time = std::chrono::steady_clock::now() - due < 220us;
      // Time enough for the other worker to take the task, had it been handed off.
      while (std::chrono::steady_clock::now() - start < 3ms) {
      }
      if (!in_time) co_return std::nullopt;
      co_return std::this_thread::get_id();
    }(gate));
    auto woke_on = rt.block_on(std::move(waker));
    auto ran_on = rt.block_on(std::move(waiter));
    ASSERT_TRUE(woke_on.has_value());
    ASSERT_TRUE(ran_on.has_value());
    if (*woke_on) same = **woke_on == *ran_on;
  }
  if (!same) GTEST_SKIP() << "every attempt's poll was preempted past the bound";
  EXPECT_TRUE(*same) << "the woken task was handed to another worker";
}

// Work that comes from outside the workers while every idle worker is the one blocked in the
// reactor must bring that worker out: there is no sleeper to signal instead.
TEST(Runtime, WorkArrivingWhileTheOnlyIdleWorkerPollsRunsPromptly) {
  struct Case {
    const char* what;
    std::size_t workers;
    bool hold_one;  // keeps the other worker busy, so the poller is the only idle one
    bool by_wake;   // a parked task woken from outside, else a fresh spawn
  };
  for (const Case& c :
       {Case{"spawn, one worker", 1, false, false}, Case{"wake, one worker", 1, false, true},
        Case{"spawn, the other worker busy", 2, true, false},
        Case{"wake, the other worker busy", 2, true, true}}) {
    Runtime rt = Runtime::multi_thread(c.workers);
    std::atomic<bool> running{false}, release{false};
    std::optional<JoinHandle<void>> hold;
    if (c.hold_one) hold = hold_one_worker(rt, running, release);
    auto gate = std::make_shared<Gate>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::optional<JoinHandle<void>> task;
    if (c.by_wake) task = rt.spawn(testkit::SetOnReady(gate->wait(), done));
    // Lets the idle worker settle into the reactor (and the waiter park) first.
    std::this_thread::sleep_for(20ms);
    if (c.by_wake) {
      gate->open();
    } else {
      task = rt.spawn(testkit::OnPoll([done] { done->store(true); }));
    }
    testkit::spin_until([&] { return done->load(); });
    EXPECT_TRUE(done->load()) << c.what;
    release = true;
    if (hold) {
      EXPECT_TRUE(rt.block_on(std::move(*hold)).has_value());
    }
    if (done->load()) {
      EXPECT_TRUE(rt.block_on(std::move(*task)).has_value());
    }
  }
}

}  // namespace
}  // namespace runtime
