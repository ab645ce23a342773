// What every flavour of runtime offers its tasks: a run queue, a blocking pool, a clock, timers
// and (for real runtimes) a reactor. `Handle` is the shared reference tasks and callers hold.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/poll.hpp"
#include "runtime/task_cell.hpp"

namespace asio {
class io_context;
}

namespace runtime {

using Clock = std::chrono::steady_clock;
using Instant = base::Instant;
using Duration = base::Duration;

namespace detail {

class TimerDriver;

// One deadline registered with a `TimerDriver`. Owned by its timer future; fields guarded by the
// driver's lock.
struct TimerEntry {
  static constexpr std::size_t kUnregistered = static_cast<std::size_t>(-1);
  Instant deadline{};
  std::size_t heap_index = kUnregistered;
  Waker waker;
};

// A min-heap of deadlines. Registration and removal are O(log n) and allocate only when the heap
// outgrows its capacity.
class TimerDriver {
 public:
  explicit TimerDriver(Core& owner) noexcept : owner_(owner) {}
  TimerDriver(const TimerDriver&) = delete;
  TimerDriver& operator=(const TimerDriver&) = delete;

  // Arms `entry` for `deadline` (or moves it), remembering the waker to wake then.
  void arm(TimerEntry& entry, Instant deadline, const Waker& waker) noexcept;
  // Moves an armed entry; a no-op for an unarmed one.
  void rearm(TimerEntry& entry, Instant deadline) noexcept;
  void disarm(TimerEntry& entry) noexcept;
  // Wakes every entry due at `now`, returns the next deadline left.
  std::optional<Instant> fire_due(Instant now) noexcept;
  std::optional<Instant> next_deadline() noexcept;
  std::size_t armed_count() noexcept;

 private:
  void sift_up(std::size_t i) noexcept;
  void sift_down(std::size_t i) noexcept;
  void remove_at(std::size_t i) noexcept;
  // The deadline is kept beside the entry: a sift compares deadlines level by level, and reading
  // each through its entry cost a cache miss a level, the entries lying in the tasks that own
  // them (one at least for every connection).
  struct Slot {
    Instant deadline;
    TimerEntry* entry;
  };
  void place(std::size_t i, const Slot& s) noexcept {
    heap_[i] = s;
    s.entry->heap_index = i;
  }

  Core& owner_;
  std::mutex mu_;
  std::vector<Slot> heap_;  // guarded by mu_
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core() : timers_(*this) {}
  virtual ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Queues a task to be polled; adopts one reference of it.
  virtual void schedule(TaskHeader* task) noexcept = 0;
  // Queues a task that woke itself while being polled, behind the others so that a task that
  // yields lets the rest run; adopts one reference of it.
  virtual void reschedule(TaskHeader* task) noexcept { schedule(task); }
  // Queues a blocking task on the blocking pool; adopts one reference of it.
  virtual void schedule_blocking(TaskHeader* task) noexcept = 0;
  virtual Instant now() const noexcept = 0;
  // The same clock as a seam for code that takes one.
  virtual const base::Clock& clock() const noexcept = 0;
  // The reactor for socket readiness; null where there is none (virtual time).
  virtual asio::io_context* reactor() noexcept { return nullptr; }
  // Called (outside the driver's lock) when a timer was armed earlier than any before it.
  virtual void timers_lowered() noexcept {}

  TimerDriver& timers() noexcept { return timers_; }

  // Registers a new task so that shutdown can drop it; false once the runtime is closed.
  bool bind(TaskHeader* task) noexcept;
  // Forgets a completed task and releases the registry's reference.
  void unbind(TaskHeader* task) noexcept;

 protected:
  // Marks the registry closed and cancels every task in it, repeatedly, until none is left
  // (dropping a future may spawn or wake others). Only when no thread runs tasks any more.
  void close_and_drop_tasks() noexcept;

 private:
  // Sharded by task id so that spawns and completions on many threads rarely meet on one lock.
  struct alignas(64) RegistryShard {
    std::mutex mu;
    TaskHeader* head = nullptr;  // guarded by mu
    bool closed = false;         // guarded by mu
  };
  static constexpr std::size_t kShards = 16;
  RegistryShard& shard_of(const TaskHeader* task) noexcept { return shards_[task->id() % kShards]; }

