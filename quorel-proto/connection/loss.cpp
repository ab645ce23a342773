// Loss detection, persistent congestion, probe timeouts and the loss-detection timer.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/log/log.hpp"
#include "quorel-proto/connection/recovery.hpp"
#include "quorel-proto/internal.hpp"

namespace quorel_proto {

namespace {
constexpr std::string_view kLog = "quorel_proto::connection";
constexpr Duration kMaxDuration = Duration::max();

constexpr int space_rank(SpaceId s) {
  return static_cast<int>(s);
}

// (space, number) order: Initial < Handshake < Data, then number.
bool before(std::pair<SpaceId, std::uint64_t> a, std::pair<SpaceId, std::uint64_t> b) {
  if (a.first != b.first) return space_rank(a.first) < space_rank(b.first);
  return a.second < b.second;
}

// The product is computed in double, so very large counts lose low digits. The negated comparison
// sends NaN and infinity, as well as oversized results, to kMaxDuration before the cast, which
// would be undefined for them.
Duration mul_f64(Duration d, double k) {
  const double ns = std::nearbyint(static_cast<double>(d.count()) * k);
  if (!(ns < static_cast<double>(std::numeric_limits<Duration::rep>::max()))) return kMaxDuration;
  return Duration(static_cast<Duration::rep>(ns));
}

// The earliest loss time of the path over Initial, Handshake, Data (a tie keeps the earlier).
std::optional<std::pair<Instant, SpaceId>> earliest_loss_time(RecoveryHost& host, PathId path) {
  // A space that doesn't exist, has no record of this path or has no loss time is passed over, so
  // an empty result means no packet is waiting on the time threshold.
  std::optional<std::pair<Instant, SpaceId>> best;
  for (SpaceId s : {SpaceId::Initial, SpaceId::Handshake, SpaceId::Data}) {
    PacketSpace* sp = host.packet_space(s);
    const PacketNumberSpace* pns = sp ? sp->find(path) : nullptr;
    if (!pns || !pns->loss_time) continue;
    if (!best || *pns->loss_time < best->first) best = std::pair{*pns->loss_time, s};
  }
  return best;
}
}  // namespace

// ---- arithmetic ----

Duration saturating_millis(std::uint64_t ms) {
  // Duration ticks are nanoseconds, so the limit is found by dividing first. Converting an
  // unchecked large value to Duration would overflow the multiplication by 1,000,000.
  constexpr std::uint64_t kMaxMs = static_cast<std::uint64_t>(kMaxDuration.count()) / 1'000'000;
  if (ms > kMaxMs) return kMaxDuration;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

Duration saturating_micros(std::uint64_t us) {
  constexpr std::uint64_t kMaxUs = static_cast<std::uint64_t>(kMaxDuration.count()) / 1000;
  if (us > kMaxUs) return kMaxDuration;
  return std::chrono::microseconds(static_cast<std::int64_t>(us));
}

// Scales the field by 2^exponent microseconds: a delay of 100 with exponent 3 gives 800 us. The
// exponent test comes first because shifting a 64-bit value by 64 or more is undefined.
Duration ack_delay_from_wire(std::uint64_t delay, std::uint64_t exponent, Duration cap) {
  // The exponent is at most 20 in valid parameters; anything larger, or a field whose shift
  // leaves 64 bits, just means "longer than the cap".
  if (exponent >= 64 || (delay != 0 && delay > (UINT64_MAX >> exponent))) return cap;
  return std::min(saturating_micros(delay << exponent), cap);
}

// ---- probe timeouts ----

Duration pto(RecoveryHost& host, SpaceId space) {
  // Passes the rtt of each path the host visits to largest_pto, which does the reduction; the path
  // id plays no part.
  return largest_pto(host.recovery_state(), space, [&](auto&& f) {
    auto visit = [&](PathId, RecoveryPath& p) { f(p.rtt); };
    host.for_each_path(visit);
  });
}

// Doubles per lost challenge up to a flat 2 s ceiling: with a 100 ms base, three losses give 800
// ms and five give 2 s rather than 3.2 s. Clamping the exponent to 16 keeps the shift defined for
// any count.
Duration pto_with_backoff(const RttEstimator& rtt, std::uint32_t lost_challenge_count) {
  const std::uint32_t exp = std::min<std::uint32_t>(lost_challenge_count, 16);
  return std::min<Duration>(saturating_mul(pto_base(rtt), std::uint64_t{1} << exp),
                            std::chrono::seconds(2));
}

// The amount by which successive probe timeouts may grow once doubling gets too steep. The 1333 ms
// limit is where 1.5 x rtt reaches about 2 s, so slow paths continue upward from the fixed value.
// A path's own idle timeout overrides the connection's, and 25 s exactly still counts as short.
Duration pto_backoff_step(const RecoveryState& st, const RecoveryPath& path) {
  const Duration rtt = path.rtt.get();
  if (rtt > std::chrono::milliseconds(1333)) return mul_f64(rtt, 1.5);
  const std::optional<Duration> idle = path.idle_timeout ? path.idle_timeout : st.idle_timeout;
  if (!idle) return std::chrono::seconds(2);
  return *idle <= std::chrono::seconds(25) ? std::chrono::seconds(1) : std::chrono::seconds(2);
}

// Grows by doubling at first, then linearly, as each round takes the smaller of d + step and d0 x
// 2^i. With d0 = 100 ms and step = 1 s, counts 0 to 6 give 100, 200, 400, 800, 1600, 2600 and 3600
// ms. The loop runs at most 16 times, however high pto_count climbs.
Duration pto_backoff(Duration d0, Duration step, std::uint32_t pto_count) {
  Duration d = d0;
  const std::uint32_t doubling = std::min<std::uint32_t>(pto_count, 16);
  for (std::uint32_t i = 1; i <= doubling; ++i) {
    d = std::min(saturating_add(d, step), saturating_mul(d0, std::uint64_t{1} << i));
  }
  if (pto_count > 16) {
    // Past 16 the cap stays at d0 x 2^16, so the remaining steps add up in one go.
    d = std::min(saturating_add(d, saturating_mul(step, pto_count - 16)),
                 saturating_mul(d0, std::uint64_t{1} << 16));
  }
  return d;
}

std::optional<std::pair<Instant, SpaceId>> next_probe_deadline(RecoveryHost& host, Instant now,
                                                               PathId path) {
  RecoveryPath* rp = host.recovery_path(path);
  if (!rp) return std::nullopt;
  const RecoveryState& st = host.recovery_state();
  const Duration step = pto_backoff_step(st, *rp);

  // A client whose address the server may not have validated must keep a timer even with nothing
  // ack-eliciting in flight. The server can be held by its amplification limit, and without a
  // packet from the client both sides would wait forever.
  if (path == PathId::ZERO && rp->in_flight.ack_eliciting == 0 && !st.is_server &&
      (st.phase == ConnPhase::Handshake || st.phase == ConnPhase::Established) &&
      !peer_completed_address_validation(host)) {
    const std::uint32_t exp = std::min<std::uint32_t>(rp->pto_count, 16);
    // Here step is a ceiling, not an increment: a 300 ms base with a 1 s step gives 300 ms, 600
    // ms, then 1 s. The delay counts from now, since there may be no ack-eliciting send to count
    // from.
    const Duration d = std::min(saturating_mul(pto_base(rp->rtt), std::uint64_t{1} << exp), step);
    const SpaceId space =
        st.highest_space == SpaceId::Handshake ? SpaceId::Handshake : SpaceId::Initial;
    return std::pair{saturating_add(now, d), space};
  }

  std::optional<std::pair<Instant, SpaceId>> result;
  for (SpaceId s : {SpaceId::Initial, SpaceId::Handshake, SpaceId::Data}) {
    // Data is the last space in the list, so break merely leaves it out. Until the handshake keys
    // are gone, probes are reserved for the earlier spaces.
    if (s == SpaceId::Data && !(st.phase > ConnPhase::Handshake && st.handshake_keys_discarded))
      break;
    PacketSpace* sp = host.packet_space(s);
    const PacketNumberSpace* pns = sp ? sp->find(path) : nullptr;
    if (!pns || !pns->has_in_flight() || !pns->time_of_last_ack_eliciting_packet) continue;
    Duration d0 = pto_base(rp->rtt);
    // The peer may hold back acknowledgements on purpose only in the Data space, so only there is
    // its maximum ack delay added to the wait.
    if (s == SpaceId::Data) d0 = saturating_add(d0, st.pto_max_ack_delay());
    const Instant candidate = saturating_add(*pns->time_of_last_ack_eliciting_packet,
                                             pto_backoff(d0, step, rp->pto_count));
    // On equal deadlines the earlier space wins, because a later candidate must be strictly sooner
    // to replace it.
    if (result && candidate >= result->first) continue;
    // While the amplification limit blocks an unvalidated path, a probe could not be sent, so no
    // deadline is offered for it.
    if (!host.path_validated(path) && host.amplification_limited(path)) continue;
    if (rp->in_flight.ack_eliciting == 0) continue;
    result = std::pair{candidate, s};
  }
  return result;
}

// ---- loss detection ----

void detect_lost_packets(RecoveryHost& host, Instant now, SpaceId space, PathId path,
                         bool due_to_ack) {
  // Walks the unacknowledged packets up to the largest acknowledged one and sorts them into lost,
  // lost MTU probe, or still waiting. An ACK must already have arrived for this path and space,
  // else the call is fatal.
  RecoveryState& st = host.recovery_state();
  PacketSpace* sp = host.packet_space(space);
  if (!sp) fatal(fmt::format("PacketNumberSpace missing for {}", path.value));
  PacketNumberSpace& pns = sp->for_path(path);
  RecoveryPath* rp = host.recovery_path(path);
  if (!rp) fatal(fmt::format("unknown path: {}", path.value));
  if (!pns.largest_acked_packet)
    fatal("detect_lost_packets only to be called if path received at least one ACK");
  // The walk below rebuilds this from the packets that remain. A stale value would win over the
  // probe deadline in set_loss_detection_timer and keep firing for packets already handled.
  pns.loss_time.reset();

  // Taking the larger of the two values avoids declaring losses early when the round trip has just
  // risen. With a threshold of 1.125, 80 ms latest and 60 ms from get() give a 90 ms delay.
  const Duration conservative = std::max(rp->rtt.latest, rp->rtt.get());
  const Duration loss_delay = std::max(
      mul_f64(conservative, static_cast<double>(st.config.time_threshold)), kTimerGranularity);
  const Duration congestion_period =
      saturating_mul(saturating_add(pto_base(rp->rtt), st.pto_max_ack_delay()),
                     st.config.persistent_congestion_threshold);
  const std::uint64_t largest = *pns.largest_acked_packet;

  // Scratch vector shared through the recovery state, also used by declare_drained_path_lost.
  // on_packets_lost receives a view of it, so it must stay unchanged until that call returns.
  std::vector<std::uint64_t>& lost = st.lost;
  lost.clear();
  std::uint64_t size_of_lost = 0;
  std::optional<std::uint64_t> lost_probe;
  std::optional<std::uint64_t> prev;
  // Send time of the first lost ack-eliciting packet of an unbroken run (when has_start).
  Instant pc_start{};
  bool has_start = false;
  bool persistent = false;

  pns.sent_packets.for_each_in(0, largest, [&](std::uint64_t pn, const SentPacket& p) {
    // A gap in the numbers means a packet between was acknowledged or already removed, so the run
    // of consecutive losses can't be continued across it.
    if (!prev || pn != *prev + 1) has_start = false;
    prev = pn;
    const Duration age = now > p.time_sent ? now - p.time_sent : Duration::zero();
    // With largest 10 and a threshold of 3, packets up to 7 are lost at once, while 8 and 9 must
    // reach loss_delay.
    const bool by_count = largest >= pn && largest - pn >= st.config.packet_threshold;
    if (by_count || age >= loss_delay) {
      // A lost probe suggests the size was too big, not that the path is congested, so it stays
      // out of the lost list and byte total. As prev has already advanced, it doesn't break a run
      // either.
      if (host.mtu_is_probe(path, pn)) {
        lost_probe = pn;
        return;
      }
      lost.push_back(pn);
      size_of_lost += p.size;
      if (p.ack_eliciting && due_to_ack) {
        if (has_start) {
          // Persistent congestion needs two lost ack-eliciting packets of one run sent more than
          // congestion_period apart. Once found, it holds even if a later packet ends the run.
          if (p.time_sent > pc_start && p.time_sent - pc_start > congestion_period)
            persistent = true;
        } else if (rp->first_packet_after_rtt_sample &&
                   before(*rp->first_packet_after_rtt_sample, std::pair{space, pn})) {
          // A run may begin only after the packet marked in first_packet_after_rtt_sample; with no
          // marker set, no run starts.
          pc_start = p.time_sent;
          has_start = true;
        }
      }
    } else {
      has_start = false;
      // Only the first surviving packet sets the time. Numbers ascend with send time, so it is the
      // one that expires soonest.
      if (!pns.loss_time) pns.loss_time = saturating_add(p.time_sent, loss_delay);
    }
  });

  // Called even when nothing was lost, because it also prunes old lost_packets entries and handles
  // the probe.
  on_packets_lost(host, space, path, now, lost, lost_probe, persistent, size_of_lost);
}

void on_packets_lost(RecoveryHost& host, SpaceId space, PathId path, Instant now,
                     std::span<const std::uint64_t> lost,
                     std::optional<std::uint64_t> lost_mtu_probe, bool in_persistent_congestion,
                     std::uint64_t lost_bytes) {
  PacketSpace* sp = host.packet_space(space);
  if (!sp) fatal(fmt::format("PacketNumberSpace missing for {}", path.value));
  PacketNumberSpace& pns = sp->for_path(path);
  RecoveryPath* rp = host.recovery_path(path);
  if (!rp) fatal(fmt::format("unknown path: {}", path.value));

  // Entries for lost packets are kept for two base probe timeouts after their send time, then
  // dropped, which bounds the map.
  const Duration keep = saturating_mul(pto_base(rp->rtt), 2);
  pns.lost_packets.erase_if(
      [&](const auto& kv) { return now > kv.second && now - kv.second > keep; });

  if (!lost.empty()) {
    const std::uint64_t in_flight_before = rp->in_flight.bytes;
    // Relies on the list being in ascending order. The send time must be copied now, since the
    // loop below takes the record out of sent_packets.
    const std::uint64_t largest_lost = lost.back();
    const SentPacket* largest_rec = pns.sent_packets.get(largest_lost);
    if (!largest_rec) fatal("largest lost packet is not recorded");
    const Instant largest_lost_sent = largest_rec->time_sent;

    PathStats& stats = host.path_stats_entry(path);
    stats.lost_packets =
        saturating_add(stats.lost_packets, static_cast<std::uint64_t>(lost.size()));
    stats.lost_bytes = saturating_add(stats.lost_bytes, lost_bytes);
    BASE_LOG_TRACE(kLog, "packets lost", base::log::kv("path_id", path.value),
                   base::log::kv("count", lost.size()), base::log::kv("lost_bytes", lost_bytes));

    for (std::uint64_t pn : lost) {
      // Taking the record transfers ownership, so its retransmittable content can be moved into
      // the pending set, and a number already gone is skipped rather than counted twice in flight.
      std::optional<SentPacket> p = pns.take(pn);
      if (!p) continue;
      remove_in_flight(rp->in_flight, rp->previous_ptr(), *p);
      for (const StreamMeta& f : p->stream_frames) host.stream_frame_lost(f);
      if (p->retransmits) merge_retransmits(sp->pending, std::move(*p->retransmits));
      host.recovery_state().ack_frequency.on_lost(pn, path);
      if (p->observed_addr) rp->observed_addr_due = true;
      host.mtu_non_probe_lost(path, pn, p->size);
      if (rp->congestion) rp->congestion->on_packet_lost(p->size, pn, now);
      pns.lost_packets.insert(pn, p->time_sent);
    }

    // Checked after the loop, once each loss has been reported through mtu_non_probe_lost. The
    // congestion controller learns the current MTU before the host reacts to the reduction.
    if (host.mtu_black_hole_detected(path, now)) {
      if (rp->congestion) rp->congestion->on_mtu_update(host.current_mtu(path));
      host.on_mtu_lowered(path);
      stats.black_holes_detected = saturating_add(stats.black_holes_detected, std::uint64_t{1});
    }

    // Losing only packets that never counted towards in-flight bytes is no congestion signal.
    // Otherwise the whole batch makes a single event, dated by the send time of its largest
    // packet.
    if (rp->in_flight.bytes != in_flight_before) {
      stats.congestion_events = saturating_add(stats.congestion_events, std::uint64_t{1});
      if (rp->congestion) {
        rp->congestion->on_congestion_event(now, largest_lost_sent, in_persistent_congestion, false,
                                            lost_bytes, largest_lost);
      }
    }
  }

  if (lost_mtu_probe) {
    PacketSpace* data = host.packet_space(SpaceId::Data);
    if (!data) fatal(fmt::format("PacketNumberSpace missing for {}", path.value));
    std::optional<SentPacket> probe = data->for_path(path).take(*lost_mtu_probe);
    if (!probe) fatal("lost MTU probe is not recorded");
    // The probe's bytes leave the in-flight count, but no congestion event is raised and it has
    // its own statistic.
    remove_in_flight(rp->in_flight, rp->previous_ptr(), *probe);
    host.mtu_probe_lost(path);
    PathStats& stats = host.path_stats_entry(path);
    stats.lost_plpmtud_probes = saturating_add(stats.lost_plpmtud_probes, std::uint64_t{1});
  }
}

void declare_drained_path_lost(RecoveryHost& host, Instant now, PathId path) {
  PacketSpace* data = host.packet_space(SpaceId::Data);
  PacketNumberSpace* pns = data ? data->find(path) : nullptr;
  if (!pns) return;
  // Neither loss threshold applies here: what is still recorded for the path in the Data space is
  // declared lost regardless of age, and no prior ACK is needed.
  std::vector<std::uint64_t>& lost = host.recovery_state().lost;
  lost.clear();
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> probe;
  pns->sent_packets.for_each_in(0, UINT64_MAX, [&](std::uint64_t pn, const SentPacket& p) {
    if (host.mtu_is_probe(path, pn)) {
      probe = pn;
      return;
    }
    lost.push_back(pn);
    bytes += p.size;
  });
  if (lost.empty()) return;
  BASE_LOG_TRACE(kLog, "packets lost on path abandon", base::log::kv("path_id", path.value),
                 base::log::kv("count", lost.size()), base::log::kv("lost_bytes", bytes));
  // Persistent congestion is passed as false because these losses come from giving up the path,
  // not from evidence of congestion.
  on_packets_lost(host, SpaceId::Data, path, now, lost, probe, false, bytes);
}

// ---- the loss-detection timer ----

void set_loss_detection_timer(RecoveryHost& host, Instant now, PathId path) {
  const RecoveryState& st = host.recovery_state();
  if (st.phase >= ConnPhase::Closed) return;
  const Timer t = Timer::path(path, PathTimer::LossDetection);
  // A pending loss time takes precedence over the probe timeout, even on an abandoned path, whose
  // outstanding packets still need to be resolved. Abandoned paths just get no probes.
  if (auto loss = earliest_loss_time(host, path)) {
    host.timers().set(t, loss->first);
    return;
  }
  if (st.abandoned.contains(path.value)) {
    host.timers().stop(t);
    return;
  }
  const auto deadline = next_probe_deadline(host, now, path);
  host.timers().set_or_stop(t, deadline ? std::optional<Instant>(deadline->first) : std::nullopt);
}

void on_loss_detection_timeout(RecoveryHost& host, Instant now, PathId path) {
  RecoveryPath* rp = host.recovery_path(path);
  if (!rp) {
    BASE_LOG_ERROR(kLog, "LossDetection fired for unknown path",
                   base::log::kv("path_id", path.value));
    return;
  }
  // Must test in the same order as set_loss_detection_timer, since the timer doesn't record why it
  // was armed. Passing false for due_to_ack keeps a timer-driven pass from declaring persistent
  // congestion.
  if (auto loss = earliest_loss_time(host, path)) {
    detect_lost_packets(host, now, loss->second, path, false);
    set_loss_detection_timer(host, now, path);
    return;
  }
  const auto deadline = next_probe_deadline(host, now, path);
  if (!deadline) {
    BASE_LOG_DEBUG(kLog, "PTO expired while unset", base::log::kv("path_id", path.value));
    return;
  }
  BASE_LOG_TRACE(kLog, "PTO fired", base::log::kv("in_flight", rp->in_flight.bytes),
                 base::log::kv("count", rp->pto_count),
                 base::log::kv("space", to_string(deadline->second)),
                 base::log::kv("path_id", path.value));
  PacketSpace* sp = host.packet_space(deadline->second);
  if (sp) {
    PacketNumberSpace& pns = sp->for_path(path);
    // One probe is enough when nothing ack-eliciting is in flight, as in the client's address
    // validation case. Otherwise two are queued, so that a single further loss doesn't cost
    // another timeout.
    const std::uint32_t probes = rp->in_flight.ack_eliciting == 0 ? 1 : 2;
    pns.loss_probes = pns.loss_probes > UINT32_MAX - probes ? UINT32_MAX : pns.loss_probes + probes;
  }
  // Must be raised before the timer is set again, or the next deadline would be computed without
  // the longer backoff.
  if (rp->pto_count < UINT32_MAX) ++rp->pto_count;
  set_loss_detection_timer(host, now, path);
}

}  // namespace quorel_proto
