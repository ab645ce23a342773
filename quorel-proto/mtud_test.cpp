#include "quorel-proto/mtud.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorel_proto {
namespace mtud_test {

using namespace std::chrono_literals;
const Instant t0 = Instant{} + 1h;

// Acknowledges every probe; returns the sizes probed in order.
std::vector<std::uint16_t> run_search(MtuDiscovery& m, Instant now) {
  std::vector<std::uint16_t> sizes;
  std::uint64_t pn = 100;
  while (auto size = m.poll_probe(now, pn)) {
    sizes.push_back(*size);
    EXPECT_TRUE(m.on_acked(SpaceId::Data, pn, *size));
    pn += 3;
  }
  return sizes;
}

TEST(MtuDiscovery, ProbesClimbByBisectionThenTheTop) {
  MtuDiscovery m(1200, 1200, std::nullopt, {});
  EXPECT_EQ(run_search(m, t0), (std::vector<std::uint16_t>{1326, 1389, 1420, 1452}));
  EXPECT_EQ(m.current_mtu(), 1452);
  // Complete until the interval has passed.
  EXPECT_FALSE(m.poll_probe(t0 + 599s, 1000));
  EXPECT_TRUE(run_search(m, t0 + 600s).empty());
}

TEST(MtuDiscovery, PeerLimitAndNoRoomToSearch) {
  MtuDiscovery capped(1200, 1200, 1300, {});
  auto sizes = run_search(capped, t0);
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.back(), 1300);
  EXPECT_EQ(capped.current_mtu(), 1300);
  MtuDiscoveryConfig low;
  low.upper_bound = 1200;
  MtuDiscovery none(1300, 1200, std::nullopt, low);
  EXPECT_FALSE(none.poll_probe(t0, 1));
  EXPECT_FALSE(none.poll_probe(t0 + 599s, 1));
}

TEST(MtuDiscovery, ThePeersLimitLowersTheMtuAndCapsASearchUnderWay) {
  MtuDiscovery above(1400, 1200, std::nullopt, {});
  EXPECT_TRUE(above.on_peer_max_udp_payload_size(1300));
  EXPECT_EQ(above.current_mtu(), 1300);
  EXPECT_FALSE(above.on_peer_max_udp_payload_size(1350));
  EXPECT_EQ(above.current_mtu(), 1300);

  // The limit arrives while a 1326-byte probe is out: its answer no longer counts, and the
  // search goes on below the limit.
  MtuDiscovery searching(1200, 1200, std::nullopt, {});
  EXPECT_EQ(searching.poll_probe(t0, 7), 1326);
  EXPECT_FALSE(searching.on_peer_max_udp_payload_size(1300));
  EXPECT_FALSE(searching.on_acked(SpaceId::Data, 7, 1326));
  EXPECT_EQ(searching.current_mtu(), 1200);
  const auto sizes = run_search(searching, t0);
  ASSERT_FALSE(sizes.empty());
  EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), 1300);
  EXPECT_EQ(searching.current_mtu(), 1300);
}

TEST(MtuDiscovery, AProbeLostThreeTimesEndsThatSize) {
  MtuDiscovery m(1200, 1200, std::nullopt, {});
  EXPECT_EQ(m.poll_probe(t0, 1), 1326);
  m.on_probe_lost();
  EXPECT_EQ(m.poll_probe(t0, 2), 1326);
  m.on_probe_lost();
  EXPECT_EQ(m.poll_probe(t0, 3), 1326);
  m.on_probe_lost();
  EXPECT_EQ(m.poll_probe(t0, 4), 1262);  // midpoint of 1200 and 1325
  EXPECT_EQ(m.current_mtu(), 1200);
}

TEST(MtuDiscovery, FourLostBurstsOfFullSizePacketsFallBackToTheMinimum) {
  MtuDiscovery m(1200, 1200, std::nullopt, {});
  run_search(m, t0);
  ASSERT_EQ(m.current_mtu(), 1452);
  std::uint64_t pn = 1000;
  for (int burst = 0; burst < 4; ++burst) {
    m.on_non_probe_lost(pn, 1452);
    m.on_non_probe_lost(pn + 1, 1452);  // consecutive: one burst
    pn += 10;
    EXPECT_EQ(m.black_hole_detected(t0 + 1s), burst == 3) << burst;
  }
  EXPECT_EQ(m.current_mtu(), 1200);
  EXPECT_FALSE(m.poll_probe(t0 + 59s, pn));
  EXPECT_TRUE(m.poll_probe(t0 + 61s, pn));
}

// Only a packet larger than any acknowledged since the last suspicious burst excuses losses: one
// as large as the bursts' packets, acknowledged after them, does not.
TEST(MtuDiscovery, AcknowledgementsNoLargerThanTheAckedMtuLeaveTheBurstsAlone) {
  MtuDiscovery m(1200, 1200, std::nullopt, {});
  run_search(m, t0);
  ASSERT_EQ(m.current_mtu(), 1452);
  const std::uint64_t first = 1000;
  for (std::uint64_t pn = first; pn < first + 30; ++pn) {
    if (pn % 3 == 0) {
      EXPECT_FALSE(m.on_acked(SpaceId::Data, pn, 1452));
    }
  }
  for (std::uint64_t pn = first; pn < first + 30; ++pn) {
    if (pn % 3 != 0) m.on_non_probe_lost(pn, 1452);
  }
  EXPECT_TRUE(m.black_hole_detected(t0 + 1s));
  EXPECT_EQ(m.current_mtu(), 1200);
}

TEST(MtuDiscovery, SmallLossesAndAcknowledgedSizesAreNotSuspicious) {
  MtuDiscovery m = MtuDiscovery::disabled(1400, 1200);
  std::uint64_t pn = 10;
  for (int burst = 0; burst < 6; ++burst, pn += 5) {
    m.on_non_probe_lost(pn, 1200);
    EXPECT_FALSE(m.black_hole_detected(t0));
  }
  // Three suspicious bursts of 1400, then an acknowledged 1400-byte packet clears them.
  for (int burst = 0; burst < 3; ++burst, pn += 5) {
    m.on_non_probe_lost(pn, 1400);
    EXPECT_FALSE(m.black_hole_detected(t0));
  }
  EXPECT_FALSE(m.on_acked(SpaceId::Data, pn + 100, 1400));
  m.on_non_probe_lost(pn + 200, 1400);
  EXPECT_FALSE(m.black_hole_detected(t0));
  EXPECT_EQ(m.current_mtu(), 1400);
  EXPECT_FALSE(m.on_acked(SpaceId::Handshake, 1, 1400));
}

}  // namespace mtud_test
}  // namespace quorel_proto
