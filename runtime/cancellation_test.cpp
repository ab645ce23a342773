/*
 * Checks how cancellation travels through a token tree and how waits and children come and go. The
 * first tests poll waits by hand, so wake-up counts are exact; the later ones race cancellation
 * against child creation on threads and against tasks on a runtime. In those, a missed child or
 * wait shows up as a timeout or a task that doesn't end, since the moment of cancellation isn't
 * fixed.
 */
#include "runtime/cancellation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/sync_testing.hpp"
#include "runtime/task.hpp"

namespace runtime {
namespace {

using testing::CountingWake;

TEST(CancellationToken, CancellingAParentReachesEveryDescendantAndItsWaits) {
  CancellationToken root;
  CancellationToken child = root.child_token();
  CancellationToken grandchild = child.child_token();
  CancellationToken sibling = root.child_token();
  CountingWake w;
  WaitForCancellation wait_grandchild = grandchild.cancelled();
  WaitForCancellation wait_sibling = sibling.cancelled();
  ASSERT_TRUE(w.poll(wait_grandchild).is_pending());
  ASSERT_TRUE(w.poll(wait_sibling).is_pending());

  root.cancel();

  EXPECT_TRUE(root.is_cancelled());
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(sibling.is_cancelled());
  // Both waits share this waker, so one cancel gives two wake-ups, one per wait.
  EXPECT_EQ(w.count(), 2);
  EXPECT_TRUE(w.poll(wait_grandchild).is_ready());
  EXPECT_TRUE(w.poll(wait_sibling).is_ready());
}

TEST(CancellationToken, CancellingAChildLeavesParentAndSiblingsAlone) {
  CancellationToken root;
  CancellationToken child = root.child_token();
  CancellationToken grandchild = child.child_token();
  CancellationToken sibling = root.child_token();
  // The signal goes down from `child` only, so the grandchild is cancelled and the root is not.
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());
}

TEST(CancellationToken, ClonesShareOneState) {
  CancellationToken token;
  CancellationToken clone = token;
  CountingWake w;
  WaitForCancellation wait = token.cancelled();
  ASSERT_TRUE(w.poll(wait).is_pending());
  clone.cancel();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(w.count(), 1);
  clone.cancel();  // idempotent: no second wake-up
  EXPECT_EQ(w.count(), 1);
}

TEST(CancellationToken, ChildOfACancelledTokenIsBornCancelled) {
  CancellationToken root;
  root.cancel();
  CancellationToken child = root.child_token();
  EXPECT_TRUE(child.is_cancelled());
  CountingWake w;
  WaitForCancellation wait = child.cancelled();
  EXPECT_TRUE(w.poll(wait).is_ready());
  // A child born cancelled isn't linked, because the parent has no signal left to pass on.
  EXPECT_EQ(root.child_count(), 0u);
}

TEST(CancellationToken, DroppedChildrenLeaveTheParent) {
  CancellationToken root;
  {
    std::vector<CancellationToken> children;
    for (int i = 0; i < 100; ++i) children.push_back(root.child_token());
    EXPECT_EQ(root.child_count(), 100u);
    // A second handle to the first child; clearing the vector drops 99 children for good but
    // leaves this one linked.
    std::optional<CancellationToken> clone = children[0];
    children.clear();
    EXPECT_EQ(root.child_count(), 1u);  // the clone keeps its child alive
  }
  EXPECT_EQ(root.child_count(), 0u);
}

TEST(CancellationToken, GrandchildOfADroppedChildStillHearsTheRoot) {
  CancellationToken root;
  std::optional<CancellationToken> child = root.child_token();
  CancellationToken grandchild = child->child_token();
  // Drops the last handle to the middle token. Its node survives because the grandchild's node
  // holds it as parent, so the path from the root stays whole.
  child.reset();
  root.cancel();
  EXPECT_TRUE(grandchild.is_cancelled());
}

TEST(CancellationToken, DroppedWaitLeavesTheTokenAndMovedWaitIsWoken) {
  CancellationToken token;
  CountingWake dropped_waker, moved_waker;
  {
    WaitForCancellation dropped = token.cancelled();
    ASSERT_TRUE(dropped_waker.poll(dropped).is_pending());
  }
  auto first = std::make_optional<WaitForCancellation>(token.cancelled());
  ASSERT_TRUE(moved_waker.poll(*first).is_pending());
  // The wait is already linked when it moves, so the token must now point to `moved`; destroying
  // `first` afterwards must not unlink it.
  WaitForCancellation moved = std::move(*first);
  first.reset();
  token.cancel();
  EXPECT_EQ(dropped_waker.count(), 0);
  EXPECT_EQ(moved_waker.count(), 1);
  EXPECT_TRUE(moved_waker.poll(moved).is_ready());
}

TEST(CancellationToken, CancelRacingWithChildCreationMissesNoChild) {
  // Threads keep making and waiting on children while the root is cancelled; every child made
  // must end up cancelled and every wait must complete.
  for (int round = 0; round < 20; ++round) {
    CancellationToken root;
    std::atomic<bool> stalled{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        // Odd threads work one level below the root, even ones two levels below, with the token in
        // between dropped at once.
        CancellationToken mine = t % 2 ? root.child_token() : root.child_token().child_token();
        std::vector<CancellationToken> made;
        while (!mine.is_cancelled()) {
          made.push_back(mine.child_token());
          // Keeps the newest 64, so older children are also being unlinked while the cancel runs.
          if (made.size() > 64) made.erase(made.begin());
          std::this_thread::yield();
        }
        for (auto& token : made) {
          if (!testing::block_on_void(token.cancelled(), std::chrono::seconds(10))) stalled = true;
        }
        // Made after `mine` was seen cancelled, so this one covers the born-cancelled path.
        if (!testing::block_on_void(mine.child_token().cancelled(), std::chrono::seconds(10)))
          stalled = true;
      });
    }
    // Gives the threads a moment to start, so the cancel is likely to land amid child creation.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    root.cancel();
    for (auto& t : threads) t.join();
    EXPECT_FALSE(stalled);
  }
}

Task<int> wait_on_token(CancellationToken token, int id) {
  co_await token.cancelled();
  co_return id;
}

TEST(CancellationToken, CancellingTheRootEndsEveryWaitingTaskOnEightWorkers) {
  Runtime rt = Runtime::multi_thread(8);
  CancellationToken root;
  std::vector<CancellationToken> branches;
  for (int b = 0; b < 4; ++b) branches.push_back(root.child_token());
  std::vector<JoinHandle<int>> tasks;
  for (int i = 0; i < 200; ++i) {
    // Spreads tasks over four branches. Each id divisible by 3 waits one level deeper, below a
    // token whose own handle is dropped at the end of this iteration.
    CancellationToken token = branches[i % 4].child_token();
    tasks.push_back(rt.spawn(wait_on_token(i % 3 ? token : token.child_token(), i)));
  }
  // May come before, during or after a task's first poll; the task must finish in each case.
  root.cancel();
  int sum = 0;
  for (auto& t : tasks) sum += rt.block_on(std::move(t)).value();
  // Ids 0 to 199 add up to 19900, so the sum shows that the tasks finished with their own ids.
  EXPECT_EQ(sum, 199 * 200 / 2);
}

}  // namespace
}  // namespace runtime
