#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/manual.hpp"
#include "runtime/runtime.hpp"
#include "runtime/test_futures.hpp"
#include "runtime/time.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;

// Pending for its first `pending_polls` polls (waking itself each time), then ready.
struct PendingFor {
  int pending_polls;
  int* polls;
  Poll<std::unique_ptr<int>> poll(Context& cx) {
    ++*polls;
    if (pending_polls-- > 0) {
      cx.waker().wake_by_ref();
      return pending;
    }
    return std::make_unique<int>(*polls);
  }
};

Task<int> add_one(int x) {
  co_await testkit::Ready<int>{0};
  co_return x + 1;
}

Task<std::string> outer(int* inner_polls, int* resumes) {
  ++*resumes;
  std::unique_ptr<int> a = co_await PendingFor{3, inner_polls};  // move-only result
  ++*resumes;
  int b = co_await add_one(*a);  // awaiting another Task
  ++*resumes;
  co_return std::to_string(b);
}

TEST(Task, AwaitsPendingFuturesWithoutResumingUntilReady) {
  ManualRuntime rt;
  int inner_polls = 0, resumes = 0;
  Task<std::string> t = outer(&inner_polls, &resumes);
  EXPECT_EQ(resumes, 0);  // lazy: nothing runs before the first poll
  Waker w;
  Context cx(w);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(t.poll(cx).is_pending());
    EXPECT_EQ(resumes, 1);  // the body stays suspended on the pending future
    EXPECT_EQ(inner_polls, i + 1);
  }
  auto r = t.poll(cx);
  ASSERT_TRUE(r.is_ready());
  EXPECT_EQ(r.value(), "5");  // the inner future was ready on its 4th poll
  EXPECT_EQ(resumes, 3);
}

Task<void> sleeper(std::vector<Duration>* log, Instant start) {
  Sleep s = sleep(1s);
  co_await s;  // awaited by reference
  log->push_back(s.clock_now() - start);
  s.reset(s.deadline() + 2s);
  co_await s;
  log->push_back(s.clock_now() - start);
}

TEST(Task, AwaitsAnLvalueTimerAndReArmsIt) {
  ManualRuntime rt;
  std::vector<Duration> log;
  auto out = rt.run_until(rt.spawn(sleeper(&log, rt.now())));
  EXPECT_TRUE(out.has_value());
  EXPECT_EQ(log, (std::vector<Duration>{1s, 3s}));
}

Task<int> wait_gate(std::shared_ptr<testkit::Gate> gate, int v) {
  co_await gate->wait();
  co_return v;
}

TEST(Task, RunsOnTheMultiThreadRuntimeWokenFromAnotherThread) {
  Runtime rt = Runtime::multi_thread(8);
  auto gate = std::make_shared<testkit::Gate>();
  std::vector<JoinHandle<int>> hs;
  for (int i = 0; i < 100; ++i) hs.push_back(rt.spawn(wait_gate(gate, i)));
  std::thread opener([gate] { gate->open(); });
  int sum = 0;
  for (auto& h : hs) sum += rt.block_on(std::move(h)).value();
  opener.join();
  EXPECT_EQ(sum, 4950);
}

TEST(Task, AbortedTaskDestroysTheCoroutineFrame) {
  ManualRuntime rt;
  auto gate = std::make_shared<testkit::Gate>();
  auto h = rt.spawn(wait_gate(gate, 1));
  rt.run_until_stalled();
  EXPECT_GT(gate.use_count(), 1);  // the frame holds it
  h.abort();
  auto out = rt.run_until(std::move(h));
  EXPECT_FALSE(out.has_value());
  EXPECT_EQ(gate.use_count(), 1);
}

// Pending on its first poll (waking itself), then ready with `value`, or with an error when `value`
// is `fail_at`: every await suspends the body, and the next poll resumes it.
struct YieldOnce {
  int value;
  int fail_at;
  bool yielded = false;
  Poll<std::expected<int, std::error_code>> poll(Context& cx) {
    if (!yielded) {
      yielded = true;
      cx.waker().wake_by_ref();
      return pending;
    }
    if (value == fail_at)
      return std::expected<int, std::error_code>(
          std::unexpected(std::make_error_code(std::errc::connection_reset)));
    return std::expected<int, std::error_code>(value);
  }
};

// The shape of a receive loop: suspends inside the loop on every item and has a second way out.
// Such a loop once came back from a resumed body with its vector's begin pointer replaced by
// whatever the resuming caller had left in a register.
Task<std::vector<std::string>> collect(int n, int fail_at) {
  std::vector<std::string> got;
  while (static_cast<int>(got.size()) < n) {
    auto r = co_await YieldOnce{static_cast<int>(got.size()), fail_at};
    if (!r) co_return got;
    got.push_back("item " + std::to_string(*r));
  }
  co_return got;
}

std::vector<std::string> expected_items(int n, int fail_at) {
  std::vector<std::string> v;
  for (int i = 0; i < n && i != fail_at; ++i) v.push_back("item " + std::to_string(i));
  return v;
}

struct CollectCase {
  int n;
  int fail_at;  // -1: never
};
constexpr CollectCase kCollectCases[] = {
    {0, -1},   // never suspends
    {1, -1},   // one suspension
    {40, -1},  // grows the vector across suspensions
    {40, 0},   // leaves by the second way before the first item
    {40, 33},  // leaves by the second way right after a growth
};

// What a body builds across suspensions reaches the joiner intact, however many tasks complete
// at once on however many threads, and whichever way the body leaves its loop.
TEST(Task, OutputBuiltAcrossSuspensionsInALoopArrivesIntact) {
  Runtime rt = Runtime::multi_thread(8);
  for (int round = 0; round < 20; ++round) {
    std::vector<JoinHandle<std::vector<std::string>>> hs;
    for (const auto& c : kCollectCases)
      for (int copy = 0; copy < 10; ++copy) hs.push_back(rt.spawn(collect(c.n, c.fail_at)));
    std::size_t i = 0;
    for (const auto& c : kCollectCases) {
      for (int copy = 0; copy < 10; ++copy) {
        auto out = rt.block_on(std::move(hs[i++]));
        ASSERT_TRUE(out.has_value());
        const auto want = expected_items(c.n, c.fail_at);
        ASSERT_EQ(out->size(), want.size()) << "n " << c.n << " fail_at " << c.fail_at;
        EXPECT_EQ(*out, want);
      }
    }
  }
  ManualRuntime manual;
  for (const auto& c : kCollectCases) {
    auto out = manual.run_until(manual.spawn(collect(c.n, c.fail_at)));
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), expected_items(c.n, c.fail_at).size()) << "n " << c.n;
    EXPECT_EQ(*out, expected_items(c.n, c.fail_at));
  }
}

}  // namespace
}  // namespace runtime

namespace runtime {
namespace {

Task<int> throws() {
  co_await testkit::Ready<int>{0};
  throw std::runtime_error("boom");
}

// Errors are values: an exception escaping a body ends the process rather than unwinding
// through the scheduler; so does waiting for a future nothing can ever complete.
TEST(TaskDeathTest, FatalEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ManualRuntime rt;
        (void)rt.run_until(throws());
      },
      "exception escaped a coroutine task: boom");
  EXPECT_DEATH(
      {
        ManualRuntime rt;
        auto gate = std::make_shared<testkit::Gate>();
        rt.run_until(gate->wait());
      },
      "nothing is runnable and no timer is armed");
}

}  // namespace
}  // namespace runtime
