/*
 * Exercises the semaphore by hand on one thread first, where `CountingWake` polls an `Acquire` and
 * counts wake-ups, so queueing, serving, closing and moving can be checked step by step. Two
 * stress tests follow, one with plain threads and one with runtime tasks. Both count holders
 * between acquiring and giving back, record the highest count seen, and expect it to stay within
 * the pool and the permits to be back at the end.
 */
#include "runtime/semaphore.hpp"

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

TEST(Semaphore, PermitsReturnToThePoolWhenDropped) {
  Semaphore sem(2);
  {
    auto a = sem.try_acquire();
    auto b = sem.try_acquire();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(sem.available_permits(), 0u);
    auto c = sem.try_acquire();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), TryAcquireError::no_permits);
    EXPECT_EQ(fmt::format("{}", c.error()), "no permits available");
  }
  EXPECT_EQ(sem.available_permits(), 2u);
  auto two = sem.try_acquire(2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->count(), 2u);
  // `forget` drops the state pointer without releasing, so the count stays 0 for good.
  two->forget();
  EXPECT_EQ(sem.available_permits(), 0u);
}

TEST(Semaphore, WaitersAreServedInOrderAndALargeHeadIsNotOvertaken) {
  Semaphore sem(1);
  CountingWake wa, wb;
  Acquire big = sem.acquire(3);
  Acquire small = sem.acquire(1);
  ASSERT_TRUE(wa.poll(big).is_pending());  // takes the one free permit, waits for two more
  ASSERT_TRUE(wb.poll(small).is_pending());
  EXPECT_EQ(sem.available_permits(), 0u);
  auto barging = sem.try_acquire();
  EXPECT_FALSE(barging);  // no barging past the queue

  // Raises `big` from 1 to 2 of its 3 permits; nobody is complete, so nobody is woken.
  sem.add_permits(1);
  EXPECT_EQ(wa.count(), 0);
  EXPECT_EQ(wb.count(), 0);
  sem.add_permits(2);  // completes `big`, the rest goes to `small`
  EXPECT_EQ(wa.count(), 1);
  EXPECT_EQ(wb.count(), 1);
  auto got_big = wa.poll(big);
  ASSERT_TRUE(got_big.is_ready());
  EXPECT_EQ(got_big.value()->count(), 3u);
  auto got_small = wb.poll(small);
  ASSERT_TRUE(got_small.is_ready());
  EXPECT_EQ(got_small.value()->count(), 1u);
}

TEST(Semaphore, DroppedWaiterGivesItsSetAsidePermitsToTheNext) {
  Semaphore sem(2);
  CountingWake wa, wb;
  auto big = std::make_optional<Acquire>(sem.acquire(4));
  Acquire next = sem.acquire(2);
  ASSERT_TRUE(wa.poll(*big).is_pending());  // holds 2 of 4
  ASSERT_TRUE(wb.poll(next).is_pending());
  // The destructor unlinks `big` and passes on its 2 permits, exactly what `next` wants, so a
  // wake-up arrives without any `add_permits`.
  big.reset();
  EXPECT_EQ(wb.count(), 1);
  auto got = wb.poll(next);
  ASSERT_TRUE(got.is_ready());
  EXPECT_EQ(got.value()->count(), 2u);
}

TEST(Semaphore, ServedButUnpolledWaiterDroppedReturnsItsPermits) {
  Semaphore sem(0);
  CountingWake w;
  {
    Acquire waiting = sem.acquire(2);
    ASSERT_TRUE(w.poll(waiting).is_pending());
    sem.add_permits(2);
    // The permits belong to the served waiter although it hasn't been polled again, so they don't
    // count as available.
    EXPECT_EQ(sem.available_permits(), 0u);
  }
  EXPECT_EQ(sem.available_permits(), 2u);
}

TEST(Semaphore, CloseFailsWaitersAndLaterAcquiresButHeldPermitsStillReturn) {
  Semaphore sem(1);
  CountingWake w;
  // Empties the pool so that the acquire below has to queue.
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);
  Acquire waiting = sem.acquire();
  ASSERT_TRUE(w.poll(waiting).is_pending());
  sem.close();
  EXPECT_TRUE(sem.is_closed());
  EXPECT_EQ(w.count(), 1);
  auto failed = w.poll(waiting);
  ASSERT_TRUE(failed.is_ready());
  EXPECT_EQ(failed.value().error(), AcquireError::closed);
  EXPECT_EQ(fmt::format("{}", failed.value().error()), "semaphore closed");

  Acquire later = sem.acquire();
  auto later_result = w.poll(later);
  ASSERT_TRUE(later_result.is_ready());
  EXPECT_FALSE(later_result.value());
  EXPECT_EQ(sem.try_acquire().error(), TryAcquireError::closed);

  // A closed pool still takes permits back; with no waiter left they go to the free count.
  held->release();
  EXPECT_EQ(sem.available_permits(), 1u);
}

