/*
 * Checks Notify first in single-threaded steps, then under real concurrency. The early tests poll
 * waits by hand through CountingWake, so the moments of registering, waking and dropping are fixed
 * and the wakes can be counted. The later ones run threads or runtime tasks that loop over
 * creating a wait, re-checking shared state and only then waiting; there a lost wake-up shows as a
 * timeout or a hang.
 */
#include "runtime/notify.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/sync_testing.hpp"
#include "runtime/task.hpp"

namespace runtime {
namespace {

using testing::CountingWake;

TEST(Notify, NotifyWaitersReachesWaitsCreatedBeforeEvenUnpolled) {
  Notify notify;
  CountingWake w;
  Notified polled = notify.notified();
  Notified unpolled = notify.notified();
  EXPECT_TRUE(w.poll(polled).is_pending());

  // Both early waits carry generation 0 and this call raises it to 1. Only `polled` has a
  // registered waker, hence the single wake; `unpolled` completes because its first poll finds 0
  // against 1, while `later` starts at 1 and has to register.
  notify.notify_waiters();
  Notified later = notify.notified();

  EXPECT_EQ(w.take(), 1);
  EXPECT_TRUE(w.poll(polled).is_ready());
  EXPECT_TRUE(w.poll(unpolled).is_ready());
  EXPECT_TRUE(w.poll(later).is_pending());
}

TEST(Notify, NotifyWaitersStoresNoPermit) {
  Notify notify;
  CountingWake w;
  notify.notify_waiters();
  Notified wait = notify.notified();
  EXPECT_TRUE(w.poll(wait).is_pending());
  EXPECT_EQ(w.count(), 0);
}

TEST(Notify, NotifyOneStoresASinglePermit) {
  Notify notify;
  CountingWake w;
  notify.notify_one();
  notify.notify_one();
  Notified first = notify.notified();
  Notified second = notify.notified();
  EXPECT_TRUE(w.poll(first).is_ready());
  EXPECT_TRUE(w.poll(second).is_pending());
  // A permit is consumed by a wait created before it too.
  notify.notify_one();
  // `second` was queued by its pending poll, so this notify_one() marked its node and woke it
  // directly, storing no permit.
  EXPECT_EQ(w.take(), 1);
  EXPECT_TRUE(w.poll(second).is_ready());
}

TEST(Notify, NotifyOneWakesTheOldestRegisteredWait) {
  Notify notify;
  CountingWake a, b;
  Notified first = notify.notified();
  Notified second = notify.notified();
  ASSERT_TRUE(a.poll(first).is_pending());
  ASSERT_TRUE(b.poll(second).is_pending());

  notify.notify_one();
  EXPECT_EQ(a.count(), 1);
  EXPECT_EQ(b.count(), 0);
  EXPECT_TRUE(a.poll(first).is_ready());
  EXPECT_TRUE(b.poll(second).is_pending());
}

TEST(Notify, DroppedRegisteredWaitLeavesTheQueue) {
  Notify notify;
  CountingWake a, b;
  {
    Notified dropped = notify.notified();
    ASSERT_TRUE(a.poll(dropped).is_pending());
  }
  Notified kept = notify.notified();
  ASSERT_TRUE(b.poll(kept).is_pending());
  notify.notify_one();
  EXPECT_EQ(a.count(), 0);
  EXPECT_EQ(b.count(), 1);
  EXPECT_TRUE(b.poll(kept).is_ready());
}

TEST(Notify, WaitChosenByNotifyOneHandsItOnWhenDropped) {
  Notify notify;
  CountingWake a, b;
  auto chosen = std::make_unique<Notified>(notify.notified());
  Notified behind = notify.notified();
  ASSERT_TRUE(a.poll(*chosen).is_pending());
  ASSERT_TRUE(b.poll(behind).is_pending());
  notify.notify_one();
  ASSERT_EQ(a.count(), 1);
  ASSERT_EQ(b.count(), 0);
  // Destroying the wait before it is polled again makes its destructor find the node unlinked and
  // marked `one`, which passes the wake-up to `behind`. The unique_ptr lets the test choose this
  // moment.
  chosen.reset();
  EXPECT_EQ(b.count(), 1);
  EXPECT_TRUE(b.poll(behind).is_ready());
}

TEST(Notify, ChosenWaitDroppedWithNobodyWaitingLeavesAPermit) {
  Notify notify;
  CountingWake w;
  {
    Notified chosen = notify.notified();
    ASSERT_TRUE(w.poll(chosen).is_pending());
    notify.notify_one();
  }
  // The dropped wait found nobody queued, so its wake-up became a stored permit, which this wait's
  // first poll takes.
  Notified next = notify.notified();
  EXPECT_TRUE(w.poll(next).is_ready());
}

TEST(Notify, MovedRegisteredWaitIsStillWoken) {
  Notify notify;
  CountingWake w;
  auto first = std::make_unique<Notified>(notify.notified());
  ASSERT_TRUE(w.poll(*first).is_pending());
  Notified moved = std::move(*first);
  first.reset();  // the moved-from husk must not unlink the new one
  notify.notify_waiters();
  EXPECT_EQ(w.take(), 1);
  EXPECT_TRUE(w.poll(moved).is_ready());
}

TEST(Notify, NotifyWaitersWakesMoreWaitsThanOneBatch) {
  Notify notify;
  CountingWake w;
  std::vector<std::unique_ptr<Notified>> waits;
  for (int i = 0; i < 100; ++i) {
    waits.push_back(std::make_unique<Notified>(notify.notified()));
    ASSERT_TRUE(w.poll(*waits.back()).is_pending());
  }
  // A waker batch holds 32, so 100 waits go out as three full batches and a last one of 4, with
  // the lock released for each.
  notify.notify_waiters();
  EXPECT_EQ(w.count(), 100);
  for (auto& wait : waits) EXPECT_TRUE(w.poll(*wait).is_ready());
}

TEST(Notify, WaiterThatRechecksAfterRegisteringNeverMissesAWake) {
  // The pattern of the connection handles: create the wait, check the state, then wait.
  // A producer publishes a counter and wakes everyone; each consumer must see every value
  // eventually without a stall.
  Notify notify;
  std::atomic<int> published{0};
  constexpr int kRounds = 2000;
  std::vector<std::thread> consumers;
  std::atomic<bool> stalled{false};
  for (int c = 0; c < 4; ++c) {
    consumers.emplace_back([&] {
      int seen = 0;
      while (seen < kRounds) {
        // The wait must exist before the load. If it is created at generation 5 and round 6 is
        // published after the load returned 5, the first poll finds 6 against 5 and completes at
        // once. With the load first, the final round could slip in before the wait was created,
        // and the thread would stall.
        Notified wait = notify.notified();
        int now = published.load(std::memory_order_acquire);
        if (now > seen) {
          seen = now;
          continue;
        }
        if (!testing::block_on_void(wait, std::chrono::seconds(10))) {
          stalled = true;
          return;
        }
      }
    });
  }
  for (int i = 1; i <= kRounds; ++i) {
    published.store(i, std::memory_order_release);
    notify.notify_waiters();
  }
  for (auto& t : consumers) t.join();
  EXPECT_FALSE(stalled);
}

TEST(Notify, NotifyOneFromManyThreadsLosesNoWakeUp) {
  // Producers add a token and call notify_one; the consumer takes tokens, and only waits after
  // registering and re-checking. A lost wake-up leaves tokens behind and stalls.
  Notify notify;
  constexpr int kPerThread = 5000;
  constexpr int kProducers = 3;
  std::atomic<int> tokens{0};
  std::atomic<bool> stalled{false};
  std::thread consumer([&] {
    int taken = 0;
    while (taken < kPerThread * kProducers) {
      // Taking all tokens at once matters because permits do not add up: ten notify_one() calls
      // with nobody registered leave one permit for ten tokens. A permit can also outlast its
      // tokens, so a wake-up may find none and the loop goes round again.
      int available = tokens.exchange(0);
      if (available > 0) {
        taken += available;
        continue;
      }
      Notified wait = notify.notified();
      if (tokens.load() > 0) continue;
      if (!testing::block_on_void(wait, std::chrono::seconds(10))) {
        stalled = true;
        return;
      }
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kProducers; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        tokens.fetch_add(1);
        notify.notify_one();
      }
    });
  }
  for (auto& t : producers) t.join();
  consumer.join();
  EXPECT_FALSE(stalled);
}

Task<int> wait_for_rounds(Notify* notify, std::atomic<int>* published, int rounds) {
  int wakes = 0;
  for (int seen = 0; seen < rounds;) {
    Notified wait = notify->notified();
    int now = published->load(std::memory_order_acquire);
    if (now > seen) {
      seen = now;
      continue;
    }
    co_await std::move(wait);
    ++wakes;
  }
  // The count depends on scheduling: a task that starts after the last round reads the final value
  // at once and returns 0.
  co_return wakes;
}

Task<void> publish_rounds(Notify* notify, std::atomic<int>* published, int rounds) {
  for (int i = 1; i <= rounds; ++i) {
    // Store before notifying: a wait created after the notification is not reached by it, so its
    // task has to find the new value by reading.
    published->store(i, std::memory_order_release);
    notify->notify_waiters();
    co_await testing::YieldNow{};
  }
}

TEST(Notify, WaitingTasksOnEightWorkersSeeEveryRound) {
  constexpr int kRounds = 500;
  Runtime rt = Runtime::multi_thread(8);
  Notify notify;
  std::atomic<int> published{0};
  std::vector<JoinHandle<int>> waiters;
  for (int i = 0; i < 16; ++i)
    waiters.push_back(rt.spawn(wait_for_rounds(&notify, &published, kRounds)));
  rt.block_on(rt.spawn(publish_rounds(&notify, &published, kRounds)));
  for (auto& w : waiters) EXPECT_TRUE(rt.block_on(std::move(w)).has_value());
}

}  // namespace
}  // namespace runtime
