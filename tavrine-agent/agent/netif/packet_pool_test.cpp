#include "tavrine-agent/agent/netif/packet_pool.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tavrine_agent::agent::netif {
namespace {

TEST(PacketPool, BuffersComeBackWhenTheLastViewGoes) {
  PacketPool pool(1500, 8);
  for (int round = 0; round < 100; ++round) {
    auto lease = pool.lease();
    lease.buffer()[0] = static_cast<std::uint8_t>(round);
    Bytes packet = lease.freeze(100);
    Bytes copy = packet;  // a second view keeps the block out
    EXPECT_EQ(copy[0], static_cast<std::uint8_t>(round));
    EXPECT_EQ(copy.size(), 100u);
  }
  EXPECT_EQ(pool.blocks_allocated(), 1u);
}

TEST(PacketPool, PacketsOutliveThePoolAndCrossThreads) {
  std::vector<Bytes> kept;
  {
    PacketPool pool(64, 2);
    for (int i = 0; i < 5; ++i) {
      auto lease = pool.lease();
      lease.buffer()[0] = static_cast<std::uint8_t>(i);
      kept.push_back(lease.freeze(1));
    }
    EXPECT_EQ(pool.blocks_allocated(), 5u);
    // Released on another thread while the pool lives: at most two stay idle.
    std::thread([moved = std::vector<Bytes>(kept.begin(), kept.begin() + 3)]() mutable {
      moved.clear();
    }).join();
    kept.erase(kept.begin(), kept.begin() + 3);
  }
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0][0], 3);
  EXPECT_EQ(kept[1][0], 4);
  kept.clear();  // freed after the pool: no leak under the sanitizers
}

}  // namespace
}  // namespace tavrine_agent::agent::netif
