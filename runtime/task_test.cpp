#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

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
