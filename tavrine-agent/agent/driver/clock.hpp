// The driver's clock: three deadlines (the fetch cycle, the TUN device retry, the next client
// DNS renewal) served by one timer.
//
// Contract: after `poll_due` returns nothing, either no deadline is set or the timer is armed
// for the earliest one with the polling task's waker registered. So a driver that had nothing
// else to do is woken again at its next deadline, whatever its actions re-armed.
//
// Flow: polled by the driver task only, inside its pass.
#pragma once

#include <memory>
#include <optional>

#include "runtime/poll.hpp"
#include "runtime/time.hpp"

namespace tavrine_agent::agent::driver {

// The deadline fields, wherever they are kept. `armed_timer` holds a `runtime::Sleep`.
struct DeadlineSet {
  std::optional<runtime::Instant>* fetch_cycle_at;
  std::optional<runtime::Instant>* tun_retry_at;
  std::optional<runtime::Instant>* dns_renewal_at;
  std::optional<runtime::Instant>* armed_deadline;
  std::shared_ptr<void>* armed_timer;
};

// The deadlines that are due, each already cleared, and the instant they were judged at.
struct DueDeadlines {
  bool fetch_cycle = false;
  bool tun_retry = false;
  bool dns_renewal = false;
  runtime::Instant now{};
};

// The earliest present deadline (on equal instants: fetch cycle, TUN retry, DNS renewal).
std::optional<runtime::Instant> earliest_deadline(const DeadlineSet& d);

// Arms the timer for the earliest deadline and polls it. When it has completed, reads the clock
// afresh and returns every deadline not later than that instant. The caller runs their actions
// and calls again until it gets nothing.
std::optional<DueDeadlines> poll_due(const DeadlineSet& d, runtime::Context& cx);

// Standalone storage for the set, for tests and tools.
struct DriverClock {
  std::optional<runtime::Instant> fetch_cycle_at, tun_retry_at, dns_renewal_at, armed_deadline;
  std::shared_ptr<void> armed_timer;
  DeadlineSet set() {
    return {&fetch_cycle_at, &tun_retry_at, &dns_renewal_at, &armed_deadline, &armed_timer};
  }
};

}  // namespace tavrine_agent::agent::driver
