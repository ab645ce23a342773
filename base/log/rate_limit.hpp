// Rate-limited events for call sites that outside input can reach once per packet: a peer that
// sends a flood of bad packets must not fill the disk with their log lines.
//
//   BASE_LOG_WARN_LIMITED(kLog, "Security violation: ...", kv("peer", p));
//
// Each call site writes at most `kLimitedEvents` events per `kLimitedWindow` and counts the rest;
// the next event it writes carries their number in the field `suppressed`. Windows follow the
// log's own clock (`clock_now`). Any thread; a count may be off by one when threads race on a
// window's edge.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/log/log.hpp"

namespace base::log {

inline constexpr std::uint32_t kLimitedEvents = 10;
inline constexpr std::chrono::seconds kLimitedWindow{10};

class RateLimit {
 public:
  constexpr RateLimit(std::uint32_t events = kLimitedEvents,
                      std::chrono::nanoseconds window = kLimitedWindow)
      : events_(events), window_(window.count()) {}
  RateLimit(const RateLimit&) = delete;
  RateLimit& operator=(const RateLimit&) = delete;

  // Whether an event at `now` is written; when it is, `suppressed` is the number of events
  // refused since the last one written.
  bool admit(std::chrono::system_clock::time_point now, std::uint64_t& suppressed) noexcept {
    const std::int64_t t =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    std::int64_t start = start_.load(std::memory_order_relaxed);
    // A new window, also after the clock went back.
    if (!started_.load(std::memory_order_acquire) || t - start >= window_ || t < start) {
      if (start_.compare_exchange_strong(start, t, std::memory_order_relaxed)) {
        taken_.store(0, std::memory_order_relaxed);
        started_.store(true, std::memory_order_release);
      }
    }
    if (taken_.fetch_add(1, std::memory_order_relaxed) >= events_) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    suppressed = refused_.exchange(0, std::memory_order_relaxed);
    return true;
  }

 private:
  std::uint32_t events_;
  std::int64_t window_;
  std::atomic<bool> started_{false};
  std::atomic<std::int64_t> start_{0};
  std::atomic<std::uint32_t> taken_{0};
  std::atomic<std::uint64_t> refused_{0};
};

}  // namespace base::log

// As BASE_LOG, within the call site's rate limit.
#define BASE_LOG_LIMITED(level, target, ...)                                      \
  do {                                                                            \
    static constinit ::base::log::Callsite base_log_callsite_{(level), (target)}; \
    static constinit ::base::log::RateLimit base_log_limit_;                      \
    std::uint64_t base_log_suppressed_ = 0;                                       \
    if (base_log_callsite_.enabled() &&                                           \
        base_log_limit_.admit(::base::log::clock_now(), base_log_suppressed_)) {  \
      if (base_log_suppressed_ == 0)                                              \
        ::base::log::emit(base_log_callsite_, __VA_ARGS__);                       \
      else                                                                        \
        ::base::log::emit(base_log_callsite_, __VA_ARGS__,                        \
                          ::base::log::kv("suppressed", base_log_suppressed_));   \
    }                                                                             \
  } while (false)

#define BASE_LOG_WARN_LIMITED(target, ...) \
  BASE_LOG_LIMITED(::base::log::Level::Warn, target, __VA_ARGS__)
