// The congestion controller of one path, behind a table of operations so that the transport
// configuration can choose the algorithm. Every path owns one controller, built by the
// configured factory; the connection calls it under its lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quorel-proto/congestion/rtt.hpp"

namespace quorel_proto {

struct ControllerMetrics {
  std::uint64_t congestion_window = 0;
  std::optional<std::uint64_t> ssthresh;
  // Bytes per second; absent: the pacer paces from the window.
  std::optional<std::uint64_t> pacing_rate;
  // Bytes one batched transmit may carry; absent: no limit of the controller's.
  std::optional<std::uint64_t> send_quantum;
  friend bool operator==(const ControllerMetrics&, const ControllerMetrics&) = default;
};

class CongestionController {
 public:
  virtual ~CongestionController() = default;

  virtual std::string debug() const = 0;
  // After each packet built on the path.
  virtual void on_sent(Instant /*now*/, std::uint64_t /*bytes*/, std::uint64_t /*pn*/) {}
  // A transmit on the path was held back by the congestion window.
  virtual void on_window_limited() {}
  // The connection asked the peer, in an ACK_FREQUENCY frame sent on the path, for these
  // acknowledgement parameters.
  virtual void on_ack_frequency(std::uint64_t /*ack_eliciting_threshold*/,
                                Duration /*requested_max_ack_delay*/,
                                std::uint64_t /*reordering_threshold*/) {}
  // A newly acknowledged ack-eliciting packet sent in the path's current generation.
  virtual void on_ack(Instant now, Instant sent, std::uint64_t bytes, std::uint64_t pn, bool app_limited,
                      const RttEstimator& rtt) = 0;
  // After the newly acknowledged packets of one ACK frame.
  virtual void on_end_acks(Instant /*now*/, std::uint64_t /*in_flight*/, bool /*app_limited*/,
                           std::optional<std::uint64_t> /*largest_acked*/) {}
  // Loss (sent time and number of the largest lost packet) or ECN congestion (0 bytes lost).
  virtual void on_congestion_event(Instant now, Instant sent, bool persistent, bool is_ecn, std::uint64_t lost_bytes,
                                   std::uint64_t largest_lost_pn) = 0;
  // Every lost packet, from loss detection.
  virtual void on_packet_lost(std::uint16_t /*size*/, std::uint64_t /*pn*/, Instant /*now*/) {}
  // The last loss-triggered congestion event was spurious.
  virtual void on_spurious_congestion_event() {}
  virtual void on_mtu_update(std::uint16_t new_mtu) = 0;
  virtual std::uint64_t window() const = 0;
  virtual ControllerMetrics metrics() const = 0;
  // An independent copy for a path re-created by migration.
  virtual std::unique_ptr<CongestionController> clone_box() const = 0;
  virtual std::uint64_t initial_window() const = 0;
};

class CongestionControllerFactory {
 public:
  virtual ~CongestionControllerFactory() = default;
  virtual std::unique_ptr<CongestionController> build(Instant now, std::uint16_t current_mtu) const = 0;
};

}  // namespace quorel_proto
