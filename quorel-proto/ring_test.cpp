#include "quorel-proto/ring.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

namespace quorel_proto {
namespace {

// An element large enough that its ring starts with two slots, not eight.
struct Wide {
  int v = 0;
  std::array<std::uint8_t, 180> pad{};
  Wide(int x = 0) : v(x) {}
  operator int() const { return v; }
};
static_assert(Ring<Wide>::kFirstSlots == 2 && Ring<int>::kFirstSlots == 8);

template <typename T>
std::vector<int> contents(const Ring<T>& r) {
  return {r.begin(), r.end()};
}

// Against a deque, over steps that wrap the head round the slots and make them grow while
// wrapped: pushes at both ends, pops, removals, clears and releases of the room.
template <typename T>
void keeps_order_against_a_deque() {
  Ring<T> ring;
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
      ring.push_back(T(value));
      oracle.push_back(value++);
    } else if (op < 9) {
      ring.push_front(T(value));
      oracle.push_front(value++);
    } else if (op < 14) {
      if (oracle.empty()) continue;
      EXPECT_EQ(int(ring.front()), oracle.front());
      ring.pop_front();
      oracle.pop_front();
    } else if (op < 15) {
      const int mod = 2 + static_cast<int>(next() % 5);
      const std::size_t before = oracle.size();
      std::erase_if(oracle, [&](int v) { return v % mod == 0; });
      EXPECT_EQ(ring.remove_if([&](const T& v) { return int(v) % mod == 0; }),
                before - oracle.size());
    } else if (next() % 8 == 0) {
      ring.clear();
      oracle.clear();
    } else {
      const std::size_t room = ring.capacity();
      ring.release();
      EXPECT_EQ(ring.capacity(), oracle.empty() ? 0 : room) << step;
    }
    ASSERT_EQ(ring.size(), oracle.size()) << step;
    ASSERT_GE(ring.capacity(), ring.size()) << step;
    if (!oracle.empty()) {
      EXPECT_EQ(int(ring.back()), oracle.back()) << step;
      EXPECT_EQ(int(ring[oracle.size() / 2]), oracle[oracle.size() / 2]) << step;
    }
    if (step % 97 == 0) {
      ASSERT_EQ(contents(ring), std::vector<int>(oracle.begin(), oracle.end()));
    }
  }
}

TEST(Ring, KeepsOrderAcrossWrapsAndGrowth) {
  keeps_order_against_a_deque<int>();
  keeps_order_against_a_deque<Wide>();
}

}  // namespace
}  // namespace quorel_proto
