// CUBIC congestion control (RFC 9438) in its QUIC form: window in bytes, MSS = the path's
// current MTU, one reduction per recovery period, a Reno-friendly region, fast convergence, and
// undo of a loss reduction that proves spurious (never of an ECN one).
#pragma once

#include <memory>
#include <optional>

#include "quorel-proto/congestion/controller.hpp"

namespace quorel_proto {

class CubicConfig final : public CongestionControllerFactory, public std::enable_shared_from_this<CubicConfig> {
 public:
  std::uint64_t initial_window = 12000;

  static std::shared_ptr<CubicConfig> create(std::uint64_t initial_window = 12000);
  std::unique_ptr<CongestionController> build(Instant now, std::uint16_t current_mtu) const override;
  // "CubicConfig { initial_window: N }".
  std::string debug() const;
};

class Cubic final : public CongestionController {
 public:
  struct State {
    double k = 0;      // seconds for the curve to climb back to w_max
    double w_max = 0;  // bytes
    std::uint64_t cwnd_inc = 0;
    std::uint64_t window = 0;
    std::uint64_t ssthresh = UINT64_MAX;
    std::optional<Instant> recovery_start_time;
  };

  Cubic(std::shared_ptr<const CubicConfig> config, Instant now, std::uint16_t current_mtu);

  std::string debug() const override;
  void on_ack(Instant now, Instant sent, std::uint64_t bytes, std::uint64_t pn, bool app_limited,
              const RttEstimator& rtt) override;
  void on_congestion_event(Instant now, Instant sent, bool persistent, bool is_ecn, std::uint64_t lost_bytes,
                           std::uint64_t largest_lost_pn) override;
  void on_spurious_congestion_event() override;
  void on_mtu_update(std::uint16_t new_mtu) override;
  std::uint64_t window() const override { return state_.window; }
  ControllerMetrics metrics() const override;
  std::unique_ptr<CongestionController> clone_box() const override;
  std::uint64_t initial_window() const override { return config_->initial_window; }

  const State& state() const { return state_; }
  State& state_for_testing() { return state_; }

 private:
  std::uint64_t minimum_window() const { return 2 * current_mtu_; }

  std::shared_ptr<const CubicConfig> config_;
  std::uint64_t current_mtu_;
  State state_;
  std::optional<State> pre_congestion_state_;
};

}  // namespace quorel_proto
