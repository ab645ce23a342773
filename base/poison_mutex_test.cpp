/*
 * Exercises a mutex and a reader-writer lock that own their value and become poisoned when an
 * exception unwinds through an exclusive guard. Locking yields a result that holds either the
 * guard or an error built from the lock's name. Several tests follow one path: fail under the
 * guard, then check what the next locker gets, how the value can still be reached and how the mark
 * is lifted. The others pin the cases that must not poison, and the locking itself across threads.
 */
#include "base/poison_mutex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace base {
namespace {

// A task that fails while it holds the lock, half-way through changing the state.
template <typename Lock>
void fail_while_holding(Lock& mutex) {
  try {
    // Declared inside the try block so that unwinding destroys it, which is what marks the lock.
    // By the time the handler has swallowed the exception, the mutex is released.
    auto guard = mutex.lock();
    // On failure this returns from the helper alone, not from the calling test.
    ASSERT_TRUE(guard);
    **guard = -1;
    throw std::runtime_error("task failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(PoisonMutex, GuardGivesExclusiveAccess) {
  PoisonMutex<int> m("counter", 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        auto g = m.lock();
        ASSERT_TRUE(g);
        // The first star unwraps the result, the second the guard. The increment is a plain
        // read-modify-write, so without exclusion some of the 4 x 10000 updates could be lost and
        // the total fall short of 40000.
        ++**g;
      }
    });
  }
  for (auto& t : threads) t.join();
  // The guard sits in a temporary that lasts until the end of the statement, so the mutex is free
  // again afterwards.
  EXPECT_EQ(*m.lock().value(), 40000);
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_EQ(m.name(), "counter");
}

TEST(PoisonMutex, FailureWhileHoldingPoisonsForTheNextLocker) {
  PoisonMutex<int> m("endpoint state", 7);
  fail_while_holding(m);
  EXPECT_TRUE(m.is_poisoned());
  auto r = m.lock();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().lock_name(), "endpoint state");
  EXPECT_EQ(r.error().message(), "endpoint state lock poisoned");
  EXPECT_EQ(fmt::format("{}", r.error()), "endpoint state lock poisoned");
  // The failed lock attempt released the mutex: release paths still get in, and see the
  // half-made change.
  auto g = m.lock_ignoring_poison();
  EXPECT_EQ(*g, -1);
  *g = 7;
}

TEST(PoisonMutex, UnnamedLockSaysPoisoned) {
  PoisonMutex<int> m("", 0);
  fail_while_holding(m);
  // A refused attempt leaves the mark in place, so the second call fails too and its error can be
  // read.
  ASSERT_FALSE(m.lock());
  EXPECT_EQ(m.lock().error().message(), "poisoned");
}

TEST(PoisonMutex, ExplicitPoisonAndClear) {
  PoisonMutex<std::vector<int>> m("peer dials");
  {
    auto g = m.lock();
    ASSERT_TRUE(g);
    (*g)->push_back(1);
    // One arrow on the result reaches the guard itself; `(*g)->` reaches the vector behind it.
    g->poison();
    EXPECT_FALSE(m.is_poisoned());  // marked when the guard goes
  }
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_FALSE(m.lock());
  // Lifts only the mark. The value is kept, so the element pushed before the poisoning still
  // counts below.
  m.clear_poison();
  auto g = m.lock();
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->size(), 1u);
}

TEST(PoisonMutex, NormalReleaseAndMovedGuardsDoNotPoison) {
  PoisonMutex<int> m("path state", 0);
  {
    auto g = m.lock();
    ASSERT_TRUE(g);
    auto moved = std::move(*g);  // the moved-from guard must neither unlock nor poison
    *moved = 1;
  }
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_EQ(*m.lock().value(), 1);
}

// A destructor that locks while an unrelated failure unwinds the stack must not poison the lock:
// the failure began before the guard existed.
struct LocksOnDestruction {
  PoisonMutex<int>& m;
  ~LocksOnDestruction() {
    auto g = m.lock();
    // Runs during unwinding, so a refused lock is skipped rather than unwrapped.
    if (g) ++**g;
  }
};

TEST(PoisonMutex, LockTakenDuringUnwindingReleasesCleanly) {
  PoisonMutex<int> m("closed poller", 0);
  try {
    LocksOnDestruction cleanup{m};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());
  // A value of 1 shows that the destructor did get the lock while the exception was in flight.
  EXPECT_EQ(*m.lock().value(), 1);
}

TEST(PoisonMutex, TryLockDoesNotWait) {
  PoisonMutex<int> m("agent state", 0);
  {
    auto held = m.lock();
    ASSERT_TRUE(held);
    // The attempt comes from a second thread while this one holds the guard; the join keeps `held`
    // alive until it is over.
    std::thread([&] { EXPECT_FALSE(m.try_lock().has_value()); }).join();
  }
  {
    auto free = m.try_lock();
    ASSERT_TRUE(free.has_value());
    EXPECT_TRUE(*free);
  }
  fail_while_holding(m);
  // The result has two layers: the outer is empty when the lock is busy, the inner holds the guard
  // or the poison error. Here the lock is free but poisoned, so only the inner one fails.
  auto poisoned = m.try_lock();
  ASSERT_TRUE(poisoned.has_value());
  ASSERT_FALSE(*poisoned);
  EXPECT_EQ(poisoned->error().message(), "agent state lock poisoned");
}

TEST(PoisonRwLock, OnlyAWritersFailurePoisons) {
  PoisonRwLock<int> l("face registry", 3);
  try {
    auto r = l.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(**r, 3);
    throw std::runtime_error("reader failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(l.is_poisoned());

  try {
    auto w = l.write();
    ASSERT_TRUE(w);
    **w = 4;
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(l.is_poisoned());
  ASSERT_FALSE(l.read());
  EXPECT_EQ(l.write().error().message(), "face registry lock poisoned");
  // The read guard is a temporary that goes at the end of this statement; if it lived on, the
  // write lock below would wait for it.
  EXPECT_EQ(*l.read_ignoring_poison(), 4);
  *l.write_ignoring_poison() = 5;
  l.clear_poison();
  EXPECT_EQ(*l.read().value(), 5);
}

TEST(PoisonRwLock, ReadersShare) {
  PoisonRwLock<int> l("relay targets", 1);
  auto a = l.read();
  ASSERT_TRUE(a);
  std::thread([&] {
    auto b = l.read();  // would deadlock if readers excluded each other
    EXPECT_TRUE(b);
  }).join();
}

}  // namespace
}  // namespace base
