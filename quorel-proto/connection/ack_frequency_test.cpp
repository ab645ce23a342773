/*
 * Drives AckFrequencyState directly, without a connection: delays are clamped, compared with the
 * one in force, and carried from on_sent to on_acked or on_lost. Each test starts from a fresh
 * state, whose 25 ms delay in force and unset acknowledged flag decide many of the results.
 */
#include "quorel-proto/connection/ack_frequency.hpp"

#include <gtest/gtest.h>

namespace quorel_proto {
namespace {

using std::chrono::milliseconds;

TEST(AckFrequency, RequestIsClampedBetweenPeerMinimumAndRtt) {
  AckFrequencyState st;
  std::optional<Duration> cfg;
  cfg = milliseconds(100);
  // The upper bound is the larger of the RTT and 25 ms, so 100 ms becomes 40 ms here and 25 ms
  // with the 5 ms RTT below.
  EXPECT_EQ(st.requested_max_ack_delay(milliseconds(40), cfg, std::nullopt), milliseconds(40));
  EXPECT_EQ(st.requested_max_ack_delay(milliseconds(5), cfg, std::nullopt), milliseconds(25));
  cfg = std::chrono::microseconds(500);
  EXPECT_EQ(st.requested_max_ack_delay(milliseconds(5), cfg, 2000), milliseconds(2));
  cfg.reset();
  EXPECT_EQ(st.requested_max_ack_delay(milliseconds(5), cfg, std::nullopt), milliseconds(25))
      << "peer's own";
}

TEST(AckFrequency, PeerMinimumAboveTheUpperBoundWinsWithoutCrashing) {
  AckFrequencyState st;
  std::optional<Duration> cfg;
  cfg = milliseconds(10);
  EXPECT_EQ(st.requested_max_ack_delay(milliseconds(10), cfg, 900'000), milliseconds(900));
  // That many microseconds do not fit in 64-bit nanoseconds, so both bounds saturate to
  // Duration::max() and the clamp has one possible result.
  EXPECT_EQ(st.requested_max_ack_delay(milliseconds(10), cfg, (1ull << 62) - 1), Duration::max());
  EXPECT_TRUE(st.should_send_ack_frequency(milliseconds(10), cfg, (1ull << 62) - 1));
}

TEST(AckFrequency, SendsOnlyForAChangeAboveTwentyPercent) {
  AckFrequencyState st;  // 25 ms in force
  // Without this flag the check returns true before comparing any delays.
  st.acknowledged = true;
  std::optional<Duration> cfg;
  cfg = milliseconds(30);
  // The 5 ms difference times 5 equals 25 ms, which is not above the delay in force; 31 ms gives
  // 30 ms and passes.
  EXPECT_FALSE(st.should_send_ack_frequency(milliseconds(100), cfg, std::nullopt))
      << "exactly 20 %";
  cfg = milliseconds(31);
  EXPECT_TRUE(st.should_send_ack_frequency(milliseconds(100), cfg, std::nullopt));
}

TEST(AckFrequency, AcknowledgedRequestComesIntoForce) {
  AckFrequencyState st;
  EXPECT_EQ(st.on_sent(7, PathId{1}, milliseconds(80)), 0u);
  EXPECT_EQ(st.next_sequence, 1u);
  // While the request travels the peer may already be using 80 ms, so probe timeouts allow for the
  // larger value.
  EXPECT_EQ(st.pto_max_ack_delay(), milliseconds(80));
  st.on_acked(7, PathId{0});
  EXPECT_TRUE(st.in_flight) << "another path's packet 7";
  st.on_acked(7, PathId{1});
  EXPECT_FALSE(st.in_flight);
  EXPECT_EQ(st.peer_max_ack_delay, milliseconds(80));
}

// A request is sent once even when its delay matches the peer's, so that the thresholds reach
// it; while one travels it is not repeated unless the wish moves by more than 20 % from it;
// once it is lost it is due again.
TEST(AckFrequency, OneRequestOnItsWayAtATime) {
  const Duration rtt = milliseconds(40);
  std::optional<Duration> cfg;
  AckFrequencyState st;
  EXPECT_TRUE(st.should_send_ack_frequency(rtt, cfg, 1000)) << "nothing told to the peer yet";
  st.on_sent(3, PathId{0}, milliseconds(25));
  EXPECT_FALSE(st.should_send_ack_frequency(rtt, cfg, 1000)) << "the same request in flight";
  cfg = milliseconds(10);
  // The wish is compared with the 25 ms in flight: a difference of 15 ms times 5 is 75 ms, well
  // above 25 ms.
  EXPECT_TRUE(st.should_send_ack_frequency(rtt, cfg, 1000)) << "a new wish replaces it";
  st.on_sent(4, PathId{0}, milliseconds(10));
  EXPECT_FALSE(st.should_send_ack_frequency(rtt, cfg, 1000));
  st.on_lost(3, PathId{0});
  EXPECT_TRUE(st.in_flight) << "the older request's loss leaves the newer on its way";
  st.on_lost(4, PathId{0});
  EXPECT_FALSE(st.in_flight);
  EXPECT_TRUE(st.should_send_ack_frequency(rtt, cfg, 1000)) << "lost: due again";
  st.on_sent(5, PathId{0}, milliseconds(10));
  st.on_acked(5, PathId{0});
  EXPECT_TRUE(st.acknowledged);
  EXPECT_EQ(st.peer_max_ack_delay, milliseconds(10));
  EXPECT_FALSE(st.should_send_ack_frequency(rtt, cfg, 1000)) << "in force";
}

}  // namespace
}  // namespace quorel_proto
