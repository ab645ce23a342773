/*
 * Finds the largest datagram a path carries by bisection and retreats to the minimum when large
 * packets vanish. Acknowledgement and loss handlers record only a probe's outcome; the next
 * poll_probe call turns it into new bounds and picks a size. Losses of ordinary packets are
 * grouped into bursts, which black_hole_detected counts after loss detection. Both halves meet in
 * current_mtu_, and a detected black hole also suspends the search.
 */
#include "quorel-proto/mtud.hpp"

#include <algorithm>

#include "base/log/log.hpp"

namespace quorel_proto {
namespace {
constexpr std::string_view kLog = "quorel_proto::connection::mtud";
}  // namespace

MtuDiscovery::MtuDiscovery(std::uint16_t current_mtu, std::uint16_t min_mtu,
                           std::optional<std::uint16_t> peer_max_udp_payload_size,
                           const MtuDiscoveryConfig& config)
    : current_mtu_(current_mtu) {
  search_.emplace();
  search_->config = config;
  search_->peer_max_udp_payload_size = peer_max_udp_payload_size.value_or(65527);
  detector_.min_mtu = min_mtu;
  detector_.acked_mtu = min_mtu;
  detector_.suspicious_loss_bursts.reserve(4);
}

MtuDiscovery MtuDiscovery::disabled(std::uint16_t current_mtu, std::uint16_t min_mtu) {
  // The detector keeps its limits; only the search is dropped, so poll_probe returns nothing.
  MtuDiscovery m(current_mtu, min_mtu, std::nullopt, {});
  m.search_.reset();
  return m;
}

bool MtuDiscovery::on_peer_max_udp_payload_size(std::uint16_t size) {
  const bool lowered = current_mtu_ > size;
  if (lowered) current_mtu_ = size;
  if (!search_) return lowered;
  Search& s = *search_;
  s.peer_max_udp_payload_size = size;
  if (s.phase == Search::Phase::Searching) {
    s.upper_bound = std::min(s.upper_bound, size);
    s.lower_bound = std::min(s.lower_bound, size);
    if (s.last_probed_mtu > size) {
      // The probe in flight is larger than the peer takes: its answer proves nothing we may use.
      s.in_flight_probe.reset();
      s.lost_probe_count = 0;
      // With no losses counted, poll_probe takes last_probed_mtu as the new lower bound, so
      // leaving the oversized value here would lift the search above the peer's limit. With 1326
      // in flight and a limit of 1300, the next probe is 1250.
      s.last_probed_mtu = s.lower_bound;
    }
  }
  return lowered;
}

std::optional<std::uint16_t> MtuDiscovery::poll_probe(Instant now, std::uint64_t next_pn) {
  if (!search_) return std::nullopt;
  Search& s = *search_;
  switch (s.phase) {
    case Search::Phase::Complete:
      if (now < s.complete_until) return std::nullopt;
      [[fallthrough]];
    case Search::Phase::Initial: {
      s.phase = Search::Phase::Searching;
      s.lower_bound = std::min(current_mtu_, s.peer_max_udp_payload_size);
      // A configured bound below the current MTU leaves an empty range: 1200 with an MTU of 1300
      // makes both bounds 1300, and next_probe completes at once.
      s.upper_bound = std::clamp(s.config.upper_bound, s.lower_bound,
                                 std::max(s.lower_bound, s.peer_max_udp_payload_size));
      s.minimum_change = s.config.minimum_change;
      s.last_probed_mtu = s.lower_bound;
      s.in_flight_probe.reset();
      s.lost_probe_count = 0;
      return next_probe(now, next_pn);
    }
    case Search::Phase::Searching:
      break;
  }
  if (s.in_flight_probe) return std::nullopt;
  // The first two losses repeat the same size under a new packet number, since one loss may have
  // nothing to do with size.
  if (s.lost_probe_count == 1 || s.lost_probe_count == 2) {
    s.in_flight_probe = next_pn;
    return s.last_probed_mtu;
  }
  if (s.lost_probe_count >= 3) {
    s.lost_probe_count = 0;
    s.upper_bound = static_cast<std::uint16_t>(s.last_probed_mtu - 1);
  } else {
    // No probe in flight and no loss counted means the last size was acknowledged, or is the lower
    // bound itself.
    s.lower_bound = s.last_probed_mtu;
  }
  return next_probe(now, next_pn);
}

bool MtuDiscovery::may_probe(Instant now) const {
  if (!search_) return false;
  switch (search_->phase) {
    case Search::Phase::Complete:
      return now >= search_->complete_until;
    case Search::Phase::Initial:
      return true;
    case Search::Phase::Searching:
      break;
  }
  return !search_->in_flight_probe;
}

std::optional<std::uint16_t> MtuDiscovery::next_probe(Instant now, std::uint64_t next_pn) {
  Search& s = *search_;
  std::uint16_t next =
      static_cast<std::uint16_t>((static_cast<unsigned>(s.lower_bound) + s.upper_bound) / 2);
  const int step = static_cast<int>(next) - static_cast<int>(s.last_probed_mtu);
  // The step is negative after a failed size, hence the absolute value. Between 1420 and 1452 the
  // midpoint 1436 is only 16 away, under the default minimum of 20, but 32 remain to the top, so
  // 1452 is tried directly before giving up.
  if (std::abs(step) < s.minimum_change) {
    const int room = static_cast<int>(s.upper_bound) - static_cast<int>(s.last_probed_mtu);
    if (room >= s.minimum_change) {
      next = s.upper_bound;
    } else {
      s.phase = Search::Phase::Complete;
      s.complete_until = now + s.config.interval;
      return std::nullopt;
    }
  }
  s.in_flight_probe = next_pn;
  s.last_probed_mtu = next;
  return next;
}

bool MtuDiscovery::on_data_acked(std::uint64_t pn, std::uint16_t size) {
  if (is_probe(pn)) {
    search_->in_flight_probe.reset();
    search_->lost_probe_count = 0;
    current_mtu_ = search_->last_probed_mtu;
    BASE_LOG_TRACE(kLog, "new MTU detected", base::log::kv("current_mtu", current_mtu_));
    detector_.suspicious_loss_bursts.clear();
    detector_.acked_mtu = size;
    detector_.largest_post_loss_packet = pn;
    return true;
  }
  if (size > detector_.acked_mtu) {
    detector_.acked_mtu = size;
    detector_.largest_post_loss_packet = pn;
    // A packet of this size got through, so bursts whose smallest loss was no larger no longer
    // point to a size limit.
    std::erase_if(detector_.suspicious_loss_bursts, [&](std::uint16_t b) { return b <= size; });
  }
  return false;
}

void MtuDiscovery::on_probe_lost() {
  // A loss reported after the search has completed must not count; the next search starts from
  // zero.
  if (search_ && search_->phase == Search::Phase::Searching) {
    search_->in_flight_probe.reset();
    ++search_->lost_probe_count;
  }
}

void mtud_detail::BlackHoleDetector::finish_loss_burst() {
  if (!current_loss_burst) return;
  const auto [latest, smallest] = *current_loss_burst;
  current_loss_burst.reset();
  // A burst that includes a minimum-size packet says nothing about a size limit.
  if (smallest <= min_mtu) return;
  if (latest < largest_post_loss_packet && smallest <= acked_mtu) return;
  // Lowering acked_mtu lets a later large acknowledgement pass the size test in on_acked again and
  // clear the bursts.
  if (latest > largest_post_loss_packet) acked_mtu = min_mtu;
  if (suspicious_loss_bursts.size() >= 4) {
    auto it = std::min_element(suspicious_loss_bursts.begin(), suspicious_loss_bursts.end());
    // When full, the list keeps the larger sizes, which are harder for an acknowledgement to
    // excuse.
    if (smallest > *it) *it = smallest;
    return;
  }
  suspicious_loss_bursts.push_back(smallest);
}

void MtuDiscovery::on_non_probe_lost(std::uint64_t pn, std::uint16_t size) {
  auto& burst = detector_.current_loss_burst;
  // Only consecutive numbers reported in ascending order merge: 1000 and 1001 form one burst, 1003
  // starts another.
  if (burst && pn == burst->first + 1) {
    burst->first = pn;
    burst->second = std::min(burst->second, size);
    return;
  }
  detector_.finish_loss_burst();
  burst = {pn, size};
}

bool MtuDiscovery::black_hole_detected(Instant now) {
  // The burst still open must be judged first, or the fourth would go uncounted until a later
  // loss.
  detector_.finish_loss_burst();
  if (detector_.suspicious_loss_bursts.size() <= 3) return false;
  detector_.suspicious_loss_bursts.clear();
  current_mtu_ = detector_.min_mtu;
  if (search_) {
    // Complete with the cooldown as its deadline makes poll_probe wait, then search afresh from
    // the minimum.
    search_->phase = Search::Phase::Complete;
    search_->complete_until = now + search_->config.black_hole_cooldown;
    search_->in_flight_probe.reset();
  }
  return true;
}

}  // namespace quorel_proto
