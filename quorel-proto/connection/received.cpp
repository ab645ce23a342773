/*
 * Folds one received packet into its packet-number space in a fixed order: ECN count, ACK range,
 * largest packet with its arrival time, then highest number. The path match is worked out
 * separately and reaches the recording step as a flag.
 */
#include "quorel-proto/connection/received.hpp"

namespace quorel_proto {

bool on_current_network_path(const NetworkPath& path, const NetworkPath& arrived) {
  if (path.remote != arrived.remote) return false;
  return !path.local_ip || path.local_ip == arrived.local_ip;
}

ReceiptOutcome record_received(PacketNumberSpace& pns, Instant now, std::optional<EcnCodepoint> ecn,
                               bool on_current_path, std::optional<std::uint64_t> pn) {
  if (on_current_path && ecn) {
    switch (*ecn) {
      case EcnCodepoint::Ect0:
        ++pns.ecn_counters.ect0;
        break;
      case EcnCodepoint::Ect1:
        ++pns.ecn_counters.ect1;
        break;
      case EcnCodepoint::Ce:
        ++pns.ecn_counters.ce;
        // Congestion is news the peer's controller wants at once.
        pns.pending_acks.immediate_ack_required = true;
        break;
    }
  }
  if (!pn) return {};

  pns.pending_acks.ranges.insert(*pn, *pn + 1);
  // The strict comparison keeps the first arrival time when the same number comes again.
  if (!pns.largest_packet || *pn > pns.largest_packet->first)
    pns.largest_packet = std::pair{*pn, now};
  // One insert adds at most one range, so one removal restores the cap; the range just inserted
  // may itself be the lowest.
  if (pns.pending_acks.ranges.size() > kMaxAckRanges) {
    const auto lowest = pns.pending_acks.ranges.first();
    pns.pending_acks.ranges.remove(lowest.start, lowest.end);
  }

  if (pns.rx_packet_number && *pn < *pns.rx_packet_number) return {};
  pns.rx_packet_number = *pn;
  return {true};
}

}  // namespace quorel_proto
