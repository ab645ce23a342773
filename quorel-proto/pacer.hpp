// The token-bucket pacer of one path: it spreads the congestion window over the round trip so
// that a full window does not leave as one burst. The transmit path asks `delay` before each
// datagram and takes each sent packet's size out with `on_transmit`.
#pragma once

#include <cstdint>
#include <optional>

#include "quorel-proto/congestion/controller.hpp"

namespace quorel_proto {

class Pacer {
 public:
  // window: the controller's window; rtt: the initial RTT; rate_limit: pacing_rate_limit.
  Pacer(Duration rtt, std::uint64_t window, std::uint16_t mtu, Instant now, std::optional<std::uint64_t> rate_limit);

  // How long to wait before sending `bytes` now; nothing when it may go at once.
  std::optional<Duration> delay(Duration rtt, std::uint64_t bytes, std::uint16_t mtu, Instant now,
                                const ControllerMetrics& metrics);
  void on_transmit(std::uint16_t size) { tokens_ -= std::min<std::uint64_t>(tokens_, size); }

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t tokens() const { return tokens_; }
  std::optional<std::uint64_t> rate_limit() const { return rate_limit_; }

  // min(clamp(R / 500, 10 m, 256 m), max(R / 100, m)): 2 ms of the rate, bounded, and never more
  // than 10 ms of it unless that is below one MTU.
  static std::uint64_t optimal_capacity(std::uint64_t rate, std::uint16_t mtu);
  // The window used for pacing under the rate limit.
  static std::uint64_t effective_window(std::uint64_t window, Duration rtt, std::optional<std::uint64_t> rate_limit);
  // window x 10^9 / max(rtt ns, 1), saturating.
  static std::uint64_t window_rate(std::uint64_t window, Duration rtt);

 private:
  std::optional<std::uint64_t> last_window_;
  std::uint16_t last_mtu_;
  std::optional<std::uint64_t> rate_limit_;
  Instant prev_;
  std::uint64_t capacity_;
  std::uint64_t tokens_;
};

}  // namespace quorel_proto
