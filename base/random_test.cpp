#include "base/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

namespace base {
namespace {

TEST(Random, FillsLargeBuffersCompletely) {
  // Past the size the kernel serves in one uninterruptible read, so short reads are exercised.
  std::vector<std::uint8_t> buf(1 << 20, 0);
  random_bytes(buf);
  // Every 4 KiB page received something: a short read that was not resumed would leave zeros.
  for (std::size_t page = 0; page < buf.size(); page += 4096) {
    auto first = buf.begin() + static_cast<std::ptrdiff_t>(page);
    EXPECT_TRUE(std::any_of(first, first + 4096, [](std::uint8_t b) { return b != 0; })) << page;
  }
  random_bytes({});  // an empty request is fine
}

TEST(Random, DrawsDiffer) {
  EXPECT_NE(random_u64(), random_u64());
  std::array<std::uint8_t, 32> a{}, b{};
  random_bytes(a);
  random_bytes(b);
  EXPECT_NE(a, b);
}

TEST(Random, BelowStaysInRange) {
  for (std::uint64_t bound : {1ull, 2ull, 3ull, 43007ull, (1ull << 62) - 27, ~0ull}) {
    for (int i = 0; i < 200; ++i) ASSERT_LT(random_below(bound), bound);
  }
  EXPECT_EQ(random_below(1), 0u);
}

TEST(SeededRng, SameSeedSameStream) {
  SeededRng a(42), b(42), c(43);
  std::array<std::uint8_t, 37> x{}, y{}, z{};
  a.fill(x);
  b.fill(y);
  c.fill(z);
  EXPECT_EQ(x, y);
  EXPECT_NE(x, z);
  EXPECT_EQ(a.next_u64(), b.next_u64());
}

TEST(SeededRng, BelowIsUnbiased) {
  // A bound just over 2^63 makes plain modulo land in the low half two times in three.
  const std::uint64_t bound = (1ull << 63) + (1ull << 62);
  SeededRng rng(1);
  int low = 0;
  constexpr int kDraws = 30000;
  for (int i = 0; i < kDraws; ++i) {
    const std::uint64_t v = rng.below(bound);
    ASSERT_LT(v, bound);
    if (v < bound / 2) ++low;
  }
  EXPECT_NEAR(static_cast<double>(low) / kDraws, 0.5, 0.02);
}

TEST(RandomDeathTest, ZeroBoundIsFatal) {
  EXPECT_DEATH(random_below(0), "random value below 0 requested");
}

}  // namespace
}  // namespace base
