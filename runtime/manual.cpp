/*
 * Runs tasks on the calling thread from one locked, linked queue, under a clock that moves only in
 * `move_clock_to`. The run loops empty the queue before they look at the timers, so everything
 * runnable at one instant runs before a later deadline fires. `run_main` adds the awaited future
 * to that loop, polling it directly instead of queueing it. Each loop first makes this the
 * thread's current runtime, so that tasks can spawn and sleep.
 */
#include "runtime/manual.hpp"

#include <atomic>
#include <mutex>

namespace runtime {
namespace detail {

class ManualCore final : public Core {
 public:
  // Tasks still queued here are released without being run.
  ~ManualCore() override {
    while (TaskHeader* t = pop()) t->release();
  }

  void schedule(TaskHeader* task) noexcept override {
    std::lock_guard lock(mu_);
    task->queue_next = nullptr;
    if (tail_) {
      tail_->queue_next = task;
    } else {
      head_ = task;
    }
    tail_ = task;
  }
  void schedule_blocking(TaskHeader* task) noexcept override { schedule(task); }
  Instant now() const noexcept override { return clock_.now(); }
  const base::Clock& clock() const noexcept override { return clock_; }

  TaskHeader* pop() noexcept {
    std::lock_guard lock(mu_);
    TaskHeader* t = head_;
    if (t) {
      head_ = t->queue_next;
      if (!head_) tail_ = nullptr;
      t->queue_next = nullptr;
    }
    return t;
  }

  bool run_one() noexcept {
    TaskHeader* t = pop();
    if (!t) return false;
    // `run` takes over the queue's reference, so no release follows, unlike in `shutdown`.
    t->run();
    return true;
  }

  // Moves the clock to `t` (never back) and wakes the timers due then.
  void move_clock_to(Instant t) noexcept {
    // A deadline already past leaves the clock alone but still fires.
    Instant now = clock_.now();
    if (t > now) clock_.advance(t - now);
    timers().fire_due(clock_.now());
  }

  void shutdown() noexcept {
    // Dropping a future can wake other tasks into the queue, so passes repeat until one finds it
    // empty.
    for (;;) {
      close_and_drop_tasks();
      bool any = false;
      while (TaskHeader* t = pop()) {
        any = true;
        // The queue's reference keeps the task alive through the cancel, so it is released last.
        t->cancel_now();
        t->release();
      }
      if (!any) return;
    }
  }

 private:
  base::ManualClock clock_;
  std::mutex mu_;
  TaskHeader* head_ = nullptr;  // guarded by mu_
  TaskHeader* tail_ = nullptr;  // guarded by mu_
};

namespace {

class FlagWaker final : public WakeTarget {
 public:
  void wake() noexcept override { flag.store(true, std::memory_order_release); }
  // Starts true so that `run_main` polls its future once before any wake.
  std::atomic<bool> flag{true};
};

}  // namespace
}  // namespace detail

ManualRuntime::ManualRuntime() : core_(std::make_shared<detail::ManualCore>()) {}

ManualRuntime::~ManualRuntime() {
  shutdown();
}

Handle ManualRuntime::handle() const noexcept {
  return Handle(core_);
}

Instant ManualRuntime::now() const noexcept {
  return core_->now();
}

const base::Clock& ManualRuntime::clock() const noexcept {
  return core_->clock();
}

std::size_t ManualRuntime::run_until_stalled() {
  detail::CurrentGuard guard(core_.get());
  std::size_t polls = 0;
  while (core_->run_one()) ++polls;
  return polls;
}

void ManualRuntime::advance(Duration d) {
  advance_to(now() + d);
}

void ManualRuntime::advance_to(Instant t) {
  detail::CurrentGuard guard(core_.get());
  for (;;) {
    while (core_->run_one()) {
    }
    // Read afresh each round, since the tasks just run may have armed an earlier timer. A deadline
    // equal to `t` still fires inside the loop.
    auto next = core_->timers().next_deadline();
    if (!next || *next > t) break;
    core_->move_clock_to(*next);
  }
  core_->move_clock_to(t);
  while (core_->run_one()) {
  }
}

void ManualRuntime::run_main(void* future, bool (*poll)(void*, Context&)) {
  detail::CurrentGuard guard(core_.get());
  auto* flag = new detail::FlagWaker();
  Waker waker = Waker::adopt(flag);
  Context cx(waker);
  for (;;) {
    // Cleared before the poll: a wake during the poll sets it again and causes another, where
    // clearing afterwards would lose it.
    if (flag->flag.exchange(false, std::memory_order_acq_rel)) {
      if (poll(future, cx)) return;
      continue;
    }
    if (core_->run_one()) continue;
    // Another thread may have woken the future since the exchange; without this second look, time
    // would jump or the fatal error would strike.
    if (flag->flag.load(std::memory_order_acquire)) continue;
    auto next = core_->timers().next_deadline();
    if (!next) {
      detail::runtime_fatal(
          "ManualRuntime: nothing is runnable and no timer is armed; the awaited future can never "
          "complete");
    }
    core_->move_clock_to(*next);
  }
}

void ManualRuntime::shutdown() noexcept {
  detail::CurrentGuard guard(core_.get());
  core_->shutdown();
}

}  // namespace runtime
