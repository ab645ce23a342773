#include "tavrine-agent/agent/driver/clock.hpp"

namespace tavrine_agent::agent::driver {

std::optional<runtime::Instant> earliest_deadline(const DeadlineSet& d) {
  std::optional<runtime::Instant> best;
  for (const auto* at : {d.fetch_cycle_at, d.tun_retry_at, d.dns_renewal_at})
    if (*at && (!best || **at < *best)) best = **at;
  return best;
}

std::optional<DueDeadlines> poll_due(const DeadlineSet& d, runtime::Context& cx) {
  auto next = earliest_deadline(d);
  if (!next) {
    d.armed_deadline->reset();
    d.armed_timer->reset();
    return std::nullopt;
  }
  auto* timer = static_cast<runtime::Sleep*>(d.armed_timer->get());
  if (*d.armed_deadline != next || !timer) {
    if (timer) {
      timer->reset(*next);
    } else {
      auto fresh = std::make_shared<runtime::Sleep>(*next);
      timer = fresh.get();
      *d.armed_timer = std::move(fresh);
    }
    *d.armed_deadline = next;
  }
  if (timer->poll(cx).is_pending()) return std::nullopt;
  d.armed_deadline->reset();
  // A time read before the poll may already be stale: judge the deadlines by the clock the
  // timer completed on, so the deadline the timer waited for always fires.
  DueDeadlines due;
  due.now = timer->clock_now();
  auto take = [&](std::optional<runtime::Instant>* at) {
    if (!*at || **at > due.now) return false;
    at->reset();
    return true;
  };
  due.fetch_cycle = take(d.fetch_cycle_at);
  due.tun_retry = take(d.tun_retry_at);
  due.dns_renewal = take(d.dns_renewal_at);
  return due;
}

}  // namespace tavrine_agent::agent::driver
