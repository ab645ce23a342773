#include "base/clock.hpp"

#include "base/fatal.hpp"

namespace base {

SystemClock& SystemClock::instance() noexcept {
  static SystemClock clock;
  return clock;
}

ManualClock::ManualClock() noexcept
    : ManualClock(Instant{} + std::chrono::hours(1),
                  SystemTime{} + std::chrono::seconds(1704067200)) {}

ManualClock::ManualClock(Instant start, SystemTime wall_start) noexcept
    : start_(start), wall_start_(wall_start) {}

Instant ManualClock::now() const noexcept {
  return start_ + Duration(elapsed_.load(std::memory_order_acquire));
}

SystemTime ManualClock::system_now() const noexcept {
  return wall_start_ + SystemTime::duration(wall_offset_.load(std::memory_order_acquire));
}

void ManualClock::advance(Duration d) noexcept {
  if (d < Duration::zero()) fatal("manual clock moved backwards by {} ns", -d.count());
  elapsed_.fetch_add(d.count(), std::memory_order_acq_rel);
  wall_offset_.fetch_add(std::chrono::duration_cast<SystemTime::duration>(d).count(),
                         std::memory_order_acq_rel);
}

void ManualClock::set_system_now(SystemTime t) noexcept {
  wall_offset_.store((t - wall_start_).count(), std::memory_order_release);
}

}  // namespace base
