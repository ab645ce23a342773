#include "quorel-proto/buffer_pool.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/testing/alloc_count.hpp"

namespace quorel_proto {
namespace {

using Buffers = std::vector<std::vector<std::uint8_t>>;

// A pool holding `n` buffers given back one by one.
void stock(BufferPool& pool, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::uint8_t> b;
    b.reserve(1500);
    pool.give(std::move(b));
  }
}

TEST(BufferPool, BatchesReuseKeptStorageWithoutAllocating) {
  BufferPool pool(1500, 8);
  stock(pool, 8);
  Buffers batch;
  batch.reserve(4);
  const std::uint8_t bytes[1200] = {7};
  const auto before = base::testing::allocations();
  // Asked for more than the batch has room for, it takes what fits.
  pool.take(10, batch);
  ASSERT_EQ(batch.size(), 4u);
  EXPECT_EQ(pool.kept(), 4u);
  for (auto& b : batch) {
    const std::uint8_t* storage = b.data();
    pool.fill(b, bytes);
    EXPECT_EQ(b.data(), storage);
    EXPECT_EQ(b.size(), 1200u);
    EXPECT_EQ(b[0], 7);
  }
  pool.give_all(batch);
  EXPECT_EQ(base::testing::allocations(), before);
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(pool.kept(), 8u);
}

// Giving a batch back keeps what the pool keeps one at a time, and no more.
TEST(BufferPool, GivingABatchKeepsOnlyLargeEnoughStorageUpToTheLimit) {
  struct Case {
    std::size_t kept_before;
    std::vector<std::size_t> capacities;
    std::size_t kept_after;
  };
  const Case cases[] = {
      {0, {1500, 1500, 1500}, 3},
      {0, {1500, 100, 1500}, 2},   // too small for a datagram: freed
      {6, {1500, 1500, 1500}, 8},  // the limit is 8
      {8, {1500}, 8},
      {0, {}, 0},
  };
  for (const auto& c : cases) {
    BufferPool pool(1500, 8);
    stock(pool, c.kept_before);
    Buffers batch;
    for (std::size_t cap : c.capacities) {
      batch.emplace_back();
      batch.back().reserve(cap);
      batch.back().push_back(1);
    }
    pool.give_all(batch);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(pool.kept(), c.kept_after)
        << c.kept_before << " kept, " << c.capacities.size() << " given";
    // What the pool hands out again is empty.
    Buffers out;
    out.reserve(8);
    pool.take(8, out);
    for (const auto& b : out) EXPECT_TRUE(b.empty());
  }
}

TEST(BufferPool, FillingEmptyStorageAllocatesThePoolsCapacity) {
  BufferPool pool(1500, 8);
  std::vector<std::uint8_t> b;
  const std::uint8_t bytes[20] = {};
  pool.fill(b, bytes);
  EXPECT_EQ(b.size(), 20u);
  EXPECT_GE(b.capacity(), 1500u);
}

// A burst's buffers that then lie unused through a window of takes are freed down to the slack;
// steady traffic afterwards takes what it used from the pool without allocating, and a pool
// whose buffers keep being used through the window keeps them.
TEST(BufferPool, StorageUnusedThroughAWindowOfTakesIsFreed) {
  struct Case {
    const char* name;
    std::size_t in_use;  // buffers taken and given back together, each round
    std::size_t kept_after;
  };
  const Case cases[] = {
      {"one at a time", 1, BufferPool::kTrimSlack + 1},
      {"a few at a time", 8, BufferPool::kTrimSlack + 8},
      {"the whole stock at a time", 600, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BufferPool pool(1500, 4096);
    stock(pool, 600);
    Buffers batch;
    batch.reserve(c.in_use);
    std::uint64_t allocations = 0;
    for (std::size_t round = 0; round < 3 * BufferPool::kTrimWindow; ++round) {
      if (round == 2 * BufferPool::kTrimWindow) allocations = base::testing::allocations();
      pool.take(c.in_use, batch);
      ASSERT_EQ(batch.size(), c.in_use);
      pool.give_all(batch);
    }
    EXPECT_EQ(base::testing::allocations(), allocations);
    EXPECT_EQ(pool.kept(), c.kept_after);
  }
}

}  // namespace
}  // namespace quorel_proto
