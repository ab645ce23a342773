// Whether an apply run is in flight, and a way to wait until none is. The run holds an
// `InFlight` guard for its whole life; whether it completes, fails or is dropped, releasing the
// guard ends its mark, so `apply_in_flight` never sticks and a waiter is always woken. The next
// run may begin (on another thread) before the previous run's guard is released, after its
// report: the runs are counted, and none is in flight only when every guard is gone.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "runtime/notify.hpp"
#include "runtime/task.hpp"

namespace tavrine_agent::agent {

class ApplyTracker {
 public:
  class InFlight {
   public:
    InFlight(InFlight&& other) noexcept : tracker_(std::move(other.tracker_)) {}
    InFlight& operator=(InFlight&&) = delete;
    InFlight(const InFlight&) = delete;
    ~InFlight();

   private:
    friend class ApplyTracker;
    explicit InFlight(std::shared_ptr<ApplyTracker> t) : tracker_(std::move(t)) {}
    std::shared_ptr<ApplyTracker> tracker_;
  };

  // Marks a run in flight until the guard goes. A second run while one is in flight is the
  // caller's error (the driver starts at most one).
  static InFlight begin(const std::shared_ptr<ApplyTracker>& tracker);
  bool in_flight() const { return in_flight_.load(std::memory_order_acquire) != 0; }
  // Ready once no run is in flight.
  static runtime::Task<void> idle(std::shared_ptr<ApplyTracker> tracker);

 private:
  std::atomic<std::size_t> in_flight_{0};
  runtime::Notify done_;
};

}  // namespace tavrine_agent::agent
