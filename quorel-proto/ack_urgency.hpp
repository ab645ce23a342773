// Whether a received packet makes an acknowledgement urgent, under the ACK-frequency
// extension: at once after more ack-eliciting packets than the threshold or on reordering by
// the reordering threshold; otherwise within the max ack delay, whose timer starts at the first
// unacknowledged ack-eliciting packet.
#pragma once

#include <cstdint>
#include <optional>

#include "quorel-proto/congestion/rtt.hpp"
#include "quorel-proto/range_set.hpp"

namespace quorel_proto {

// The duplicate-detection window of a packet-number space: `next` is one above the highest
// packet received; bit i of `bitmap` set means packet next - 2 - i was received. Numbers below
// the window count as received.
struct DedupWindow {
  std::uint64_t next = 0;
  unsigned __int128 bitmap = 0;

  // Records a packet; false for a duplicate.
  bool insert(std::uint64_t pn);
  // The lowest packet number strictly between a and b that was not received. Inline: every
  // ack-eliciting packet asks, and a window with no hole (the usual state of an in-order flow;
  // numbers below it count as received) answers at once.
  std::optional<std::uint64_t> smallest_missing_in_interval(std::uint64_t a,
                                                            std::uint64_t b) const {
    if (next == 0 || b <= a + 1 || bitmap == ~static_cast<unsigned __int128>(0))
      return std::nullopt;
    return smallest_missing_in_holes(a, b);
  }

 private:
  std::optional<std::uint64_t> smallest_missing_in_holes(std::uint64_t a, std::uint64_t b) const;
};

struct PendingAcks {
  ArrayRangeSet ranges;
  std::optional<std::uint64_t> largest_ack_eliciting_packet;
  std::optional<std::uint64_t> largest_acked;
  std::optional<Instant> earliest_ack_eliciting_since_last_ack_sent;
  std::uint64_t ack_eliciting_since_last_ack_sent = 0;
  std::uint64_t non_ack_eliciting_since_last_ack_sent = 0;
  std::uint64_t ack_eliciting_threshold = 1;
  std::uint64_t reordering_threshold = 1;
  bool immediate_ack_required = false;

  // Records a received packet (the window already holds it); true when the caller must arm the
  // max-ack-delay timer.
  bool packet_received(Instant now, std::uint64_t pn, bool ack_eliciting, const DedupWindow& window);
};

}  // namespace quorel_proto
