#include "quorel-proto/cid_map.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>
#include <random>

namespace quorel_proto {
namespace {

ConnectionId cid_of(std::uint64_t n, std::size_t len = 8) {
  std::uint8_t b[8];
  std::memcpy(b, &n, sizeof b);
  return ConnectionId(std::span<const std::uint8_t>(b, len));
}

// Hashes that put many IDs on the same slots: long probe runs, runs that wrap past the end of the
// array, and erases whose hole later entries of the run must move into.
struct FewHomes {
  std::size_t homes;
  std::size_t operator()(const ConnectionId& c) const {
    std::uint64_t n = 0;
    std::memcpy(&n, c.data(), std::min<std::size_t>(c.size(), 8));
    // Evenly spaced homes, the last one the last slot, so that runs meet and wrap.
    const std::size_t top = std::numeric_limits<std::size_t>::max();
    return homes == 1 ? top : (n % homes) * (top / (homes - 1));
  }
};
struct Spread {
  std::size_t operator()(const ConnectionId& c) const {
    std::uint64_t n = 0;
    std::memcpy(&n, c.data(), std::min<std::size_t>(c.size(), 8));
    return static_cast<std::size_t>(n * 0x9e3779b97f4a7c15ull >> 7);
  }
};

// Random inserts, replacements and erases, checked against an ordered map after every step: a
// lost entry, a stale one or a wrong value after the backward shift of an erase shows at once.
template <typename Hash>
void check_against_a_map(Hash hash, std::uint64_t id_range, int steps) {
  CidMap<std::uint32_t, Hash> m(hash);
  std::map<std::uint64_t, std::uint32_t> want;
  std::mt19937_64 rng(7);
  for (int step = 0; step < steps; ++step) {
    const std::uint64_t k = 1 + rng() % id_range;
    const auto id = cid_of(k);
    const auto v = static_cast<std::uint32_t>(rng());
    switch (rng() % 4) {
      case 0:
        EXPECT_EQ(m.try_emplace(id, v), want.try_emplace(k, v).second);
        break;
      case 1:
        m.insert_or_assign(id, v);
        want.insert_or_assign(k, v);
        break;
      default:
        EXPECT_EQ(m.erase(id), want.erase(k));
        break;
    }
    ASSERT_EQ(m.size(), want.size());
    for (std::uint64_t q = 1; q <= id_range; ++q) {
      const std::uint32_t* got = m.find(cid_of(q));
      auto it = want.find(q);
      ASSERT_EQ(got != nullptr, it != want.end()) << "id " << q << " at step " << step;
      if (got) {
        ASSERT_EQ(*got, it->second);
      }
    }
  }
}

TEST(CidMap, AgreesWithAnOrderedMapUnderRandomChanges) {
  check_against_a_map(FewHomes{3}, 40, 3000);
  check_against_a_map(FewHomes{1}, 20, 1000);
  check_against_a_map(Spread{}, 200, 3000);
}

// Lengths differ as IDs: the same leading bytes with another length are another ID, and the empty
// ID is never an entry.
TEST(CidMap, TellsIdsApartByLengthAndHasNoEmptyEntry) {
  CidMap<int, Spread> m;
  EXPECT_EQ(m.find(ConnectionId()), nullptr);
  EXPECT_EQ(m.erase(ConnectionId()), 0u);
  ASSERT_TRUE(m.try_emplace(cid_of(5, 8), 1));
  ASSERT_TRUE(m.try_emplace(cid_of(5, 4), 2));
  EXPECT_EQ(*m.find(cid_of(5, 8)), 1);
  EXPECT_EQ(*m.find(cid_of(5, 4)), 2);
  EXPECT_EQ(m.find(cid_of(5, 2)), nullptr);
  EXPECT_EQ(m.find(ConnectionId()), nullptr);
}

// The table grows in steps of a quarter as IDs come, so that it is never less than 70% full past
// its first size, and gives its slots back once the last ID goes, which is what an endpoint
// whose connections all closed keeps.
TEST(CidMap, GrowsWithItsIdsAndLetsGoWhenEmpty) {
  CidMap<int, Spread> m;
  EXPECT_EQ(m.capacity(), 0u);
  for (std::uint64_t k = 1; k <= 2000; ++k) {
    ASSERT_TRUE(m.try_emplace(cid_of(k), 0));
    ASSERT_LE(m.size() * 8, m.capacity() * 7);
    if (m.capacity() > 16) {
      ASSERT_GE(m.size() * 10, m.capacity() * 7) << m.size();
    }
  }
  for (std::uint64_t k = 1; k <= 100; ++k) ASSERT_NE(m.find(cid_of(k)), nullptr);
  for (std::uint64_t k = 1; k <= 2000; ++k) ASSERT_EQ(m.erase(cid_of(k)), 1u);
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.capacity(), 0u);
}

}  // namespace
}  // namespace quorel_proto
