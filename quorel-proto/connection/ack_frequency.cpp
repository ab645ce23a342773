#include "quorel-proto/connection/ack_frequency.hpp"

#include <algorithm>

#include "quorel-proto/connection/recovery.hpp"
#include "quorel-proto/internal.hpp"

namespace quorel_proto {

Duration AckFrequencyState::requested_max_ack_delay(
    Duration rtt, std::optional<Duration> configured_max_ack_delay,
    std::optional<std::uint64_t> peer_min_ack_delay_us) const {
  const Duration wanted = configured_max_ack_delay.value_or(peer_max_ack_delay);
  const Duration lo = saturating_micros(peer_min_ack_delay_us.value_or(0));
  // std::clamp with lo > hi is undefined; the peer's minimum is what it can accept.
  const Duration hi = std::max({rtt, Duration(std::chrono::milliseconds(25)), lo});
  return std::clamp(wanted, lo, hi);
}

bool AckFrequencyState::should_send_ack_frequency(
    Duration rtt, std::optional<Duration> configured_max_ack_delay,
    std::optional<std::uint64_t> peer_min_ack_delay_us) const {
  // Comparing with the delay in force alone would write a new request into every packet until
  // the first one is acknowledged; comparing with the delay alone would never tell the peer the
  // thresholds when the delay happens to match its own.
  if (!in_flight && !acknowledged) return true;
  const Duration current = in_flight ? in_flight->requested_max_ack_delay : peer_max_ack_delay;
  const Duration requested =
      requested_max_ack_delay(rtt, configured_max_ack_delay, peer_min_ack_delay_us);
  const Duration diff = requested > current ? requested - current : current - requested;
  return saturating_mul(diff, 5) > current;
}

std::uint64_t AckFrequencyState::on_sent(std::uint64_t pn, PathId path, Duration requested) {
  if (next_sequence >= (std::uint64_t{1} << 62)) fatal("ACK_FREQUENCY sequence numbers exhausted");
  in_flight = AckFrequencyInFlight{pn, path, requested};
  return next_sequence++;
}

void AckFrequencyState::on_acked(std::uint64_t pn, PathId path) {
  if (in_flight && in_flight->packet_number == pn && in_flight->path_id == path) {
    peer_max_ack_delay = in_flight->requested_max_ack_delay;
    in_flight.reset();
    acknowledged = true;
  }
}

void AckFrequencyState::on_lost(std::uint64_t pn, PathId path) {
  if (in_flight && in_flight->packet_number == pn && in_flight->path_id == path) in_flight.reset();
}

}  // namespace quorel_proto
