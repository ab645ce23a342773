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

}  // namespace
}  // namespace tavrine_p2p::endpoint::transport
