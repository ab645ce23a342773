/*
 * Checks the range set with tables of small inserts and removals, comparing both the returned flag
 * and the resulting ranges, then with spill and allocation checks around the inline capacity, and
 * with a long random run against std::set as the model. The tables build their starting sets
 * through insert, so the removal cases depend on insertion too. The closing tests cover the set of
 * 32-bit ids built on the same template.
 */
#include "quorel-proto/range_set.hpp"

#include "base/testing/alloc_count.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace quorel_proto {
namespace {

using R = range_set::Range<std::uint64_t>;

std::vector<R> ranges(const ArrayRangeSet& s) {
  return {s.begin(), s.end()};
}

ArrayRangeSet make(std::initializer_list<R> rs) {
  ArrayRangeSet s;
  for (auto r : rs) s.insert(r.start, r.end);
  return s;
}

TEST(RangeSet, InsertMergesOverlappingAndTouchingRanges) {
  // Inserting 3..4 closes a gap from both sides: 1..3 first grows to 1..4, which then touches 4..6
  // and absorbs it, giving 1..6.
  struct Case {
    std::initializer_list<R> before;
    R insert;
    bool result;
    std::vector<R> after;
  } cases[] = {
      {{}, {5, 5}, false, {}},
      {{}, {7, 3}, false, {}},
      {{{1, 3}}, {3, 5}, true, {{1, 5}}},
      {{{1, 3}}, {4, 6}, true, {{1, 3}, {4, 6}}},
      {{{1, 3}, {4, 6}}, {3, 4}, true, {{1, 6}}},
      {{{1, 5}}, {2, 4}, false, {{1, 5}}},
      {{{1, 5}}, {0, 3}, true, {{0, 5}}},
      {{{10, 20}, {30, 40}, {50, 60}}, {0, 100}, true, {{0, 100}}},
      {{{10, 20}, {30, 40}}, {0, 5}, true, {{0, 5}, {10, 20}, {30, 40}}},
  };
  for (const auto& c : cases) {
    auto s = make(c.before);
    EXPECT_EQ(s.insert(c.insert.start, c.insert.end), c.result) << s.to_string();
    EXPECT_EQ(ranges(s), c.after);
  }
}

TEST(RangeSet, RemoveCutsSplitsAndDeletes) {
  // Ends are exclusive, so removing 20..30 from 10..20 finds nothing. Removing 8..22 cuts two
  // ranges in one call: 5..10 keeps its head 5..8 and 20..30 its tail 22..30.
  struct Case {
    std::initializer_list<R> before;
    R remove;
    bool result;
    std::vector<R> after;
  } cases[] = {
      {{{10, 20}}, {5, 5}, false, {{10, 20}}},
      {{{10, 20}}, {7, 3}, false, {{10, 20}}},
      {{{10, 20}}, {12, 15}, true, {{10, 12}, {15, 20}}},
      {{{10, 20}}, {20, 30}, false, {{10, 20}}},
      {{{5, 10}, {20, 30}}, {0, 11}, true, {{20, 30}}},
      {{{5, 10}, {20, 30}}, {0, 25}, true, {{25, 30}}},
      {{{5, 10}, {20, 30}}, {8, 22}, true, {{5, 8}, {22, 30}}},
  };
  for (const auto& c : cases) {
    auto s = make(c.before);
    EXPECT_EQ(s.remove(c.remove.start, c.remove.end), c.result) << s.to_string();
    EXPECT_EQ(ranges(s), c.after);
  }
}

TEST(RangeSet, MovesToHeapAtThirdRangeAndStaysThere) {
  ArrayRangeSet s;
  s.insert(0, 1);
  s.insert(2, 3);
  EXPECT_FALSE(s.spilled());
  s.insert(4, 5);
  EXPECT_TRUE(s.spilled());
  // Erasing shrinks the heap vector but leaves the flag behind spilled() set.
  s.remove(0, 10);
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(s.spilled());
}

TEST(RangeSet, OneAndTwoRangeSetsNeverAllocate) {
  const auto before = base::testing::allocations();
  ArrayRangeSet s;
  for (std::uint64_t i = 0; i < 1000; ++i) {
    // No step may leave a third range, which would spill. With i = 3 the first range goes 0..4,
    // 0..3, 0..4 and the second 5000..5004, 5001..5004, 5000..5004.
    s.insert(0, i + 1);
    s.insert(5000, 5001 + i);
    s.remove(i, i + 1);  // cut the end of the first range
    s.insert(i, i + 1);
    s.remove(5000, 5001);  // and the start of the second
    s.insert(5000, 5001);
    EXPECT_TRUE(s.contains(i));
    EXPECT_FALSE(s.contains(4999));
  }
  EXPECT_LE(s.size(), 2u);
  EXPECT_EQ(base::testing::allocations(), before);
}

TEST(RangeSet, MatchesStdSetOverAMillionRandomOperations) {
  std::mt19937_64 rng(7);
  ArrayRangeSet s;
  std::set<std::uint64_t> model;
  constexpr std::uint64_t kSpace = 512;
  for (int op = 0; op < 1'000'000; ++op) {
    const std::uint64_t a = rng() % kSpace;
    // b can equal a, so empty ranges are drawn too; for them the model changes nothing and the set
    // must return false.
    const std::uint64_t b = a + rng() % 16;
    const int kind = static_cast<int>(rng() % 3);
    if (kind == 0) {
      bool changed = false;
      for (auto x = a; x < b; ++x) changed |= model.insert(x).second;
      ASSERT_EQ(s.insert(a, b), changed) << op;
    } else if (kind == 1) {
      bool changed = false;
      for (auto x = a; x < b; ++x) changed |= model.erase(x) > 0;
      ASSERT_EQ(s.remove(a, b), changed) << op;
    } else {
      ASSERT_EQ(s.contains(a), model.count(a) > 0) << op;
    }
    if (op % 997 == 0) {
      // Same members, and the invariants: sorted, non-empty, separated by a gap.
      std::set<std::uint64_t> members;
      std::uint64_t prev_end = 0;
      for (std::size_t i = 0; i < s.size(); ++i) {
        ASSERT_LT(s[i].start, s[i].end);
        if (i) {
          // Strictly greater: 1..3 next to 3..5 has the same members as 1..5, so the comparison
          // with the model alone would not notice a missed merge.
          ASSERT_GT(s[i].start, prev_end);
        }
        prev_end = s[i].end;
        for (auto x = s[i].start; x < s[i].end; ++x) members.insert(x);
      }
      ASSERT_EQ(members, model) << op;
    }
  }
}

TEST(PathIdSet, InsertsSingleIdsAndRefusesTheLargest) {
  PathIdSet s;
  EXPECT_FALSE(s.insert(4294967295u));
  EXPECT_TRUE(s.insert(3));
  EXPECT_TRUE(s.insert(4));
  EXPECT_FALSE(s.insert(4));
  ASSERT_EQ(s.ranges().size(), 1u);
  EXPECT_EQ(s.ranges()[0].start, 3u);
  EXPECT_EQ(s.ranges()[0].end, 5u);
  EXPECT_TRUE(s.contains(4));
  EXPECT_FALSE(s.contains(5));
}

TEST(PathIdSet, MovesToHeapAtSeventeenthSeparateId) {
  PathIdSet s;
  // Even ids leave a gap after each one; consecutive ids would merge into a single range and never
  // fill the inline array.
  for (std::uint32_t i = 0; i < 16; ++i) s.insert(i * 2);
  EXPECT_FALSE(s.ranges().spilled());
  s.insert(100);
  EXPECT_TRUE(s.ranges().spilled());
}

}  // namespace
}  // namespace quorel_proto
