// Timers on the runtime's own clock: real monotonic time, or virtual time under `ManualRuntime`.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/core.hpp"
#include "runtime/poll.hpp"

namespace runtime {

// A future ready once the runtime's clock reaches its deadline. Re-armable: `reset` moves the
// deadline, also after it has fired and also into the past (then the next poll is ready).
//
// Creating one needs a runtime on this thread (or an explicit handle). Moving a `Sleep` drops its
// registration with the timer driver: poll it again after a move. Polled by one task at a time;
// `reset` is called by the same task.
class Sleep {
 public:
  Sleep(const Handle& handle, Instant deadline) noexcept;
  explicit Sleep(Instant deadline) noexcept;
  Sleep(Sleep&& other) noexcept;
  Sleep& operator=(Sleep&& other) noexcept;
  Sleep(const Sleep&) = delete;
  Sleep& operator=(const Sleep&) = delete;
  ~Sleep();

  Poll<void> poll(Context& cx) noexcept;
  void reset(Instant deadline) noexcept;
  Instant deadline() const noexcept { return entry_.deadline; }
  bool is_elapsed() const noexcept { return core_->now() >= entry_.deadline; }
  // The clock this timer runs on.
  Instant clock_now() const noexcept { return core_->now(); }

 private:
  std::shared_ptr<detail::Core> core_;
  detail::TimerEntry entry_;
};

Sleep sleep_until(Instant deadline) noexcept;
Sleep sleep(Duration duration) noexcept;

// Ticks every `period`. The first tick is due at the start instant (at once for `interval`).
// Missed ticks are skipped: when the task comes back after several periods it gets one tick, and
// the next one falls on the schedule's next multiple of `period` after now, so ticks never burst
// and never drift.
class Interval {
 public:
  Interval(const Handle& handle, Instant start, Duration period) noexcept;

  // Ready with the instant the tick was due.
  Poll<Instant> poll_tick(Context& cx) noexcept;
  // A future of the next tick; borrows the interval.
  auto tick() noexcept {
    struct Tick {
      Interval* self;
      Poll<Instant> poll(Context& cx) noexcept { return self->poll_tick(cx); }
    };
    return Tick{this};
  }
  // Restarts the schedule: the next tick is one period from now.
  void reset() noexcept;
  Duration period() const noexcept { return period_; }

 private:
  Sleep sleep_;
  Duration period_;
};

// `period` must be positive.
Interval interval(Duration period) noexcept;
Interval interval_at(Instant start, Duration period) noexcept;

// The error of a `timeout` whose deadline came first.
struct Elapsed {
  // "deadline has elapsed"
  std::string message() const { return "deadline has elapsed"; }
  friend bool operator==(const Elapsed&, const Elapsed&) = default;
};

// Runs `future` until it is ready or the deadline passes. The inner future is polled first, so a
// future that is ready at the deadline wins.
template <Future F>
class Timeout {
 public:
  using Inner = FutureOutput<F>;
  using Output = std::expected<Inner, Elapsed>;
  Timeout(F future, Sleep sleep) : future_(std::move(future)), sleep_(std::move(sleep)) {}

  Poll<Output> poll(Context& cx) {
    auto r = future_.poll(cx);
    if (r.is_ready()) {
      if constexpr (std::is_void_v<Inner>) {
        return Output{};
      } else {
        return Output(std::move(r).value());
      }
    }
    if (sleep_.poll(cx).is_ready()) return Output(std::unexpected(Elapsed{}));
    return pending;
  }
  F& inner() noexcept { return future_; }

 private:
  F future_;
  Sleep sleep_;
};

template <Future F>
Timeout<std::remove_cvref_t<F>> timeout(Duration duration, F&& future) {
  return Timeout<std::remove_cvref_t<F>>(std::forward<F>(future), sleep(duration));
}

template <Future F>
Timeout<std::remove_cvref_t<F>> timeout_at(Instant deadline, F&& future) {
  return Timeout<std::remove_cvref_t<F>>(std::forward<F>(future), sleep_until(deadline));
}

}  // namespace runtime
