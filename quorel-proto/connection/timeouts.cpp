/*
 * Decides when a connection's idle and keep-alive timers are armed or stopped, and what
 * acknowledgements and pings fall due when timers fire. The functions keep no state: they write
 * deadlines into the caller's TimerTable or flags into its packet spaces, with the current time
 * passed in. negotiate_idle_timeout yields the optional duration that reset_idle_timer takes, so
 * an absent value means no idle limit.
 */
#include "quorel-proto/connection/timeouts.hpp"

#include "base/log/log.hpp"

namespace quorel_proto {

namespace {
constexpr std::string_view kLog = "quorel_proto::connection";
}  // namespace

void reset_idle_timer(TimerTable& timers, ConnPhase phase, std::optional<Duration> idle_timeout,
                      Duration pto, Instant now) {
  if (!idle_timeout) return;
  const Timer t = Timer::connection(ConnTimer::Idle);
  // Relies on ConnPhase declaring its closing phases after Established; earlier phases such as
  // Handshake still arm the timer.
  if (phase > ConnPhase::Established) {
    timers.stop(t);
    return;
  }
  timers.set(t, idle_deadline(now, *idle_timeout, pto));
}

void reset_path_idle_timer(TimerTable& timers, PathId path, ConnPhase phase,
                           bool multipath_negotiated, std::optional<Duration> path_idle_timeout,
                           Duration path_pto, Instant now) {
  const Timer t = Timer::path(path, PathTimer::PathIdle);
  if (phase != ConnPhase::Established || !multipath_negotiated || !path_idle_timeout) {
    timers.stop(t);
    return;
  }
  timers.set(t, idle_deadline(now, *path_idle_timeout, path_pto));
}

void reset_keep_alive(TimerTable& timers, ConnPhase phase, std::optional<Duration> keep_alive,
                      std::optional<Duration> path_keep_alive, PathId path, Instant now) {
  if (phase != ConnPhase::Established) return;
  // An unset interval skips its timer without stopping it, so a deadline armed earlier stays.
  if (keep_alive)
    timers.set(Timer::connection(ConnTimer::KeepAlive), saturating_add(now, *keep_alive));
  if (path_keep_alive)
    timers.set(Timer::path(path, PathTimer::PathKeepAlive), saturating_add(now, *path_keep_alive));
}

void stop_all_timers(TimerTable& timers) {
  BASE_LOG_TRACE(kLog, "connection closed");
  timers.stop_all();
}

void on_max_ack_delay_timeout(PacketNumberSpace& data_space) {
  // Assigned rather than or-ed, so a zero count also clears a flag left from before.
  data_space.pending_acks.immediate_ack_required =
      data_space.pending_acks.ack_eliciting_since_last_ack_sent > 0;
}

void on_keep_alive_timeout(PacketSpace& highest) {
  for (auto& [_, pns] : highest.number_spaces) pns.ping_pending = true;
}

std::optional<Duration> negotiate_idle_timeout(std::optional<std::uint64_t> local_ms,
                                               std::uint64_t peer_ms) {
  std::optional<std::uint64_t> ms;
  // Zero counts as unset on both sides: 30000 and 10000 give 10000, while 0 and 5000 give 5000
  // instead of 0.
  if (local_ms && *local_ms != 0) ms = *local_ms;
  if (peer_ms != 0) ms = ms ? std::min(*ms, peer_ms) : peer_ms;
  if (!ms) return std::nullopt;
  return saturating_millis(*ms);
}

}  // namespace quorel_proto
