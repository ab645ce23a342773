#include "quorel-proto/ring.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

namespace quorel_proto {
namespace {

std::vector<int> contents(const Ring<int>& r) { return {r.begin(), r.end()}; }

// Against a deque, over steps that wrap the head round the slots and make them grow while
// wrapped: pushes at both ends, pops, removals and clears.
TEST(Ring, KeepsOrderAcrossWrapsAndGrowth) {
  Ring<int> ring;
  std::deque<int> oracle;
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  int value = 0;
  for (int step = 0; step < 5000; ++step) {
    const unsigned op = next() % 16;
    if (op < 7) {
      ring.push_back(value);
      oracle.push_back(value++);
    } else if (op < 9) {
      ring.push_front(value);
      oracle.push_front(value++);
    } else if (op < 14) {
      if (oracle.empty()) continue;
      EXPECT_EQ(ring.front(), oracle.front());
      ring.pop_front();
      oracle.pop_front();
    } else if (op < 15) {
      const int mod = 2 + static_cast<int>(next() % 5);
      const std::size_t before = oracle.size();
      std::erase_if(oracle, [&](int v) { return v % mod == 0; });
      EXPECT_EQ(ring.remove_if([&](int v) { return v % mod == 0; }), before - oracle.size());
    } else if (next() % 8 == 0) {
      ring.clear();
      oracle.clear();
    }
    ASSERT_EQ(ring.size(), oracle.size()) << step;
    if (!oracle.empty()) {
      EXPECT_EQ(ring.back(), oracle.back()) << step;
      EXPECT_EQ(ring[oracle.size() / 2], oracle[oracle.size() / 2]) << step;
    }
    if (step % 97 == 0) {
      ASSERT_EQ(contents(ring), std::vector<int>(oracle.begin(), oracle.end()));
    }
  }
}

}  // namespace
}  // namespace quorel_proto
