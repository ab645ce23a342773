// The clock seam: code that needs the time asks a `Clock`, so tests can drive time by hand.
//
// `Instant` is a monotonic time point (never jumps, meaningless across processes) for deadlines,
// timers and round-trip times; `SystemTime` is wall-clock time for timestamps shown to people or
// signed into requests. Protocol cores take `Instant` values as arguments instead of a clock.
#pragma once

#include <atomic>
#include <chrono>

namespace base {

using Instant = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::steady_clock::duration;  // nanoseconds

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic now. Callable from any thread.
  virtual Instant now() const noexcept = 0;
  // Wall-clock now. Callable from any thread.
  virtual SystemTime system_now() const noexcept = 0;
};

// The process's real clocks (steady_clock and system_clock).
class SystemClock final : public Clock {
 public:
  Instant now() const noexcept override { return std::chrono::steady_clock::now(); }
  SystemTime system_now() const noexcept override { return std::chrono::system_clock::now(); }
  // One shared instance; it has no state.
  static SystemClock& instance() noexcept;
};

// A clock that moves only when told to. Both readings advance together. Thread-safe: any thread
// may read or advance it; each reading sees a whole number of earlier advances.
class ManualClock final : public Clock {
 public:
  // Starts at a fixed, arbitrary monotonic instant (an hour past the steady epoch, so that
  // subtracting test durations from `now()` stays after the epoch) and at 2024-01-01T00:00:00Z.
  ManualClock() noexcept;
  ManualClock(Instant start, SystemTime wall_start) noexcept;

  Instant now() const noexcept override;
  SystemTime system_now() const noexcept override;

  // Moves both readings forward by `d`. A negative `d` is a programming error (`fatal`): the
  // monotonic reading must never go back.
  void advance(Duration d) noexcept;
  // Sets the wall reading alone (the wall clock may jump, the monotonic one does not).
  void set_system_now(SystemTime t) noexcept;

 private:
  const Instant start_;
  const SystemTime wall_start_;
  std::atomic<Duration::rep> elapsed_{0};        // monotonic offset from start_
  std::atomic<SystemTime::rep> wall_offset_{0};  // wall offset from wall_start_, in system ticks
};

}  // namespace base
