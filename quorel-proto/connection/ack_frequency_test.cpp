#include "quorel-proto/connection/ack_frequency.hpp"

#include <gtest/gtest.h>

namespace quorel_proto {
namespace {

using std::chrono::milliseconds;

TEST(AckFrequency, RequestIsClampedBetweenPeerMinimumAndRtt) {
  AckFrequencyState st;
  std::optional<Duration> cfg;
  cfg = milliseconds(100);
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
  EXPECT_EQ(st.requested_max_ack_delay(milliseconds(10), cfg, (1ull << 62) - 1), Duration::max());
  EXPECT_TRUE(st.should_send_ack_frequency(milliseconds(10), cfg, (1ull << 62) - 1));
}

TEST(AckFrequency, SendsOnlyForAChangeAboveTwentyPercent) {
  AckFrequencyState st;  // 25 ms in force
  std::optional<Duration> cfg;
  cfg = milliseconds(30);
  EXPECT_FALSE(st.should_send_ack_frequency(milliseconds(100), cfg, std::nullopt))
      << "exactly 20 %";
  cfg = milliseconds(31);
  EXPECT_TRUE(st.should_send_ack_frequency(milliseconds(100), cfg, std::nullopt));
}

TEST(AckFrequency, AcknowledgedRequestComesIntoForce) {
  AckFrequencyState st;
  EXPECT_EQ(st.on_sent(7, PathId{1}, milliseconds(80)), 0u);
  EXPECT_EQ(st.next_sequence, 1u);
  EXPECT_EQ(st.pto_max_ack_delay(), milliseconds(80));
  st.on_acked(7, PathId{0});
  EXPECT_TRUE(st.in_flight) << "another path's packet 7";
  st.on_acked(7, PathId{1});
  EXPECT_FALSE(st.in_flight);
  EXPECT_EQ(st.peer_max_ack_delay, milliseconds(80));
}

}  // namespace
}  // namespace quorel_proto
