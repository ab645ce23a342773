// Bounds how much receive work one endpoint-driver poll does while it holds the endpoint's lock.
//
// The limiter learns how long one work item (one successful socket receive call) takes and then
// allows as many items per cycle as fit into the desired cycle time. It reads the clock only in
// measured cycles (the first working cycle and every 256th after it); the cycles in between
// compare two counters. Not thread-safe: it lives under the endpoint's lock.
#pragma once

#include <cstdint>
#include <optional>

#include "base/clock.hpp"

namespace quorel {

class WorkLimiter {
 public:
  enum class Mode : std::uint8_t { Measure, HistoricData };

  explicit WorkLimiter(base::Duration desired_cycle_time) noexcept
      : desired_cycle_time_(desired_cycle_time) {}

  // Starts a cycle; `now` is called only when the cycle is measured.
  template <typename Now>
  void start_cycle(Now&& now) {
    completed_ = 0;
    if (mode_ == Mode::Measure) start_time_ = now();
  }
  void record_work(std::uint64_t items) noexcept { completed_ += items; }
  // Whether another item fits into this cycle.
  template <typename Now>
  bool allow_work(Now&& now) {
    if (mode_ == Mode::HistoricData) return completed_ < allowed_;
    return start_time_ && now() - *start_time_ < desired_cycle_time_;
  }
  // Ends a cycle. A cycle without work leaves the estimate and the mode as they were.
  template <typename Now>
  void finish_cycle(Now&& now) {
    if (completed_ == 0) return;
    if (mode_ == Mode::Measure && start_time_) measured(now() - *start_time_);
    advance_cycle();
  }

  Mode mode() const noexcept { return mode_; }
  std::uint64_t allowed() const noexcept { return allowed_; }
  std::uint64_t completed() const noexcept { return completed_; }
  double smoothed_time_per_item() const noexcept { return smoothed_time_per_item_; }
  std::uint16_t cycle() const noexcept { return cycle_; }

 private:
  void measured(base::Duration elapsed) noexcept;
  void advance_cycle() noexcept;

  base::Duration desired_cycle_time_;
  std::optional<base::Instant> start_time_;
  std::uint64_t completed_ = 0;
  std::uint64_t allowed_ = 0;  // 0: no estimate yet
  double smoothed_time_per_item_ = 0.0;  // nanoseconds
  std::uint16_t cycle_ = 0;
  Mode mode_ = Mode::Measure;
};

}  // namespace quorel
