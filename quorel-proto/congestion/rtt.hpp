// The round-trip estimate of one path (RFC 9002 section 5).
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace quorel_proto {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

struct RttEstimator {
  Duration latest{};
  std::optional<Duration> smoothed;
  Duration var{};
  Duration min{};

  // Seeded from the configured initial RTT: no smoothed value until the first sample.
  static RttEstimator initial(Duration rtt) { return {rtt, std::nullopt, rtt / 2, rtt}; }

  // The smoothed RTT, or the latest sample while there is none.
  Duration get() const { return smoothed.value_or(latest); }

  // The probe timeout base without the ACK delay: RTT + max(4 x variance, 1 ms).
  Duration pto_base() const { return get() + std::max<Duration>(var * 4, std::chrono::milliseconds(1)); }

  // Takes a sample; ack_delay is subtracted when that leaves at least the minimum.
  void update(Duration ack_delay, Duration rtt) {
    latest = rtt;
    min = std::min(min, latest);
    if (smoothed) {
      const Duration adjusted = latest >= min + ack_delay ? latest - ack_delay : latest;
      const Duration diff = *smoothed > adjusted ? *smoothed - adjusted : adjusted - *smoothed;
      var = (var * 3 + diff) / 4;
      smoothed = (*smoothed * 7 + adjusted) / 8;
    } else {
      smoothed = latest;
      var = latest / 2;
      min = latest;
    }
  }
};

}  // namespace quorel_proto
