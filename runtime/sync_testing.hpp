// Test helpers for the sync primitives: a waker that counts its wake-ups, and a blocking poll
// loop that parks the calling thread between polls.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/poll.hpp"

namespace runtime::testing {

// Counts wake-ups. The counter lives on the heap and is reference counted, so wakers stored in
// a primitive may outlive this handle.
class CountingWake {
 public:
  CountingWake() : target_(new Target), waker_(Waker::adopt(target_)) {}
  CountingWake(const CountingWake&) = delete;
  CountingWake& operator=(const CountingWake&) = delete;

  int count() const { return target_->count.load(std::memory_order_acquire); }
  // Returns the wake-ups so far and starts counting again.
  int take() { return target_->count.exchange(0, std::memory_order_acq_rel); }
  const Waker& waker() const { return waker_; }

  template <typename F>
  auto poll(F& future) {
    Context cx(waker_);
    return future.poll(cx);
  }

 private:
  struct Target final : WakeTarget {
    void wake() noexcept override { count.fetch_add(1, std::memory_order_acq_rel); }
    std::atomic<int> count{0};
  };
  Target* target_;  // kept alive by waker_
  Waker waker_;
};

// Parks a thread until woken. Heap-allocated and reference counted: a wake-up may arrive after
// the parked thread has moved on.
class ThreadParker final : public WakeTarget {
 public:
  static Waker make(ThreadParker*& out) {
    out = new ThreadParker;
    return Waker::adopt(out);
  }
  void wake() noexcept override {
    {
      std::lock_guard lock(mutex_);
      notified_ = true;
    }
    cv_.notify_one();
  }
  // False when the deadline passed without a wake-up.
  bool park_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    bool woken = cv_.wait_until(lock, deadline, [&] { return notified_; });
    notified_ = false;
    return woken;
  }

 private:
  ThreadParker() = default;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool notified_ = false;
};

// Polls `future` on this thread until ready. A lost wake-up shows as a hang, so the wait is
// bounded: returns none when no wake-up came for `stall`.
template <Future F>
std::optional<FutureOutput<F>> block_on(F&& future,
                                        std::chrono::milliseconds stall = std::chrono::seconds(
                                            20)) requires(!std::is_void_v<FutureOutput<F>>) {
  ThreadParker* parker;
  Waker waker = ThreadParker::make(parker);
  Context cx(waker);
  for (;;) {
    auto poll = future.poll(cx);
    if (poll.is_ready()) return std::move(poll).value();
    if (!parker->park_until(std::chrono::steady_clock::now() + stall)) return std::nullopt;
  }
}

// The same for a future without a value: false on a stall.
template <Future F>
bool block_on_void(F&& future, std::chrono::milliseconds stall = std::chrono::seconds(20)) {
  ThreadParker* parker;
  Waker waker = ThreadParker::make(parker);
  Context cx(waker);
  for (;;) {
    if (future.poll(cx).is_ready()) return true;
    if (!parker->park_until(std::chrono::steady_clock::now() + stall)) return false;
  }
}

// Gives other tasks a turn: pending once (after waking itself), then ready.
struct YieldNow {
  bool yielded = false;
  Poll<void> poll(Context& cx) {
    if (yielded) return ready;
    yielded = true;
    cx.waker().wake_by_ref();
    return pending;
  }
};

}  // namespace runtime::testing
