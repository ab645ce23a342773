// The ACK-frequency extension as the sender of ACK_FREQUENCY sees it: the sequence numbers,
// the request in flight, the maximum ACK delay in force (which probe timeouts must allow for),
// and whether a new request is worth sending.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "quorel-proto/congestion/rtt.hpp"
#include "quorel-proto/frame.hpp"

namespace quorel_proto {

// An ACK_FREQUENCY frame that the peer has not acknowledged yet.
struct AckFrequencyInFlight {
  std::uint64_t packet_number = 0;
  PathId path_id;
  Duration requested_max_ack_delay{};
};

struct AckFrequencyState {
  std::uint64_t next_sequence = 0;
  std::optional<AckFrequencyInFlight> in_flight;
  // The highest sequence number received from the peer.
  std::optional<std::uint64_t> last_ack_frequency_sequence;
  // The peer's max_ack_delay transport parameter until a request of ours is acknowledged.
  Duration peer_max_ack_delay = std::chrono::milliseconds(25);
  // A request of ours has been acknowledged: its thresholds are in force at the peer.
  bool acknowledged = false;

  // The larger of the delay in force and the one requested by the frame in flight.
  Duration pto_max_ack_delay() const {
    return in_flight ? std::max(peer_max_ack_delay, in_flight->requested_max_ack_delay)
                     : peer_max_ack_delay;
  }

  // The maximum ACK delay to request: the configured one (else the peer's max_ack_delay),
  // clamped between the peer's min_ack_delay (microseconds, none: 0) and max(rtt, 25 ms). A
  // min_ack_delay above that upper bound wins: the peer refuses anything below it.
  Duration requested_max_ack_delay(Duration rtt, std::optional<Duration> configured_max_ack_delay,
                                   std::optional<std::uint64_t> peer_min_ack_delay_us) const;

  // Whether a request is due: none has reached the peer yet and none is on its way, or the
  // delay to request differs by more than 20 % from the one on its way (else the one in force).
  // A request in flight is not repeated packet after packet while it travels.
  bool should_send_ack_frequency(Duration rtt, std::optional<Duration> configured_max_ack_delay,
                                 std::optional<std::uint64_t> peer_min_ack_delay_us) const;

  // The request just written into packet `pn` on `path`; the sequence number to use is
  // returned and the next one reserved.
  std::uint64_t on_sent(std::uint64_t pn, PathId path, Duration requested);
  // The peer acknowledged packet `pn` on `path`: a matching request is now in force.
  void on_acked(std::uint64_t pn, PathId path);
  // Packet `pn` on `path` was declared lost: a matching request is no longer on its way.
  void on_lost(std::uint64_t pn, PathId path);
};

}  // namespace quorel_proto