TEST(Semaphore, PermitOutlivesEverySemaphoreHandle) {
  std::optional<SemaphorePermit> permit;
  {
    Semaphore sem(1);
    permit = std::move(sem.try_acquire().value());
  }
  permit.reset();  // gives back into a pool nobody names any more: no error, no leak
}

TEST(Semaphore, ZeroPermitRequestIsReadyAtOnce) {
  Semaphore sem(0);
  CountingWake w;
  // Zero free and zero wanted: the first poll takes min(0, 0) = 0, which equals the request, so it
  // completes without queueing.
  Acquire none = sem.acquire(0);
  auto got = w.poll(none);
  ASSERT_TRUE(got.is_ready());
  EXPECT_EQ(got.value()->count(), 0u);
}

TEST(Semaphore, MovedWaiterIsServed) {
  Semaphore sem(0);
  CountingWake w;
  auto first = std::make_optional<Acquire>(sem.acquire());
  ASSERT_TRUE(w.poll(*first).is_pending());
  Acquire moved = std::move(*first);
  // Destroys the moved-from future, which must not unlink the waiter that now lives in `moved`.
  first.reset();
  sem.add_permits(1);
  EXPECT_EQ(w.count(), 1);
  auto got = w.poll(moved);
  ASSERT_TRUE(got.is_ready());
  EXPECT_TRUE(got.value());
}

TEST(Semaphore, ThreadsNeverHoldMoreThanThePool) {
  constexpr int kPool = 3;
  Semaphore sem(kPool);
  std::atomic<int> holders{0};
  std::atomic<int> max_holders{0};
  std::atomic<bool> stalled{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Requests alternate between 1 and 2 permits, so with a pool of 3 a 2 and a 1 fit together
        // but two 2s don't.
        auto permit = testing::block_on(sem.acquire(1 + (i + t) % 2), std::chrono::seconds(10));
        if (!permit || !*permit) {
          // Failure is only flagged here; the main thread reports it after joining.
          stalled = true;
          return;
        }
        // `fetch_add` returns the old value, so the count is added again to get the total
        // including this thread.
        int now = holders.fetch_add(static_cast<int>((*permit)->count())) +
                  static_cast<int>((*permit)->count());
        int seen = max_holders.load();
        // Raises the maximum without a lock: a failed exchange reloads `seen`, and the loop ends
        // once another thread has stored at least `now`.
        while (now > seen && !max_holders.compare_exchange_weak(seen, now)) {
        }
        // Subtracted before the permit dies at the end of the iteration, so `holders` never counts
        // permits already given back.
        holders.fetch_sub(static_cast<int>((*permit)->count()));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(stalled);
  EXPECT_LE(max_holders.load(), kPool);
  EXPECT_EQ(sem.available_permits(), static_cast<std::size_t>(kPool));
}

// The coroutine keeps its own `Semaphore` handle, but the counters are plain pointers and must
// outlive the task.
Task<void> hold_permit(Semaphore sem, std::atomic<int>* holders, std::atomic<int>* peak) {
  for (int i = 0; i < 50; ++i) {
    auto permit = co_await sem.acquire();
    if (!permit) co_return;
    int now = holders->fetch_add(1) + 1;
    int seen = peak->load();
    while (now > seen && !peak->compare_exchange_weak(seen, now)) {
    }
    co_await testing::YieldNow{};  // hold it across a suspension
    holders->fetch_sub(1);
  }
}

TEST(Semaphore, TasksOnEightWorkersNeverExceedThePool) {
  Runtime rt = Runtime::multi_thread(8);
  Semaphore sem(3);
  std::atomic<int> holders{0}, peak{0};
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 32; ++i) tasks.push_back(rt.spawn(hold_permit(sem, &holders, &peak)));
  // Waits for every task, so none still uses `holders` or `peak` when they are read or go out of
  // scope.
  for (auto& t : tasks) EXPECT_TRUE(rt.block_on(std::move(t)).has_value());
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(sem.available_permits(), 3u);
}

}  // namespace
}  // namespace runtime
