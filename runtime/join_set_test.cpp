/*
 * Checks that a join set gives results in the order tasks finish, keeps a finished result across
 * an abort, and stops its tasks when dropped. Virtual time fixes when each task ends, so the
 * expected values are exact. Tasks enter through the runtime's handle because the test body runs
 * outside any runtime.
 */
#include "runtime/join_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "runtime/manual.hpp"
#include "runtime/task.hpp"
#include "runtime/test_futures.hpp"
#include "runtime/time.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;

Task<int> after(Duration d, int v) {
  co_await sleep(d);
  co_return v;
}

// Records a cancelled task as -1 and ends when the emptied set gives no result.
Task<std::vector<int>> join_all(JoinSet<int>& set) {
  std::vector<int> out;
  while (auto r = co_await set.join_next()) out.push_back(r->has_value() ? **r : -1);
  co_return out;
}

TEST(JoinSet, JoinsInCompletionOrderThenReportsEmpty) {
  ManualRuntime rt;
  JoinSet<int> set;
  // The spawn order 3, 1, 2 differs from the finishing order, so neither can pass for the other.
  for (auto [d, v] : {std::pair{3s, 3}, std::pair{1s, 1}, std::pair{2s, 2}})
    set.spawn_on(rt.handle(), after(d, v));
  EXPECT_EQ(set.len(), 3u);
  auto out = rt.run_until(join_all(set));
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(set.is_empty());
}

TEST(JoinSet, AbortAllYieldsCancelledResults) {
  ManualRuntime rt;
  JoinSet<int> set;
  set.spawn_on(rt.handle(), after(1h, 1));
  set.spawn_on(rt.handle(), testkit::Ready<int>{2});
  rt.run_until_stalled();
  set.abort_all();
  auto out = rt.run_until(join_all(set));
  // Sorted because the order depends on slot positions in the set.
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, (std::vector<int>{-1, 2}));  // the finished one keeps its output
}

TEST(JoinSet, DroppingTheSetAbortsItsTasks) {
  ManualRuntime rt;
  auto dropped = std::make_shared<std::atomic<int>>(0);
  auto gate = std::make_shared<testkit::Gate>();
  {
    JoinSet<void> set;
    for (int i = 0; i < 3; ++i)
      set.spawn_on(rt.handle(), testkit::CountDrop(gate->wait(), dropped));
    rt.run_until_stalled();
    EXPECT_EQ(dropped->load(), 0);
  }
  // The gate never opens, so only the abort can account for the three drops.
  rt.run_until_stalled();
  EXPECT_EQ(dropped->load(), 3);
}

}  // namespace
}  // namespace runtime
