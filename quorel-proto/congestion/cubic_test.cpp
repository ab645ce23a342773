#include "quorel-proto/congestion/cubic.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "quorel-proto/pacer.hpp"

namespace quorel_proto {
namespace {

using namespace std::chrono_literals;

const Instant t0 = Instant{} + 1h;

Cubic make(std::uint16_t mtu = 1200) { return Cubic(CubicConfig::create(), t0, mtu); }

TEST(Cubic, SlowStartGrowsByAckedBytesUnlessAppLimited) {
  auto c = make();
  const auto rtt = RttEstimator::initial(100ms);
  c.on_ack(t0 + 1ms, t0, 1200, 0, false, rtt);
  EXPECT_EQ(c.window(), 13200u);
  c.on_ack(t0 + 2ms, t0, 1200, 1, true, rtt);
  EXPECT_EQ(c.window(), 13200u);
}

TEST(Cubic, LossReducesOncePerRecoveryPeriodWithFastConvergence) {
  auto c = make();
  c.state_for_testing().window = 100000;
  c.state_for_testing().w_max = 120000;
  c.on_congestion_event(t0 + 10ms, t0 + 5ms, false, false, 1200, 10);
  EXPECT_EQ(c.window(), 70000u);
  EXPECT_EQ(c.state().ssthresh, 70000u);
  EXPECT_DOUBLE_EQ(c.state().w_max, 85000.0);
  EXPECT_DOUBLE_EQ(c.state().k, std::cbrt(85000.0 / 1200 * 0.30000000000000004 / 0.4));
  // A second loss of the same flight (sent before the reduction): no further change.
  c.on_congestion_event(t0 + 11ms, t0 + 6ms, false, false, 1200, 11);
  EXPECT_EQ(c.window(), 70000u);
  // Acks of packets sent before the recovery start change nothing.
  c.on_ack(t0 + 12ms, t0 + 9ms, 1200, 3, false, RttEstimator::initial(100ms));
  EXPECT_EQ(c.window(), 70000u);
}

TEST(Cubic, FloorAndPersistentCongestion) {
  auto c = make();
  c.state_for_testing().window = 3000;
  c.on_congestion_event(t0 + 10ms, t0 + 5ms, false, false, 1200, 1);
  EXPECT_EQ(c.window(), 2400u);
  auto p = make();
  p.state_for_testing().window = 100000;
  p.on_congestion_event(t0 + 10ms, t0 + 5ms, true, false, 1200, 1);
  EXPECT_EQ(p.window(), 2400u);
  EXPECT_FALSE(p.state().recovery_start_time);
  EXPECT_EQ(p.state().ssthresh, 49000u);
}

TEST(Cubic, SpuriousLossRestoresButEcnCannotBeUndone) {
  auto c = make();
  c.state_for_testing().window = 100000;
  c.on_congestion_event(t0 + 10ms, t0 + 5ms, false, true, 0, 1);  // ECN
  EXPECT_EQ(c.window(), 70000u);
  c.on_spurious_congestion_event();
  EXPECT_EQ(c.window(), 70000u);
  c.on_congestion_event(t0 + 20ms, t0 + 15ms, false, false, 1200, 2);
  EXPECT_EQ(c.window(), 49000u);
  c.on_spurious_congestion_event();
  EXPECT_EQ(c.window(), 70000u);
}

TEST(Cubic, CongestionAvoidanceCarriesTheExcessIncrease) {
  auto c = make();
  auto& s = c.state_for_testing();
  s.window = 24000;
  s.ssthresh = 24000;
  s.recovery_start_time = t0;
  s.w_max = 24000;
  s.cwnd_inc = 1800;  // 1.5 MSS
  // Far below the curve: the window grows by one MSS at most, the rest is kept.
  c.on_ack(t0 + 1ms, t0 + 1ms, 1200, 5, false, RttEstimator::initial(100ms));
  EXPECT_EQ(c.window(), 25200u);
  EXPECT_GE(c.state().cwnd_inc, 600u);
}

TEST(Cubic, MtuUpdateRaisesTheFloor) {
  auto c = make();
  c.state_for_testing().window = 2400;
  c.on_mtu_update(1452);
  EXPECT_EQ(c.window(), 2904u);
}

// Cubic with pacing through a 20 Mbit/s bottleneck with 40 ms of round trip and a 64-packet
// drop-tail queue, in virtual time.
TEST(CubicBottleneck, CubicWithPacingKeepsTheLinkBusy) {
  constexpr std::uint16_t kMtu = 1200;
  constexpr double kRate = 20e6 / 8;  // bytes per second
  const Duration serialize = std::chrono::nanoseconds(static_cast<std::int64_t>(kMtu / kRate * 1e9));
  const Duration base_rtt = 40ms;
  const std::size_t kQueue = 64;

  auto cfg = CubicConfig::create();
  auto cc = cfg->build(t0, kMtu);
  RttEstimator rtt = RttEstimator::initial(333ms);
  Pacer pacer(333ms, cc->window(), kMtu, t0, std::nullopt);

  struct Pkt {
    std::uint64_t pn;
    Instant sent;
  };
  std::deque<Pkt> queue;        // at the bottleneck
  std::deque<std::pair<Instant, Pkt>> acks;  // arriving back at the sender
  std::deque<Pkt> in_flight;
  std::uint64_t next_pn = 0, bytes_in_flight = 0, delivered = 0;
  Instant link_free = t0, now = t0;
  std::optional<Instant> last_loss_sent;
  const Instant end = t0 + 20s;
  const Instant measure_from = t0 + 5s;
  std::uint64_t measured = 0;
  const Duration step = 100us;
  for (; now < end; now += step) {
    // The bottleneck drains one packet per serialization time.
    while (!queue.empty() && link_free <= now) {
      Pkt p = queue.front();
      queue.pop_front();
      link_free = std::max(link_free, now) + serialize;
      acks.push_back({link_free + base_rtt, p});
    }
    // Acknowledgements and loss detection (a packet is lost when a later one is acked).
    while (!acks.empty() && acks.front().first <= now) {
      const Pkt p = acks.front().second;
      acks.pop_front();
      while (!in_flight.empty() && in_flight.front().pn < p.pn) {
        const Pkt lost = in_flight.front();
        in_flight.pop_front();
        bytes_in_flight -= kMtu;
        cc->on_congestion_event(now, lost.sent, false, false, kMtu, lost.pn);
      }
      if (!in_flight.empty() && in_flight.front().pn == p.pn) {
        in_flight.pop_front();
        bytes_in_flight -= kMtu;
      }
      rtt.update(0ms, now - p.sent);
      cc->on_ack(now, p.sent, kMtu, p.pn, false, rtt);
      delivered += kMtu;
      if (now >= measure_from) measured += kMtu;
    }
    // Send while the window and the pacer allow.
    for (int burst = 0; burst < 64 && bytes_in_flight + kMtu <= cc->window(); ++burst) {
      if (pacer.delay(rtt.get(), kMtu, kMtu, now, cc->metrics())) break;
      pacer.on_transmit(kMtu);
      const Pkt p{next_pn++, now};
      in_flight.push_back(p);
      bytes_in_flight += kMtu;
      if (queue.size() < kQueue) queue.push_back(p);  // else dropped at the bottleneck
    }
  }
  const double utilisation = measured / (kRate * std::chrono::duration<double>(end - measure_from).count());
  EXPECT_GE(utilisation, 0.85) << "delivered " << delivered;
}

}  // namespace
}  // namespace quorel_proto
