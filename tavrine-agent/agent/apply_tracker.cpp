/*
 * Counts running applies with an atomic and wakes waiters when the last guard goes. A moved-from
 * guard holds no tracker, so each begin is undone once.
 */
#include "tavrine-agent/agent/apply_tracker.hpp"

namespace tavrine_agent::agent {

ApplyTracker::InFlight::~InFlight() {
  if (!tracker_) return;
  if (tracker_->in_flight_.fetch_sub(1, std::memory_order_acq_rel) == 1)
    tracker_->done_.notify_waiters();
}

ApplyTracker::InFlight ApplyTracker::begin(const std::shared_ptr<ApplyTracker>& tracker) {
  tracker->in_flight_.fetch_add(1, std::memory_order_acq_rel);
  return InFlight(tracker);
}

runtime::Task<void> ApplyTracker::idle(std::shared_ptr<ApplyTracker> tracker) {
  while (tracker->in_flight()) {
    auto n = tracker->done_.notified();
    // Checked again after taking the notification, so a release in between is not missed.
    if (!tracker->in_flight()) break;
    co_await std::move(n);
  }
}

}  // namespace tavrine_agent::agent
