// Small futures for the runtime's own tests.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/poll.hpp"

namespace runtime::testkit {

// A latch that futures wait on; `open` wakes every waiter.
class Gate : public std::enable_shared_from_this<Gate> {
 public:
  struct Wait {
    std::shared_ptr<Gate> gate;
    Poll<void> poll(Context& cx) {
      std::lock_guard lock(gate->mu_);
      if (gate->open_) return ready;
      gate->waiters_.push_back(cx.waker());
      return pending;
    }
  };
  Wait wait() { return Wait{shared_from_this()}; }
  void open() {
    std::vector<Waker> waiters;
    {
      std::lock_guard lock(mu_);
      open_ = true;
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) w.wake();
  }

 private:
  std::mutex mu_;
  bool open_ = false;
  std::vector<Waker> waiters_;
};

// A counter whose increments wake the one registered waker.
class Counter {
 public:
  void register_waker(const Waker& w) {
    std::lock_guard lock(mu_);
    if (!waker_.will_wake(w)) waker_ = w;
  }
  void increment() {
    Waker w;
    {
      std::lock_guard lock(mu_);
      ++value_;
      w = waker_;
    }
    w.wake();
  }
  int value() {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  std::mutex mu_;
  int value_ = 0;
  Waker waker_;
};

template <typename T>
struct Ready {
  T value;
  Poll<T> poll(Context&) { return value; }
};

// Sets `flag` when the wrapped future is destroyed.
template <typename F>
struct DropFlag {
  DropFlag(F f, std::shared_ptr<std::atomic<bool>> flag)
      : inner(std::move(f)), flag(std::move(flag)) {}
  DropFlag(DropFlag&& o) noexcept : inner(std::move(o.inner)), flag(std::move(o.flag)) {}
  ~DropFlag() {
    if (flag) flag->store(true);
  }
  auto poll(Context& cx) { return inner.poll(cx); }
  F inner;
  std::shared_ptr<std::atomic<bool>> flag;
};

// Counts destructions of the wrapped future.
template <typename F>
struct CountDrop {
  CountDrop(F f, std::shared_ptr<std::atomic<int>> n) : inner(std::move(f)), n(std::move(n)) {}
  CountDrop(CountDrop&& o) noexcept : inner(std::move(o.inner)), n(std::move(o.n)) {}
  ~CountDrop() {
    if (n) n->fetch_add(1);
  }
  auto poll(Context& cx) { return inner.poll(cx); }
  F inner;
  std::shared_ptr<std::atomic<int>> n;
};

// Sets `flag` once the wrapped future is ready.
template <typename F>
struct SetOnReady {
  SetOnReady(F f, std::shared_ptr<std::atomic<bool>> flag)
      : inner(std::move(f)), flag(std::move(flag)) {}
  auto poll(Context& cx) {
    auto r = inner.poll(cx);
    if (r.is_ready()) flag->store(true);
    return r;
  }
  F inner;
  std::shared_ptr<std::atomic<bool>> flag;
};

// Runs `fn` when polled, then is ready.
template <typename Fn>
struct OnPoll {
  explicit OnPoll(Fn f) : fn(std::move(f)) {}
  Fn fn;
  Poll<void> poll(Context&) {
    fn();
    return ready;
  }
};
template <typename Fn>
OnPoll(Fn) -> OnPoll<Fn>;

// Holds its worker until released, so that what is spawned meanwhile queues up behind it.
struct HoldWorker {
  std::atomic<bool>* running;
  std::atomic<bool>* release;
  Poll<void> poll(Context&) {
    running->store(true);
    while (!release->load()) std::this_thread::yield();
    return ready;
  }
};

// Waits (bounded) for a condition set by another thread.
template <typename Pred>
void spin_until(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Spawns a HoldWorker on `rt` and waits until it occupies its worker.
template <typename Rt>
auto hold_one_worker(Rt& rt, std::atomic<bool>& running, std::atomic<bool>& release) {
  auto hold = rt.spawn(HoldWorker{&running, &release});
  spin_until([&] { return running.load(); });
  return hold;
}

}  // namespace runtime::testkit
