// The timer decisions that stand alone from the connection record: idle and keep-alive
// re-arming, stopping everything, the delayed-ACK expiry and the PTO-backed deadlines of the
// closing timers. The connection's timeout loop calls these with its own state.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "quorel-proto/connection/recovery.hpp"
#include "quorel-proto/connection/spaces.hpp"
#include "quorel-proto/connection/timers.hpp"

namespace quorel_proto {

// now + max(idle timeout, 3 x PTO), saturating (the idle timeout may come from the peer).
inline Instant idle_deadline(Instant now, Duration idle_timeout, Duration pto) {
  return saturating_add(now, std::max(idle_timeout, saturating_mul(pto, 3)));
}

// The connection's `Idle` timer after activity: left alone without an idle timeout, stopped
// once the connection is past Established, otherwise re-armed.
void reset_idle_timer(TimerTable& timers, ConnPhase phase, std::optional<Duration> idle_timeout,
                      Duration pto, Instant now);

// The path's `PathIdle` timer: only while established with multipath negotiated and a path idle
// timeout set; stopped otherwise.
void reset_path_idle_timer(TimerTable& timers, PathId path, ConnPhase phase,
                           bool multipath_negotiated, std::optional<Duration> path_idle_timeout,
                           Duration path_pto, Instant now);

// `KeepAlive` and the path's `PathKeepAlive`, only while established.
void reset_keep_alive(TimerTable& timers, ConnPhase phase, std::optional<Duration> keep_alive,
                      std::optional<Duration> path_keep_alive, PathId path, Instant now);

// Disarms every connection and path timer.
void stop_all_timers(TimerTable& timers);

// `MaxAckDelay` fired on the path: an ACK is due now when ack-eliciting packets wait for one.
void on_max_ack_delay_timeout(PacketNumberSpace& data_space);

// `KeepAlive` fired: every path's record in the highest space owes a PING.
void on_keep_alive_timeout(PacketSpace& highest);

// The negotiated idle timeout from the local setting and the peer's max_idle_timeout (both in
// milliseconds, 0 meaning none): the smaller of those set, none when neither is.
std::optional<Duration> negotiate_idle_timeout(std::optional<std::uint64_t> local_ms,
                                               std::uint64_t peer_ms);

}  // namespace quorel_proto
