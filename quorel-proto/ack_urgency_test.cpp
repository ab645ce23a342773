#include "quorel-proto/ack_urgency.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace quorel_proto {
namespace ack_urgency_test {

const Instant t0 = Instant{} + std::chrono::hours(1);

struct Space {
  DedupWindow window;
  PendingAcks acks;
  bool receive(std::uint64_t pn, bool eliciting = true) {
    window.insert(pn);
    const bool arm = acks.packet_received(t0, pn, eliciting, window);
    acks.ranges.insert(pn, pn + 1);
    return arm;
  }
  void ack_sent() {
    acks.largest_acked = acks.ranges.max() - 1;
    acks.ranges.clear();
    acks.earliest_ack_eliciting_since_last_ack_sent.reset();
    acks.ack_eliciting_since_last_ack_sent = 0;
    acks.immediate_ack_required = false;
  }
};

TEST(PendingAcks, ThresholdMakesTheSecondPacketImmediate) {
  Space s;
  s.acks.ack_eliciting_threshold = 1;
  EXPECT_TRUE(s.receive(0));  // arms the timer
  EXPECT_FALSE(s.acks.immediate_ack_required);
  EXPECT_FALSE(s.receive(1));  // never re-arms
  EXPECT_TRUE(s.acks.immediate_ack_required);
  EXPECT_FALSE(s.receive(2, false));
  EXPECT_EQ(s.acks.non_ack_eliciting_since_last_ack_sent, 1u);
}

TEST(PendingAcks, ReorderingThresholdOne) {
  Space s;
  s.acks.ack_eliciting_threshold = 10;
  s.receive(0);
  s.receive(7);  // 1..6 missing
  EXPECT_TRUE(s.acks.immediate_ack_required);
  s.ack_sent();
  s.receive(8);
  EXPECT_FALSE(s.acks.immediate_ack_required);
  s.ack_sent();
  s.receive(10);  // 9 missing
  EXPECT_TRUE(s.acks.immediate_ack_required);
  s.ack_sent();
  s.receive(9);  // below the largest
  EXPECT_TRUE(s.acks.immediate_ack_required);
}

TEST(PendingAcks, LargerReorderingThresholdNeedsAReportedLargest) {
  Space s;
  s.acks.ack_eliciting_threshold = 100;
  s.acks.reordering_threshold = 3;
  s.receive(0);
  s.receive(5);
  EXPECT_FALSE(s.acks.immediate_ack_required);  // nothing reported yet
  for (std::uint64_t pn = 1; pn < 5; ++pn) s.receive(pn);
  s.ack_sent();  // largest_acked 5
  s.receive(6);
  s.receive(9);  // 7, 8 missing, 9 - 7 = 2 < 3
  EXPECT_FALSE(s.acks.immediate_ack_required);
  s.receive(10);  // 10 - 7 = 3
  EXPECT_TRUE(s.acks.immediate_ack_required);
}

TEST(DedupWindow, GapsOlderThanTheWindowCountAsReceived) {
  DedupWindow w;
  w.insert(0);
  w.insert(200);
  EXPECT_EQ(w.smallest_missing_in_interval(0, 200), 72u);  // 72..199 lie in the window
  EXPECT_FALSE(w.insert(200));
  EXPECT_FALSE(w.insert(5));  // below the window: treated as received
  EXPECT_TRUE(w.insert(150));
  DedupWindow near;
  near.insert(8);
  near.insert(10);
  EXPECT_EQ(near.smallest_missing_in_interval(8, 10), 9u);
  near.insert(9);
  EXPECT_EQ(near.smallest_missing_in_interval(8, 10), std::nullopt);
}

// Each arrival against a set of the numbers seen: a duplicate, or one 129 or more below the
// highest, is refused. In-order steps mixed with repeats, gaps and late fills.
TEST(DedupWindow, InsertRefusesExactlyTheRepeatsAndTheTooOld) {
  const std::vector<std::vector<std::uint64_t>> arrivals = {
      {0, 1, 2, 2, 3, 1, 0, 4},
      {5, 6, 7, 9, 8, 8, 9, 10, 11, 10},
      {0, 1, 130, 131, 2, 3, 1, 132, 131},
      {3, 4, 4, 5, 6, 7, 300, 301, 172, 173, 171, 301, 302},
  };
  for (const auto& seq : arrivals) {
    DedupWindow w;
    std::set<std::uint64_t> seen;
    for (std::uint64_t pn : seq) {
      SCOPED_TRACE(pn);
      const bool too_old = !seen.empty() && pn + 129 <= *seen.rbegin();
      const bool fresh = !too_old && !seen.contains(pn);
      EXPECT_EQ(w.insert(pn), fresh);
      seen.insert(pn);
    }
  }
}

// Against a packet-by-packet reading of the window, over random receive patterns (runs in order,
// gaps, losses older than the window) and intervals that end at or below the highest number.
TEST(DedupWindow, SmallestMissingMatchesAPacketByPacketReading) {
  std::mt19937_64 rng(20261218);
  for (int round = 0; round < 200; ++round) {
    DedupWindow w;
    std::set<std::uint64_t> got;
    std::uint64_t pn = rng() % 4;
    const int packets = 1 + static_cast<int>(rng() % 400);
    for (int i = 0; i < packets; ++i) {
      w.insert(pn);
      got.insert(pn);
      pn += rng() % 8 == 0 ? 1 + rng() % 40 : 1;
    }
    const std::uint64_t highest = w.next - 1;
    auto received = [&](std::uint64_t n) { return n + 129 < w.next || got.count(n) != 0; };
    for (int q = 0; q < 50; ++q) {
      const std::uint64_t b = highest - std::min<std::uint64_t>(highest, rng() % 20);
      const std::uint64_t a = b - std::min<std::uint64_t>(b, rng() % 300);
      std::optional<std::uint64_t> want;
      for (std::uint64_t n = a + 1; n < b; ++n) {
        if (!received(n)) {
          want = n;
          break;
        }
      }
      ASSERT_EQ(w.smallest_missing_in_interval(a, b), want)
          << "round " << round << " interval (" << a << ", " << b << ") highest " << highest;
    }
  }
}

}  // namespace ack_urgency_test
}  // namespace quorel_proto
