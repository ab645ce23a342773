// The status watcher: one task for the life of the program that follows the agent's status
// stream and posts every status, and every failure to get one, to the UI thread. A stream that
// cannot be opened or breaks is reopened after exactly 2 s; an agent without the stream is asked
// for its status every 10 s instead, for good, late ticks caught up.
#pragma once

#include <chrono>

#include "tavrine-ui/events.hpp"

namespace tavrine_ui {

inline constexpr std::chrono::seconds kReconnectPause{2};
inline constexpr std::chrono::seconds kPollPeriod{10};

// The watcher's time: real for the program, virtual in tests.
class WatcherClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~WatcherClock() = default;
  virtual TimePoint now() = 0;
  // Waits until `t`; false when the watcher is to end instead.
  virtual bool sleep_until(TimePoint t) = 0;
};

class SteadyWatcherClock final : public WatcherClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  bool sleep_until(TimePoint t) override;
};

// Runs until the clock says to end (never, with the steady clock: the process ends it).
void run_status_watcher(const GrpcClient& client, const Poster& post, WatcherClock& clock);

}  // namespace tavrine_ui
