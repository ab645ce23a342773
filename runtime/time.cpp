/*
 * Timers are deadlines checked against their core's clock and registered with its timer driver
 * only while a poll is pending. Polling arms the entry with the caller's waker, and a ready poll,
 * a move or destruction disarms it. Interval repeats one Sleep by moving its deadline after each
 * tick.
 */
#include "runtime/time.hpp"

namespace runtime {

Sleep::Sleep(const Handle& handle, Instant deadline) noexcept : core_(handle.shared_core()) {
  entry_.deadline = deadline;
}

Sleep::Sleep(Instant deadline) noexcept : core_(detail::current_core_or_die().shared_from_this()) {
  entry_.deadline = deadline;
}

// The core is copied, not taken, so the source can still disarm through it when destroyed.
Sleep::Sleep(Sleep&& other) noexcept : core_(other.core_) {
  core_->timers().disarm(other.entry_);
  entry_.deadline = other.entry_.deadline;
}

Sleep& Sleep::operator=(Sleep&& other) noexcept {
  if (this != &other) {
    // Must run before core_ is replaced, since the entry is registered with the old core's driver.
    core_->timers().disarm(entry_);
    other.core_->timers().disarm(other.entry_);
    core_ = other.core_;
    entry_.deadline = other.entry_.deadline;
  }
  return *this;
}

Sleep::~Sleep() {
  if (core_) core_->timers().disarm(entry_);
}

Poll<void> Sleep::poll(Context& cx) noexcept {
  if (core_->now() >= entry_.deadline) {
    // An earlier pending poll may have left the entry armed.
    core_->timers().disarm(entry_);
    return ready;
  }
  core_->timers().arm(entry_, entry_.deadline, cx.waker());
  // The clock may have passed the deadline while arming; the timer then fires on the next
  // driver turn, but there is no need to wait for it.
  if (core_->now() >= entry_.deadline) {
    core_->timers().disarm(entry_);
    return ready;
  }
  return pending;
}

void Sleep::reset(Instant deadline) noexcept {
  core_->timers().rearm(entry_, deadline);
}

Sleep sleep_until(Instant deadline) noexcept {
  return Sleep(deadline);
}

Sleep sleep(Duration duration) noexcept {
  auto& core = detail::current_core_or_die();
  return Sleep(Handle(core.shared_from_this()), core.now() + duration);
}

Interval::Interval(const Handle& handle, Instant start, Duration period) noexcept
    : sleep_(handle, start), period_(period) {
  // poll_tick divides by the period, so zero must not get through.
  if (period <= Duration::zero()) detail::runtime_fatal("interval period must be positive");
}

Poll<Instant> Interval::poll_tick(Context& cx) noexcept {
  if (sleep_.poll(cx).is_pending()) return pending;
  const Instant due = sleep_.deadline();
  const Instant now = sleep_.clock_now();
  Instant next = due + period_;
  // With due 4 s, period 2 s and now 9 s, 5 / 2 + 1 = 3 periods give 10 s.
  if (next <= now) next = due + ((now - due) / period_ + 1) * period_;
  sleep_.reset(next);
  return due;
}

void Interval::reset() noexcept {
  sleep_.reset(sleep_.clock_now() + period_);
}

Interval interval(Duration period) noexcept {
  auto handle = Handle::current();
  return Interval(handle, handle.now(), period);
}

Interval interval_at(Instant start, Duration period) noexcept {
  return Interval(Handle::current(), start, period);
}

}  // namespace runtime
