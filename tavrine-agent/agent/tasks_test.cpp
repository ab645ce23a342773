#include "tavrine-agent/agent/tasks.hpp"

#include <gtest/gtest.h>

#include "runtime/manual.hpp"
#include "runtime/time.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::agent::tasks {
namespace {

using namespace std::chrono_literals;

runtime::Task<void> until_cancelled(runtime::CancellationToken token) {
  co_await token.cancelled();
}

runtime::Task<void> ends_after(runtime::Duration d) {
  co_await runtime::sleep(d);
}

struct Fixture {
  runtime::ManualRuntime rt;
  runtime::CancellationToken token;
  runtime::JoinHandle<void> monitor;

  void start(TaskSet set) {
    monitor = rt.spawn(run_task_monitor(std::move(set), token));
  }
};

TEST(TaskMonitor, StopWhileTasksRunLogsOnlyTheEnd) {
  tavrine_p2p_proto::testing::LogCapture log;
  Fixture f;
  TaskSet set;
  set.insert(f.rt.spawn(until_cancelled(f.token)));
  set.insert(f.rt.spawn(until_cancelled(f.token)));
  f.start(std::move(set));
  f.rt.run_until_stalled();
  f.token.cancel();
  f.rt.run_until(std::move(f.monitor));
  EXPECT_TRUE(log.matching("Task prematurely finished").empty());
  EXPECT_EQ(log.matching("Monitoring task cancelled.").size(), 1u);
}

TEST(TaskMonitor, EarlyEndOnlyCancelsTheToken) {
  tavrine_p2p_proto::testing::LogCapture log;
  Fixture f;
  TaskSet set;
  set.insert(f.rt.spawn(ends_after(5s)));
  set.insert(f.rt.spawn(until_cancelled(f.token)));
  f.start(std::move(set));
  f.rt.run_until(std::move(f.monitor));
  EXPECT_TRUE(f.token.is_cancelled());
  EXPECT_EQ(log.matching("Task prematurely finished. Cancel token.").size(), 1u);
  EXPECT_EQ(log.matching("Monitoring task cancelled.").size(), 1u);
}

TEST(TaskMonitor, EmptySetEndsAtOnce) {
  Fixture f;
  f.start(TaskSet());
  f.rt.run_until(std::move(f.monitor));
  EXPECT_FALSE(f.token.is_cancelled());
}

}  // namespace
}  // namespace tavrine_agent::agent::tasks
