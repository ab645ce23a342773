#include "quorel-proto/pacer.hpp"

#include <algorithm>
#include <cmath>

#include "base/log/log.hpp"
#include "quorel-proto/saturating.hpp"

namespace quorel_proto {
namespace {
constexpr std::string_view kLog = "quorel_proto::connection::pacing";
}  // namespace
namespace {

std::uint64_t round_sat(double v) {
  return saturating_u64(std::round(v));
}

double secs(Duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

std::uint64_t Pacer::optimal_capacity(std::uint64_t rate, std::uint16_t mtu) {
  const std::uint64_t m = mtu;
  const std::uint64_t burst = std::clamp(rate / 500, 10 * m, 256 * m);
  return std::min(burst, std::max(rate / 100, m));
}

std::uint64_t Pacer::window_rate(std::uint64_t window, Duration rtt) {
  const unsigned __int128 ns =
      static_cast<unsigned __int128>(std::max<std::int64_t>(rtt.count(), 1));
  const unsigned __int128 r = static_cast<unsigned __int128>(window) * 1000000000u / ns;
  return r > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(r);
}

std::uint64_t Pacer::effective_window(std::uint64_t window, Duration rtt,
                                      std::optional<std::uint64_t> rate_limit) {
  if (!rate_limit) return window;
  return std::min(window, std::max<std::uint64_t>(
                              round_sat(secs(rtt) * static_cast<double>(*rate_limit) / 1.25), 1));
}

Pacer::Pacer(Duration rtt, std::uint64_t window, std::uint16_t mtu, Instant now,
             std::optional<std::uint64_t> rate_limit)
    : rate_limit_(rate_limit), prev_(now) {
  const std::uint64_t w = effective_window(window, rtt, rate_limit);
  last_window_ = w;
  last_mtu_ = mtu;
  capacity_ = optimal_capacity(window_rate(w, rtt), mtu);
  tokens_ = capacity_ + mtu;
}

std::optional<Duration> Pacer::delay(Duration rtt, std::uint64_t bytes, std::uint16_t mtu,
                                     Instant now, const ControllerMetrics& metrics) {
  Duration elapsed{};
  if (now >= prev_) {
    elapsed = now - prev_;
  } else {
    BASE_LOG_WARN(kLog, "received a timestamp early than a previous recorded time, ignoring");
  }

  if (metrics.pacing_rate) {
    std::uint64_t rate = *metrics.pacing_rate;
    if (rate_limit_) rate = std::min(rate, *rate_limit_);
    rate = std::max<std::uint64_t>(rate, 1);
    const std::uint64_t cap = optimal_capacity(rate, mtu);
    if (cap != capacity_) {
      capacity_ = cap;
      tokens_ = std::min(tokens_, capacity_);
    }
    last_window_.reset();
    const double fresh = secs(elapsed) * static_cast<double>(rate);
    const std::uint64_t n = saturating_u64(fresh);
    if (n > 0) {
      tokens_ = std::min(capacity_, saturating_add(tokens_, n));
      prev_ = now;
    }
    const std::uint64_t need = std::min(bytes, capacity_);
    if (tokens_ >= need) return std::nullopt;
    const double wait = static_cast<double>(need - tokens_) / static_cast<double>(rate);
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(wait));
  }

  const std::uint64_t w = effective_window(metrics.congestion_window, rtt, rate_limit_);
  if (last_window_ != w || last_mtu_ != mtu) {
    capacity_ = optimal_capacity(window_rate(w, rtt), mtu);
    tokens_ = std::min(tokens_, capacity_);
    last_window_ = w;
    last_mtu_ = mtu;
  }
  if (w >= (std::uint64_t{1} << 32) || tokens_ >= bytes) return std::nullopt;
  if (rtt.count() <= 0) return std::nullopt;
  const std::uint64_t fresh =
      round_sat(static_cast<double>(w) * 1.25 * (secs(elapsed) / secs(rtt)));
  tokens_ = std::min(capacity_, saturating_add(tokens_, fresh));
  if (fresh > 0) prev_ = now;
  if (tokens_ >= bytes) return std::nullopt;
  const std::uint64_t deficit = (std::max(bytes, capacity_) - tokens_) & 0xffffffffu;
  const unsigned __int128 unscaled_ns = static_cast<unsigned __int128>(rtt.count()) * deficit / w;
  const Duration unscaled = unscaled_ns > static_cast<unsigned __int128>(Duration::max().count())
                                ? Duration::max()
                                : Duration(static_cast<std::int64_t>(unscaled_ns));
  return (unscaled / 5) * 4;
}

}  // namespace quorel_proto
