/*
 * Divides a measured cycle's time by its item count, blends that into a running average and turns
 * the average into the item quota for the cycles that are not timed, then picks whether the next
 * cycle is timed.
 */
#include "quorel/work_limiter.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace quorel {

void WorkLimiter::measured(base::Duration elapsed) noexcept {
  double ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  // finish_cycle() has already returned when completed_ is zero, so this never divides by zero.
  double t = ns / static_cast<double>(completed_);
  // The first measurement is taken as it is; later ones are smoothed.
  if (allowed_ != 0) t = (7.0 * smoothed_time_per_item_ + t) / 8.0;
  smoothed_time_per_item_ = std::max(t, 1.0);
  double desired =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(desired_cycle_time_).count());
  double items = std::trunc(desired / smoothed_time_per_item_);
  // As a double the maximum rounds up to 2^64, so the >= test below stops every value the cast
  // could not hold.
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  std::uint64_t allowed = items >= kMax ? std::numeric_limits<std::uint64_t>::max()
                          : items <= 0.0 ? 0
                                         : static_cast<std::uint64_t>(items);
  allowed_ = std::max<std::uint64_t>(allowed, 1);
  start_time_.reset();
}

void WorkLimiter::advance_cycle() noexcept {
  cycle_ = static_cast<std::uint16_t>(cycle_ + 1);
  mode_ = cycle_ % 256 == 0 ? Mode::Measure : Mode::HistoricData;
}

}  // namespace quorel
