#include "quorel-proto/ack_urgency.hpp"

#include <algorithm>
#include <bit>

namespace quorel_proto {

bool DedupWindow::insert(std::uint64_t pn) {
  // The next number in order, the usual case: the window steps by one without wide shifts.
  if (pn == next && next != 0) {
    bitmap = (bitmap << 1) | 1;
    next = pn + 1;
    return true;
  }
  if (pn >= next) {
    const std::uint64_t shift = pn - next + 1;  // how far the highest moves
    if (next != 0) {
      // The old highest becomes bit shift - 1.
      bitmap = shift >= 128 ? 0 : (bitmap << shift);
      if (shift - 1 < 128) bitmap |= static_cast<unsigned __int128>(1) << (shift - 1);
    }
    next = pn + 1;
    return true;
  }
  const std::uint64_t highest = next - 1;
  if (pn == highest) return false;
  const std::uint64_t k = highest - 1 - pn;
  if (k >= 128) return false;
  const unsigned __int128 bit = static_cast<unsigned __int128>(1) << k;
  if (bitmap & bit) return false;
  bitmap |= bit;
  return true;
}

std::optional<std::uint64_t> DedupWindow::smallest_missing_in_holes(std::uint64_t a,
                                                                    std::uint64_t b) const {
  const std::uint64_t highest = next - 1;
  auto sat = [](std::uint64_t x, std::uint64_t y) { return x > y ? x - y : 0; };
  const std::uint64_t start = sat(sat(highest, b - 1), 1);
  const std::uint64_t stop = sat(highest, a + 1);
  if (start >= 128) return std::nullopt;
  const std::uint64_t len = std::min<std::uint64_t>(sat(stop, start), 128);
  if (len == 0) return std::nullopt;
  // The highest clear bit offset in [start, start + len) is the lowest missing number. Found
  // with a mask and a bit count, not bit by bit: in order, every bit is set and a scan would
  // walk all 128 of them for each packet received.
  using U128 = unsigned __int128;
  const std::uint64_t end = std::min<std::uint64_t>(start + len, 128);
  const U128 below_end = end == 128 ? ~U128{0} : (U128{1} << end) - 1;
  const U128 clear = ~bitmap & below_end & ~((U128{1} << start) - 1);
  if (clear == 0) return std::nullopt;
  const auto hi = static_cast<std::uint64_t>(clear >> 64);
  const auto lo = static_cast<std::uint64_t>(clear);
  const std::uint64_t k = hi != 0 ? 127 - static_cast<std::uint64_t>(std::countl_zero(hi))
                                  : 63 - static_cast<std::uint64_t>(std::countl_zero(lo));
  const std::uint64_t candidate = highest - 1 - k;
  if (candidate <= b - 1) return candidate;
  return std::nullopt;
}

bool PendingAcks::packet_received(Instant now, std::uint64_t pn, bool ack_eliciting, const DedupWindow& window) {
  if (!ack_eliciting) {
    ++non_ack_eliciting_since_last_ack_sent;
    return false;
  }
  const std::uint64_t prev = largest_ack_eliciting_packet.value_or(0);
  largest_ack_eliciting_packet = largest_ack_eliciting_packet ? std::max(prev, pn) : pn;
  ++ack_eliciting_since_last_ack_sent;

  bool out_of_order = false;
  if (reordering_threshold == 1) {
    out_of_order = pn < prev || window.smallest_missing_in_interval(prev, pn).has_value();
  } else if (reordering_threshold > 1 && largest_acked && *largest_acked >= reordering_threshold) {
    const std::uint64_t reported = *largest_acked - reordering_threshold + 1;
    const std::uint64_t unacked = *largest_ack_eliciting_packet;
    if (auto missing = window.smallest_missing_in_interval(reported, unacked)) {
      out_of_order = unacked - *missing >= reordering_threshold;
    }
  }
  immediate_ack_required = immediate_ack_required || out_of_order ||
                           ack_eliciting_since_last_ack_sent > ack_eliciting_threshold;
  if (earliest_ack_eliciting_since_last_ack_sent) return false;
  if (immediate_ack_required && !ranges.empty()) return false;
  earliest_ack_eliciting_since_last_ack_sent = now;
  return true;
}

}  // namespace quorel_proto
