// Pooled datagram buffers handed on as `Bytes`: the bytes are shared, not copied, and the block
// goes back to its pool only when the last holder of either kind lets go.
#include "tavrine-p2p/endpoint/transport/payload_pool.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "base/testing/alloc_count.hpp"

namespace tavrine_p2p::endpoint::transport {
namespace {

TEST(PayloadPool, ABufferSharedAsBytesReturnsToThePoolWhenBothAreGone) {
  struct Case {
    const char* name;
    bool bytes_outlive_buffer;
  };
  for (const Case& c : {Case{"the Bytes go last", true}, Case{"the buffer goes last", false}}) {
    SCOPED_TRACE(c.name);
    auto pool = PayloadPool::create();
    const std::vector<std::uint8_t> data(1200, 0x5a);
    std::optional<PayloadBuf> buf = pool->copy(data);
    const std::uint64_t before = base::testing::thread_allocations();
    std::optional<base::Bytes> bytes = buf->to_bytes();
    EXPECT_EQ(base::testing::thread_allocations() - before, 0u);
    EXPECT_EQ(bytes->span().data(), buf->span().data());
    EXPECT_TRUE(*bytes == std::span<const std::uint8_t>(data));
    if (c.bytes_outlive_buffer)
      buf.reset();
    else
      bytes.reset();
    EXPECT_EQ(pool->idle_blocks(), 0u) << "a holder is left";
    buf.reset();
    bytes.reset();
    EXPECT_EQ(pool->idle_blocks(), 1u);
    // The block is taken again without a new allocation.
    const std::uint64_t reuse = base::testing::thread_allocations();
    auto again = pool->copy(data);
    EXPECT_EQ(base::testing::thread_allocations() - reuse, 0u);
    EXPECT_EQ(pool->idle_blocks(), 0u);
  }
}

TEST(PayloadPool, AnOversizedBufferSharedAsBytesIsFreedNotPooled) {
  auto pool = PayloadPool::create();
  const std::vector<std::uint8_t> data(PayloadPool::kBlockSize + 1, 7);
  base::Bytes bytes;
  {
    auto buf = pool->copy(data);
    bytes = buf.to_bytes();
  }
  EXPECT_TRUE(bytes == std::span<const std::uint8_t>(data));
  const std::int64_t live = base::testing::live_heap_bytes();
  bytes.clear();
  EXPECT_LT(base::testing::live_heap_bytes(), live);
  EXPECT_EQ(pool->idle_blocks(), 0u);
}

// A burst's blocks go once a whole window of copies had no more than the slack lent at once;
// traffic that keeps as many in flight keeps them, and neither allocates once warm.
TEST(PayloadPool, IdleBlocksGoOnceAWindowOfCopiesLentFew) {
  struct Case {
    const char* name;
    std::size_t in_flight;  // buffers copied and let go together, each round
    std::size_t idle_after;
  };
  const Case cases[] = {
      {"one at a time", 1, PayloadPool::kTrimSlack},
      {"the slack at a time", PayloadPool::kTrimSlack, PayloadPool::kTrimSlack},
      {"bursts longer than the window", 300, 600},
  };
  const std::vector<std::uint8_t> data(1200, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = PayloadPool::create();
    std::vector<PayloadBuf> bufs;
    bufs.reserve(600);
    for (int i = 0; i < 600; ++i) bufs.push_back(pool->copy(data));
    bufs.clear();
    ASSERT_EQ(pool->idle_blocks(), 600u);
    std::optional<std::uint64_t> warm;
    for (std::size_t copies = 0; copies < 3 * PayloadPool::kTrimWindow; copies += c.in_flight) {
      if (!warm && copies >= 2 * PayloadPool::kTrimWindow)
        warm = base::testing::thread_allocations();
      for (std::size_t i = 0; i < c.in_flight; ++i) bufs.push_back(pool->copy(data));
      bufs.clear();
    }
    ASSERT_TRUE(warm);
    EXPECT_EQ(base::testing::thread_allocations(), *warm);
    EXPECT_EQ(pool->idle_blocks(), c.idle_after);
  }
}

}  // namespace
}  // namespace tavrine_p2p::endpoint::transport
