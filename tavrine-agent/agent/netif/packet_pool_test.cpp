#include "tavrine-agent/agent/netif/packet_pool.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tavrine-agent/agent/netif/tun_device.hpp"

namespace tavrine_agent::agent::netif {
namespace {

TEST(PacketPool, StoresComeBackWhenTheLastViewGoes) {
  PacketPool pool(1500, 8);
  for (int round = 0; round < 100; ++round) {
    auto lease = pool.lease();
    lease.buffer()[0] = static_cast<std::uint8_t>(round);
    Bytes packet = lease.freeze(100);
    Bytes copy = packet;
    EXPECT_EQ(copy[0], static_cast<std::uint8_t>(round));
    EXPECT_EQ(copy.size(), 100u);
  }
  EXPECT_EQ(pool.stores_allocated(), 1u);
}

TEST(PacketPool, AStoreStillViewedIsNeverLentAgain) {
  PacketPool pool(64, 2);
  std::vector<Bytes> kept;
  for (int i = 0; i < 5; ++i) {
    auto lease = pool.lease();
    lease.buffer()[0] = static_cast<std::uint8_t>(i);
    kept.push_back(lease.freeze(1));
  }
  EXPECT_EQ(pool.stores_allocated(), 5u) << "every earlier packet is still held";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(kept[i][0], i) << "no packet was overwritten";
  // Released on another thread: the pooled stores are lent again, no new one is made.
  std::thread([moved = std::move(kept)]() mutable { moved.clear(); }).join();
  for (int i = 0; i < 10; ++i) (void)pool.lease().freeze(1);
  EXPECT_EQ(pool.stores_allocated(), 5u);
}

TEST(PacketPool, TrimLetsIdleStoresGoAndKeepsViewedOnes) {
  PacketPool pool(64, 100);
  std::vector<Bytes> burst;
  for (int i = 0; i < 10; ++i) {
    auto lease = pool.lease();
    lease.buffer()[0] = static_cast<std::uint8_t>(i);
    burst.push_back(lease.freeze(1));
  }
  std::vector<Bytes> viewed(burst.begin(), burst.begin() + 3);
  burst.clear();
  pool.trim(2);
  EXPECT_EQ(pool.stores_pooled(), 5u) << "the three still viewed and two idle";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(viewed[i][0], i);
  // What is left serves as before: two leases at a time take no new store, and the viewed
  // stores come back once let go.
  for (int i = 0; i < 20; ++i) {
    auto a = pool.lease().freeze(1), b = pool.lease().freeze(1);
  }
  EXPECT_EQ(pool.stores_allocated(), 10u);
  viewed.clear();
  for (int i = 0; i < 5; ++i) burst.push_back(pool.lease().freeze(1));
  EXPECT_EQ(pool.stores_allocated(), 10u);
  burst.clear();
  pool.trim(0);
  EXPECT_EQ(pool.stores_pooled(), 0u);
}

// The device reader's pool keeps a store for every packet that a connection's full datagram
// queues hold, so that the queue filling up again takes no new stores.
TEST(PacketPool, DeviceReaderKeepsStoresForFullConnectionQueues) {
  auto reader = DeviceReader::create(nullptr, 1400);
  std::vector<Bytes> queued;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 2000; ++i) queued.push_back(reader.pool->lease().freeze(1400));
    queued.clear();
  }
  EXPECT_EQ(reader.pool->stores_allocated(), 2001u) << "the reader's own buffer and the queue";
}

}  // namespace
}  // namespace tavrine_agent::agent::netif
