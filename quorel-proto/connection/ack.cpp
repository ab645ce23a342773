// ACK and PATH_ACK processing, and the validation of the peer's ECN counts.
#include <fmt/format.h>

#include <algorithm>

#include "base/log/log.hpp"
#include "quorel-proto/connection/recovery.hpp"
#include "quorel-proto/internal.hpp"

namespace quorel_proto {

namespace {
constexpr std::string_view kLog = "quorel_proto::connection";

RecoveryPath& known_path(RecoveryHost& host, PathId p) {
  if (RecoveryPath* r = host.recovery_path(p)) return *r;
  fatal(fmt::format("unknown path: {}", p.value));
}

// on_packet_acked for a caller that holds the path's record.
void packet_acked(RecoveryHost& host, RecoveryPath& rp, Instant now, std::uint64_t pn,
                  const SentPacket& packet) {
  // Packets of another generation do not belong to these counters, so neither the counters nor the
  // controller hear of them; their resets and stream data below are still settled.
  if (packet.path_generation == rp.in_flight.generation) {
    rp.in_flight.remove(packet.size, packet.ack_eliciting);
    if (packet.ack_eliciting && rp.congestion) {
      rp.congestion->on_ack(now, packet.time_sent, packet.size, pn, rp.app_limited, rp.rtt);
    }
  }
  if (packet.retransmits) {
    for (const auto& [id, _] : packet.retransmits->reset_stream) host.reset_acked(id);
  }
  for (const StreamMeta& f : packet.stream_frames) host.stream_frame_acked(f);
}
}  // namespace

// Tells whether the peer can be taken to have validated our address; on_ack_received clears
// pto_count only then. A server gets true at once. A client that is not yet closed needs an
// acknowledged Handshake or Data packet on path zero, or data keys installed and handshake keys
// discarded.
bool peer_completed_address_validation(RecoveryHost& host) {
  const RecoveryState& st = host.recovery_state();
  if (st.is_server || st.phase >= ConnPhase::Closed) return true;
  for (SpaceId s : {SpaceId::Handshake, SpaceId::Data}) {
    if (PacketSpace* sp = host.packet_space(s)) {
      if (const PacketNumberSpace* pns = sp->find(PathId::ZERO); pns && pns->largest_acked_packet)
        return true;
    }
  }
  return st.data_keys_installed && st.handshake_keys_discarded;
}

// Rejects impossible numbers, notes the largest, settles earlier losses and gathers the newly
// acknowledged packets, then handles each one before RTT, loss detection, ECN and the timer. The
// order matters, as later steps read what earlier ones leave behind.
std::expected<void, TransportError> on_ack_received(RecoveryHost& host, Instant now, SpaceId space,
                                                    PathId path, const AckInfo& ack) {
  RecoveryState& st = host.recovery_state();
  PacketSpace* sp = host.packet_space(space);
  PacketNumberSpace* pns = sp ? sp->find(path) : nullptr;
  if (!pns) {
    if (st.abandoned.contains(path.value)) {
      BASE_LOG_TRACE(kLog, "silently ignoring PATH_ACK on discarded path",
                     base::log::kv("path_id", path.value));
      return {};
    }
    return std::unexpected(TransportError(TransportErrorCode::PROTOCOL_VIOLATION,
                                          "received PATH_ACK with path ID never used"));
  }
  // next_packet_number is still unused: with 10 next, 9 is the highest number the peer can name.
  if (ack.largest >= pns->next_packet_number) {
    return std::unexpected(
        TransportError(TransportErrorCode::PROTOCOL_VIOLATION, "unsent packet acked"));
  }
  bool new_largest = false;
  // Only the largest's own send time makes a round trip; a record already gone leaves an older
  // packet's time behind, and a sample from that counts every second since as delay.
  bool largest_recorded = false;
  if (!pns->largest_acked_packet || ack.largest > *pns->largest_acked_packet) {
    pns->largest_acked_packet = ack.largest;
    new_largest = true;
    if (const SentPacket* p = pns->sent_packets.get(ack.largest)) {
      pns->largest_acked_packet_sent = p->time_sent;
      largest_recorded = true;
    }
  }

  // A reduction counts as spurious once acknowledgements have emptied lost_packets; while one
  // entry is left, it stands. The outer check keeps an ACK that finds the set already empty from
  // counting as another spurious event.
  if (!pns->lost_packets.empty()) {
    for (const auto& r : ack.ranges) {
      pns->lost_packets.erase_range(r.start, r.end);
    }
    if (pns->lost_packets.empty()) {
      PathStats& stats = host.path_stats_entry(path);
      stats.spurious_congestion_events =
          saturating_add(stats.spurious_congestion_events, std::uint64_t{1});
      if (RecoveryPath* rp = host.recovery_path(path); rp && rp->congestion) {
        rp->congestion->on_spurious_congestion_event();
      }
    }
  }

  // The buffer lives in the shared state and is reused between calls. Numbers are gathered first
  // and records erased in a later loop, so nothing is removed during the walk over sent_packets.
  std::vector<std::uint64_t>& newly = st.newly_acked;
  newly.clear();
  const std::optional<std::uint64_t> skipped = pns->prev_skipped_packet_number();
  for (const auto& r : ack.ranges) {
    // Ranges are half-open: 5 to 8 covers 5, 6 and 7. The skipped number was not sent, so a peer
    // that acknowledges it claims a packet it cannot have received.
    if (skipped && *skipped >= r.start && *skipped < r.end) {
      return std::unexpected(
          TransportError(TransportErrorCode::PROTOCOL_VIOLATION, "unsent packet acked"));
    }
    pns->sent_packets.for_each_in(
        r.start, r.end, [&](std::uint64_t pn, const SentPacket&) { newly.push_back(pn); });
  }
  // A repeated ACK ends here and touches neither RTT nor loss detection, ECN or the timer.
  if (newly.empty()) return {};
  // The ranges came highest first; packets are taken oldest first.
  if (ack.ranges.size() > 1) std::sort(newly.begin(), newly.end());

  RecoveryPath& rp = known_path(host, path);
  bool ack_eliciting_acked = false;
  for (std::uint64_t pn : newly) {
    // Read where it lies and dropped once handled: taken out, every acknowledged record was
    // moved and destroyed. The hooks below leave the space's sent records alone.
    const SentPacket* packet = pns->sent_packets.get(pn);
    if (!packet) continue;
    // This packet carried our own ACKs up to n and the peer now has them, so 0 to n need not be
    // reported again; n = 9 removes the half-open range 0 to 10.
    for (const auto& [p, n] : packet->largest_acked) {
      if (PacketNumberSpace* other = sp->find(p)) other->pending_acks.ranges.remove(0, n + 1);
    }
    ack_eliciting_acked |= packet->ack_eliciting;
    // Done before packet_acked, so the controller already has the new MTU when it counts this
    // packet.
    if (host.mtu_probe_acked(path, space, pn, packet->size) && rp.congestion) {
      rp.congestion->on_mtu_update(host.current_mtu(path));
    }
    st.ack_frequency.on_acked(pn, path);
    packet_acked(host, rp, now, pn, *packet);
    // Erased last, since packet points at the stored record.
    pns->erase(pn);
  }

  if (rp.congestion) {
    rp.congestion->on_end_acks(now, rp.in_flight.bytes, rp.app_limited, pns->largest_acked_packet);
  }

  // A sample also needs an ack-eliciting packet among the new ones, because a peer need not
  // acknowledge other packets promptly. The on_ack calls above still saw the former estimate.
  if (new_largest && largest_recorded && ack_eliciting_acked) {
    const Duration ack_delay = space == SpaceId::Data
                                   ? ack_delay_from_wire(ack.delay, st.peer_ack_delay_exponent,
                                                         st.ack_frequency.peer_max_ack_delay)
                                   : Duration::zero();
    const Duration rtt = now > pns->largest_acked_packet_sent ? now - pns->largest_acked_packet_sent
                                                              : Duration::zero();
    rp.rtt.update(ack_delay, rtt);
    if (!rp.first_packet_after_rtt_sample)
      rp.first_packet_after_rtt_sample = {space, pns->next_packet_number};
  }

  if (host.path_validated(path) && !st.abandoned.contains(path.value)) {
    host.reset_idle_timeout(now, space, path);
    rp.idle_reset_permitted = true;
    if (ack_eliciting_acked) host.path_ping_answered(now, path);
  }

  detect_lost_packets(host, now, space, path, true);
  // The path answered: what is still in flight waits from now.
  rp.unanswered_since = rp.in_flight.ack_eliciting ? std::optional<Instant>(now) : std::nullopt;

  if (peer_completed_address_validation(host)) rp.pto_count = 0;

  // An ACK that does not raise the largest may have been overtaken on the way; its older, smaller
  // counts would look like a regression, so they are not checked.
  if (rp.ecn_marking) {
    if (!ack.ecn) {
      BASE_LOG_DEBUG(kLog, "ECN not acknowledged by peer", base::log::kv("path_id", path.value));
      rp.ecn_marking = false;
    } else if (new_largest) {
      check_ecn(host, now, space, path, newly.size(), *ack.ecn, pns->largest_acked_packet_sent,
                ack.largest);
    }
  }

  set_loss_detection_timer(host, now, path);
  return {};
}

void on_packet_acked(RecoveryHost& host, Instant now, PathId path, std::uint64_t pn,
                     const SentPacket& packet) {
  packet_acked(host, known_path(host, path), now, pn, packet);
}

// Compares the peer's cumulative counts with the last accepted ones. A failure stops marking on
// the path and clears the stored counts; a pass stores the new ones and turns a CE rise, however
// large, into one congestion event.
void check_ecn(RecoveryHost& host, Instant now, SpaceId space, PathId path,
               std::uint64_t newly_acked, const EcnCounts& ecn, Instant largest_sent_time,
               std::uint64_t largest_acked) {
  PacketSpace* sp = host.packet_space(space);
  if (!sp) fatal(fmt::format("PacketNumberSpace missing for {}", path.value));
  PacketNumberSpace& pns = sp->for_path(path);
  RecoveryPath& rp = known_path(host, path);

  const char* failure = nullptr;
  const EcnCounts& old = pns.ecn_feedback;
  // Regressions are ruled out first because the unsigned subtractions below would wrap.
  if (ecn.ect0 < old.ect0) {
    failure = "peer ECT(0) count regression";
  } else if (ecn.ect1 < old.ect1) {
    failure = "peer ECT(1) count regression";
  } else if (ecn.ce < old.ce) {
    failure = "peer CE count regression";
  } else {
    // Increases of peer-reported counters: add them without wrapping.
    const std::uint64_t grown =
        saturating_add(saturating_add(ecn.ect0 - old.ect0, ecn.ect1 - old.ect1), ecn.ce - old.ce);
    // Each newly acknowledged packet should show up in some counter: 5 packets with a total rise
    // of 4 fail, while a larger rise passes this test.
    if (grown < newly_acked) {
      failure = "ECN bleaching";
    } else if (ecn.ect1 != old.ect1) {
      failure = "ECN corruption";
    }
  }
  if (failure) {
    BASE_LOG_DEBUG(kLog, "halting ECN due to verification failure: {}", failure);
    rp.ecn_marking = false;
    pns.ecn_feedback = {};
    return;
  }
  // Read before the assignment, because old refers to ecn_feedback itself and would then equal
  // ecn.
  const bool ce_grew = ecn.ce > old.ce;
  pns.ecn_feedback = ecn;
  if (ce_grew) {
    PathStats& stats = host.path_stats_entry(path);
    stats.congestion_events = saturating_add(stats.congestion_events, std::uint64_t{1});
    // Flagged as ECN with no lost bytes, so Cubic takes no snapshot for an undo. The send time
    // lets it ignore a mark on a packet sent before its last reduction.
    if (rp.congestion)
      rp.congestion->on_congestion_event(now, largest_sent_time, false, true, 0, largest_acked);
  }
}

}  // namespace quorel_proto
