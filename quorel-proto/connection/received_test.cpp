/*
 * Drives the receipt bookkeeping with hand-picked packet numbers, codepoints and path flags, then
 * reads the results back from the packet-number space. A separate test checks path matching on
 * plain values.
 */
#include "quorel-proto/connection/received.hpp"

#include <gtest/gtest.h>

namespace quorel_proto {
namespace received_test {

const Instant t0 = Instant{} + std::chrono::seconds(5);

struct ReceivedFixture : ::testing::Test {
  SeededRng rng{std::uint64_t{2}};
  // Takes the address of rng, which must therefore be declared first: members are built in
  // declaration order and destroyed in reverse.
  PacketNumberSpace pns{t0, &rng};
};

TEST_F(ReceivedFixture, EcnCountsOnlyOnTheCurrentPathAndCeWantsAnAckNow) {
  record_received(pns, t0, EcnCodepoint::Ect0, true, 0);
  record_received(pns, t0, EcnCodepoint::Ce, false, 1);
  // Only packet 0 counted; packet 1 carried Ce but came with the path flag false.
  EXPECT_EQ(pns.ecn_counters, (EcnCounts{1, 0, 0}));
  EXPECT_FALSE(pns.pending_acks.immediate_ack_required);
  record_received(pns, t0, EcnCodepoint::Ce, true, 2);
  record_received(pns, t0, EcnCodepoint::Ect1, true, 3);
  EXPECT_EQ(pns.ecn_counters, (EcnCounts{1, 1, 1}));
  EXPECT_TRUE(pns.pending_acks.immediate_ack_required);
}

TEST_F(ReceivedFixture, KeepsAtMost64RangesDroppingTheLowest) {
  // The even numbers 0 to 128 never touch, so each forms its own range, and the 65th insert drops
  // the one holding 0.
  for (std::uint64_t i = 0; i < 65; ++i) record_received(pns, t0, std::nullopt, true, i * 2);
  EXPECT_EQ(pns.pending_acks.ranges.size(), 64u);
  EXPECT_FALSE(pns.pending_acks.ranges.contains(0));
  EXPECT_TRUE(pns.pending_acks.ranges.contains(2));
}

TEST_F(ReceivedFixture, ReorderedPacketDoesNotMoveTheHighestOrLargest) {
  EXPECT_TRUE(record_received(pns, t0, std::nullopt, true, 10).highest);
  EXPECT_FALSE(
      record_received(pns, t0 + std::chrono::milliseconds(3), std::nullopt, true, 7).highest);
  EXPECT_EQ(pns.rx_packet_number, 10u);
  // The time stays t0, not 3 ms later, because 7 is below 10.
  EXPECT_EQ(pns.largest_packet, (std::pair{std::uint64_t{10}, t0}));
  EXPECT_FALSE(record_received(pns, t0, std::nullopt, true, std::nullopt).highest);
}

TEST(NetworkPathMatch, LocalIpOnlyCountsWhenThePathHasOne) {
  const SocketAddr remote{Ipv4Addr{{10, 0, 0, 1}}, 4433};
  const NetworkPath any{remote, std::nullopt};
  const NetworkPath bound{remote, IpAddr{Ipv4Addr{{10, 0, 0, 2}}}};
  const NetworkPath other_local{remote, IpAddr{Ipv4Addr{{10, 0, 0, 3}}}};
  EXPECT_TRUE(on_current_network_path(any, other_local));
  EXPECT_TRUE(on_current_network_path(bound, bound));
  EXPECT_FALSE(on_current_network_path(bound, other_local));
  // Only the port differs, which already makes the remotes unequal.
  EXPECT_FALSE(on_current_network_path(
      any, NetworkPath{SocketAddr{Ipv4Addr{{10, 0, 0, 1}}, 4434}, std::nullopt}));
}

}  // namespace received_test
}  // namespace quorel_proto
