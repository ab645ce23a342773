// Loss recovery of a multipath connection, per path and packet-number space (RFC 9002 applied
// per path): ACK processing with ECN validation, time- and packet-threshold loss detection,
// persistent congestion, probe timeouts with their backoff, and the loss-detection timer.
//
// The connection record owns all state; these functions reach it through RecoveryHost, which
// the connection implements: the per-path recovery state (RecoveryPath, held in the path
// record), the packet spaces, statistics, timers, and the stream and MTU-discovery layers.
// Everything is synchronous, under the connection's lock, with `now` passed in. Nothing here
// allocates per packet in steady state: the working lists live in RecoveryState and are reused.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorel-proto/congestion/controller.hpp"
#include "quorel-proto/connection/ack_frequency.hpp"
#include "quorel-proto/connection/spaces.hpp"
#include "quorel-proto/connection/stats.hpp"
#include "quorel-proto/connection/timers.hpp"
#include "quorel-proto/frame.hpp"
#include "quorel-proto/range_set.hpp"
#include "quorel-proto/transport_error.hpp"

namespace quorel_proto {

inline constexpr Duration kTimerGranularity = std::chrono::milliseconds(1);

// Duration and instant arithmetic on values that a peer can influence saturates instead of
// overflowing (a huge idle timeout or ACK delay never stops the program).
// Inline: the idle, keep-alive and ACK timers re-arm through these for every packet.
inline Duration saturating_add(Duration a, Duration b) {
  if (b > Duration::zero() && a > Duration::max() - b) return Duration::max();
  return a + b;
}
inline Duration saturating_mul(Duration a, std::uint64_t k) {
  if (a <= Duration::zero() || k == 0) return a * 0;
  // As for counters (saturating.hpp): the product's overflow flag, not a division.
  Duration::rep r;
  if (k > static_cast<std::uint64_t>(Duration::max().count()) ||
      __builtin_mul_overflow(a.count(), static_cast<Duration::rep>(k), &r)) {
    return Duration::max();
  }
  return Duration(r);
}
inline Instant saturating_add(Instant t, Duration d) {
  if (d > Duration::zero() && t > Instant::max() - d) return Instant::max();
  return t + d;
}
// Milliseconds from the wire (up to 2^62 - 1) as a duration, capped at the largest one.
Duration saturating_millis(std::uint64_t ms);
Duration saturating_micros(std::uint64_t us);
// Microseconds from the wire shifted by an exponent (the ACK Delay field), capped at `cap`.
Duration ack_delay_from_wire(std::uint64_t delay, std::uint64_t exponent, Duration cap);

enum class ConnPhase : std::uint8_t { Handshake, Established, Closed, Draining, Drained };

struct RecoveryConfig {
  std::uint32_t packet_threshold = 3;
  float time_threshold = 1.125f;
  std::uint32_t persistent_congestion_threshold = 3;
  Duration initial_rtt = std::chrono::milliseconds(333);
};

// Connection-wide facts loss recovery reads and the few it writes.
struct RecoveryState {
  RecoveryConfig config;
  bool is_server = false;
  ConnPhase phase = ConnPhase::Handshake;
  SpaceId highest_space = SpaceId::Initial;
  bool handshake_keys_discarded = false;
  bool data_keys_installed = false;
  std::optional<Duration> idle_timeout;
  // The peer's ack_delay_exponent transport parameter, as received.
  std::uint64_t peer_ack_delay_exponent = 3;
  AckFrequencyState ack_frequency;
  PathIdSet abandoned;

  // Reused working lists.
  std::vector<std::uint64_t> newly_acked;
  std::vector<std::uint64_t> lost;

