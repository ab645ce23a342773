/*
 * Keeps a congestion window in bytes from acknowledgements, losses and ECN marks. The config
 * builds a controller and stays shared with it, while the changing numbers sit in one State value
 * that can be copied before a loss reduction and put back later. Acknowledgements grow the window
 * by the acked bytes below ssthresh and along a cubic or Reno-like curve above it.
 * recovery_start_time ties the event handlers together: both ignore packets sent at or before it,
 * and the curve measures its time from it.
 */
#include "quorel-proto/congestion/cubic.hpp"

#include <fmt/format.h>

#include <cmath>

#include "quorel-proto/internal.hpp"
#include "quorel-proto/saturating.hpp"

namespace quorel_proto {
namespace {

constexpr double kBeta = 0.7;
constexpr double kC = 0.4;
constexpr double kAlpha = 3.0 * (1.0 - 0.7) / (1.0 + 0.7);
constexpr double kOneMinusBeta = 1.0 - 0.7;

double seconds(Duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

std::shared_ptr<CubicConfig> CubicConfig::create(std::uint64_t initial_window) {
  auto c = std::make_shared<CubicConfig>();
  c->initial_window = initial_window;
  return c;
}

std::unique_ptr<CongestionController> CubicConfig::build(Instant now,
                                                         std::uint16_t current_mtu) const {
  // weak_from_this is empty when no shared_ptr owns the config, such as one on the stack; the copy
  // then keeps the controller from outliving its config.
  auto self = weak_from_this().lock();
  if (!self) self = std::make_shared<CubicConfig>(*this);
  return std::make_unique<Cubic>(std::move(self), now, current_mtu);
}

std::string CubicConfig::debug() const {
  return fmt::format("CubicConfig {{ initial_window: {} }}", initial_window);
}

Cubic::Cubic(std::shared_ptr<const CubicConfig> config, Instant, std::uint16_t current_mtu)
    : config_(std::move(config)), current_mtu_(current_mtu) {
  state_.window = config_->initial_window;
}

std::string Cubic::debug() const {
  auto state = [](const State& s) {
    return fmt::format(
        "State {{ k: {}, w_max: {}, cwnd_inc: {}, window: {}, ssthresh: {}, recovery_start_time: "
        "{} }}",
        s.k, s.w_max, s.cwnd_inc, s.window, s.ssthresh,
        s.recovery_start_time ? "Some(..)" : "None");
  };
  return fmt::format(
      "Cubic {{ config: {}, current_mtu: {}, state: {}, pre_congestion_state: {} }}",
      config_->debug(), current_mtu_, state(state_),
      pre_congestion_state_ ? "Some(" + state(*pre_congestion_state_) + ")" : std::string("None"));
}

void Cubic::on_ack(Instant now, Instant sent, std::uint64_t bytes, std::uint64_t, bool app_limited,
                   const RttEstimator& rtt_est) {
  if (app_limited || (state_.recovery_start_time && sent <= *state_.recovery_start_time)) return;
  if (state_.window < state_.ssthresh) {
    state_.window = saturating_add(state_.window, bytes);
    return;
  }
  // Reached, for one, after persistent congestion cleared the start and slow start climbed back to
  // ssthresh. With k at 0 the curve starts at its plateau, the present window, and rises from
  // there.
  if (!state_.recovery_start_time) {
    state_.recovery_start_time = now;
    state_.w_max = static_cast<double>(state_.window);
    state_.k = 0;
  }
  const Instant epoch = *state_.recovery_start_time;
  const Duration t = now > epoch ? now - epoch : Duration::zero();
  const Duration rtt = rtt_est.get();
  if (t > Duration::max() - rtt) fatal("overflow when adding durations");
  const double mss = static_cast<double>(current_mtu_);
  // Cubed by hand: every acknowledgement runs this, and pow() with a real exponent is a library
  // call several times as dear.
  const double d = seconds(t + rtt) - state_.k;
  // d is negative until k seconds have passed, so the curve flattens towards w_max and then climbs
  // beyond it. With w_max 85000 and MTU 1200, k is about 3.76 s, and d = -k gives 85000 - 25500 =
  // 59500, which is 0.7 of w_max.
  const double w_cubic = kC * (d * d * d) * mss + state_.w_max;
  const double w_est = state_.w_max * kBeta + kAlpha * (seconds(t) / seconds(rtt)) * mss;
  const double window = static_cast<double>(state_.window);
  std::uint64_t target;
  if (w_cubic < w_est) {
    target = std::max(state_.window, saturating_u64(w_est));
  } else if (window < w_cubic) {
    // One window of full-sized packets closes the gap: window 24000, curve 36000 and MTU 1200 give
    // 600 per acknowledgement, and 20 of them give 12000.
    target = saturating_u64(window + (w_cubic - window) / window * mss);
  } else {
    target = state_.window;
  }
  const std::uint64_t inc = target > state_.window ? target - state_.window : 0;
  state_.cwnd_inc = saturating_add(state_.cwnd_inc, inc);
  if (state_.cwnd_inc >= current_mtu_) {
    state_.window += current_mtu_;
    state_.cwnd_inc -= current_mtu_;
  }
}

void Cubic::on_congestion_event(Instant now, Instant sent, bool persistent, bool is_ecn,
                                std::uint64_t, std::uint64_t) {
  if (state_.recovery_start_time && sent <= *state_.recovery_start_time) return;
  if (!is_ecn) pre_congestion_state_ = state_;
  state_.recovery_start_time = now;
  const double window = static_cast<double>(state_.window);
  // A window short of the last w_max suggests a shrinking share of the link, so the plateau drops
  // to 0.85 of the window: 100000 gives 85000.
  state_.w_max = window < state_.w_max ? 1.7 * window * 0.5 : window;
  state_.window = std::max(saturating_u64(window * kBeta), minimum_window());
  state_.ssthresh = state_.window;
  state_.k = std::cbrt(state_.w_max / static_cast<double>(current_mtu_) * kOneMinusBeta / kC);
  state_.cwnd_inc = saturating_u64(static_cast<double>(state_.cwnd_inc) * kBeta);
  // Works on the numbers already reduced above: 100000 became 70000, so ssthresh is 49000 while
  // the window drops to two MTUs. With the start cleared, on_ack no longer filters by send time
  // and slow start can begin at once.
  if (persistent) {
    state_.recovery_start_time.reset();
    state_.w_max = static_cast<double>(state_.window);
    state_.ssthresh =
        std::max(saturating_u64(static_cast<double>(state_.window) * kBeta), minimum_window());
    state_.cwnd_inc = 0;
    state_.window = minimum_window();
  }
}

void Cubic::on_spurious_congestion_event() {
  auto saved = std::move(pre_congestion_state_);
  // A moved-from optional still holds a value, so without the reset the same snapshot could be
  // restored twice.
  pre_congestion_state_.reset();
  if (saved && saved->window > state_.window) state_ = *saved;
}

void Cubic::on_mtu_update(std::uint16_t new_mtu) {
  current_mtu_ = new_mtu;
  state_.window = std::max(state_.window, minimum_window());
}

ControllerMetrics Cubic::metrics() const {
  return {state_.window, state_.ssthresh, std::nullopt, std::nullopt};
}

std::unique_ptr<CongestionController> Cubic::clone_box() const {
  return std::make_unique<Cubic>(*this);
}

}  // namespace quorel_proto