  TimerDriver timers_;
  RegistryShard shards_[kShards];
};

// The runtime whose tasks this thread is running, or null.
Core* current_core() noexcept;

// Sets the current runtime of this thread for a scope.
class CurrentGuard {
 public:
  explicit CurrentGuard(Core* core) noexcept;
  ~CurrentGuard();
  CurrentGuard(const CurrentGuard&) = delete;
  CurrentGuard& operator=(const CurrentGuard&) = delete;

 private:
  Core* saved_;
};

template <typename Fn>
class BlockingFuture {
 public:
  using Output = std::invoke_result_t<Fn&>;
  explicit BlockingFuture(Fn fn) : fn_(std::move(fn)) {}
  Poll<Output> poll(Context&) {
    if constexpr (std::is_void_v<Output>) {
      fn_();
      return ready;
    } else {
      return fn_();
    }
  }

 private:
  Fn fn_;
};

template <Future F>
JoinHandle<FutureOutput<F>> spawn_on(Core& core, F&& future, bool blocking) {
  using Cell = TaskCell<std::remove_cvref_t<F>>;
  auto* cell = new Cell(std::forward<F>(future), core.shared_from_this(), blocking);
  cell->retain();  // the handle's
  if (!core.bind(cell)) {
    cell->cancel_now();  // releases the registry's reference
    return JoinHandle<FutureOutput<F>>(cell);
  }
  cell->retain();  // the queue entry's
  if (blocking) {
    core.schedule_blocking(cell);
  } else {
    core.schedule(cell);
  }
  return JoinHandle<FutureOutput<F>>(cell);
}

Core& current_core_or_die() noexcept;

}  // namespace detail

// A shared reference to a runtime, valid on any thread. Spawning through a handle of a runtime
// that was shut down gives a task that is already cancelled.
class Handle {
 public:
  explicit Handle(std::shared_ptr<detail::Core> core) noexcept : core_(std::move(core)) {}

  // The runtime whose task, `block_on` or blocking job runs on this thread; fatal elsewhere.
  static Handle current() noexcept;
  static std::optional<Handle> try_current() noexcept;

  template <Future F>
  JoinHandle<FutureOutput<F>> spawn(F&& future) const {
    return detail::spawn_on(*core_, std::forward<F>(future), false);
  }
  // Runs `fn` on the blocking pool; aborting it only helps before it has started.
  template <typename Fn>
  JoinHandle<std::invoke_result_t<std::decay_t<Fn>&>> spawn_blocking(Fn&& fn) const {
    return detail::spawn_on(*core_, detail::BlockingFuture<std::decay_t<Fn>>(std::forward<Fn>(fn)),
                            true);
  }
  // The runtime's clock: real monotonic time, or virtual time under `ManualRuntime`.
  Instant now() const noexcept { return core_->now(); }

  // Makes this the current runtime of the calling thread until the guard goes, so that
  // `spawn`, `sleep` and `timeout` work outside a task (set-up code, tests).
  [[nodiscard]] detail::CurrentGuard enter() const noexcept {
    return detail::CurrentGuard(core_.get());
  }
  const base::Clock& clock() const noexcept { return core_->clock(); }

  detail::Core& core() const noexcept { return *core_; }
  const std::shared_ptr<detail::Core>& shared_core() const noexcept { return core_; }

 private:
  std::shared_ptr<detail::Core> core_;
};

// Spawns onto the current runtime (see `Handle::current`).
template <Future F>
JoinHandle<FutureOutput<F>> spawn(F&& future) {
  return detail::spawn_on(detail::current_core_or_die(), std::forward<F>(future), false);
}

template <typename Fn>
JoinHandle<std::invoke_result_t<std::decay_t<Fn>&>> spawn_blocking(Fn&& fn) {
  return detail::spawn_on(detail::current_core_or_die(),
                          detail::BlockingFuture<std::decay_t<Fn>>(std::forward<Fn>(fn)), true);
}

// The current runtime's clock.
inline Instant now() noexcept {
  return detail::current_core_or_die().now();
}

}  // namespace runtime