  Duration pto_max_ack_delay() const { return ack_frequency.pto_max_ack_delay(); }
};

// The recovery part of one path record.
struct RecoveryPath {
  InFlight in_flight;
  // The previous generation's counters, after a migration.
  std::optional<InFlight> previous;
  RttEstimator rtt;
  std::unique_ptr<CongestionController> congestion;
  std::uint32_t pto_count = 0;
  bool app_limited = false;
  // Outgoing datagrams carry ECT(0).
  bool ecn_marking = true;
  bool idle_reset_permitted = false;
  std::optional<std::pair<SpaceId, std::uint64_t>> first_packet_after_rtt_sample;
  std::optional<Duration> idle_timeout;
  bool observed_addr_due = false;
  // Since when the path owes an acknowledgement: the first ack-eliciting packet sent after its
  // last acknowledgement progress (the time of that progress while packets remained in flight);
  // none while nothing waits for one.
  std::optional<Instant> unanswered_since;

  InFlight* previous_ptr() { return previous ? &*previous : nullptr; }
};

// Lightweight non-owning callable, so that path iteration needs no allocation.
template <typename Sig>
class FunctionRef;
template <typename R, typename... A>
class FunctionRef<R(A...)> {
 public:
  template <typename F>
  FunctionRef(F& f)
      : obj_(&f),
        call_([](void* o, A... a) -> R { return (*static_cast<F*>(o))(a...); }) {}  // NOLINT
  R operator()(A... a) const { return call_(obj_, a...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

class RecoveryHost {
 public:
  virtual ~RecoveryHost() = default;

  virtual RecoveryState& recovery_state() = 0;
  // None for a path the connection no longer has.
  virtual RecoveryPath* recovery_path(PathId p) = 0;
  virtual void for_each_path(FunctionRef<void(PathId, RecoveryPath&)> f) = 0;
  // None once the space's keys were discarded.
  virtual PacketSpace* packet_space(SpaceId s) = 0;
  virtual PathStats& path_stats_entry(PathId p) = 0;
  virtual TimerTable& timers() = 0;
  virtual bool path_validated(PathId p) = 0;
  // An unvalidated path that has spent its anti-amplification budget (3 x received < sent + 1).
  virtual bool amplification_limited(PathId p) = 0;
  // The connection's idle-timer reset (idle and path idle timers).
  virtual void reset_idle_timeout(Instant now, SpaceId space, PathId p) = 0;
  // The peer acknowledged the path's ack-eliciting packets, on whichever path that came.
  virtual void path_ping_answered(Instant now, PathId p) = 0;

  // Stream layer.
  virtual void stream_frame_acked(const StreamMeta& f) = 0;
  virtual void reset_acked(StreamId id) = 0;
  virtual void stream_frame_lost(const StreamMeta& f) = 0;

  // MTU discovery of the path.
  virtual bool mtu_probe_acked(PathId p, SpaceId space, std::uint64_t pn, std::uint16_t size) = 0;
  virtual bool mtu_is_probe(PathId p, std::uint64_t pn) = 0;
  virtual void mtu_probe_lost(PathId p) = 0;
  virtual void mtu_non_probe_lost(PathId p, std::uint64_t pn, std::uint16_t size) = 0;
  virtual bool mtu_black_hole_detected(PathId p, Instant now) = 0;
  virtual std::uint16_t current_mtu(PathId p) = 0;
  // After the path's MTU went down: resize and filter the outgoing datagrams.
  virtual void on_mtu_lowered(PathId p) = 0;
};

// The ACK or PATH_ACK frame as recovery uses it.
struct AckInfo {
  std::uint64_t largest = 0;
  std::uint64_t delay = 0;
  const AckRanges& ranges;  // highest first
  std::optional<EcnCounts> ecn;

  static AckInfo of(const frame::Ack& f) { return {f.largest, f.delay, f.ranges, f.ecn}; }
  static AckInfo of(const frame::PathAck& f) { return {f.largest, f.delay, f.ranges, f.ecn}; }
};

// ---- ACK processing ----

// One received ACK (path 0, in the packet's space) or PATH_ACK (its path, Data space).
// Errors: PROTOCOL_VIOLATION "received PATH_ACK with path ID never used" or "unsent packet
// acked"; the caller closes the connection with it.
std::expected<void, TransportError> on_ack_received(RecoveryHost& host, Instant now, SpaceId space,
                                                    PathId path, const AckInfo& ack);
void on_packet_acked(RecoveryHost& host, Instant now, PathId path, std::uint64_t pn,
                     const SentPacket& packet);
// Validates the peer's ECN counts; a failure only switches ECN marking off on the path.
void check_ecn(RecoveryHost& host, Instant now, SpaceId space, PathId path,
               std::uint64_t newly_acked, const EcnCounts& ecn, Instant largest_sent_time,
               std::uint64_t largest_acked);

// The peer has completed address validation (the probe timeout's anti-deadlock rule ends).
bool peer_completed_address_validation(RecoveryHost& host);

// ---- loss detection ----

void detect_lost_packets(RecoveryHost& host, Instant now, SpaceId space, PathId path,
                         bool due_to_ack);
// `lost` ascending; `lost_mtu_probe` the path's in-flight MTU probe when it was lost too.
void on_packets_lost(RecoveryHost& host, SpaceId space, PathId path, Instant now,
                     std::span<const std::uint64_t> lost,
                     std::optional<std::uint64_t> lost_mtu_probe, bool in_persistent_congestion,
                     std::uint64_t lost_bytes);

// The drain period of an abandoned path ended: every Data-space packet still recorded on it is
// lost (its in-flight MTU probe as the lost probe). An MTU probe alone is left to go with the
// path's records.
void declare_drained_path_lost(RecoveryHost& host, Instant now, PathId path);

// ---- probe timeouts ----

// RTT + max(4 x rttvar, 1 ms).
inline Duration pto_base(const RttEstimator& rtt) {
  return saturating_add(rtt.get(), std::max(saturating_mul(rtt.var, 4), kTimerGranularity));
}
// The probe timeout of one path, without backoff (the PTO max ACK delay only in Data).
inline Duration path_pto(const RecoveryState& st, const RttEstimator& rtt, SpaceId space) {
  const Duration base = pto_base(rtt);
  return space == SpaceId::Data ? saturating_add(base, st.pto_max_ack_delay()) : base;
}
// The connection's probe timeout: the largest path_pto over the paths.
Duration pto(RecoveryHost& host, SpaceId space);
// The largest path_pto over the estimators that `each_rtt` passes to the callback it is given;
// with none, the initial estimate's. Callers with the paths at hand skip the host's virtual walk.
template <typename EachRtt>
Duration largest_pto(const RecoveryState& st, SpaceId space, EachRtt&& each_rtt) {
  std::optional<Duration> best;
  each_rtt([&](const RttEstimator& rtt) {
    const Duration d = path_pto(st, rtt, space);
    if (!best || d > *best) best = d;
  });
  return best ? *best : path_pto(st, RttEstimator::initial(st.config.initial_rtt), space);
}
// The timeout of an outstanding PATH_CHALLENGE: min(PTO base x 2^min(lost, 16), 2 s).
Duration pto_with_backoff(const RttEstimator& rtt, std::uint32_t lost_challenge_count);
// How much one PTO expiry may add to the backoff at most.
Duration pto_backoff_step(const RecoveryState& st, const RecoveryPath& path);
// d0 backed off over pto_count expiries: each doubles, but grows by at most one step.
Duration pto_backoff(Duration d0, Duration step, std::uint32_t pto_count);
std::optional<std::pair<Instant, SpaceId>> next_probe_deadline(RecoveryHost& host, Instant now,
                                                               PathId path);

// Arms, re-arms or stops the path's LossDetection timer.
void set_loss_detection_timer(RecoveryHost& host, Instant now, PathId path);
// The path's LossDetection timer fired.
void on_loss_detection_timeout(RecoveryHost& host, Instant now, PathId path);

}  // namespace quorel_proto
