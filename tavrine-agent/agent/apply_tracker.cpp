#include "tavrine-agent/agent/apply_tracker.hpp"

namespace tavrine_agent::agent {

ApplyTracker::InFlight::~InFlight() {
  if (!tracker_) return;
  tracker_->in_flight_ = false;
  tracker_->done_.notify_waiters();
}

ApplyTracker::InFlight ApplyTracker::begin(const std::shared_ptr<ApplyTracker>& tracker) {
  tracker->in_flight_ = true;
  return InFlight(tracker);
}

runtime::Task<void> ApplyTracker::idle(std::shared_ptr<ApplyTracker> tracker) {
  while (tracker->in_flight_) {
    auto n = tracker->done_.notified();
    if (!tracker->in_flight_) break;
    co_await std::move(n);
  }
}

}  // namespace tavrine_agent::agent
