#include "quorel-proto/path_id_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorel-proto/frame.hpp"

namespace quorel_proto {
namespace {

std::vector<std::uint32_t> keys(const PathIdMap<std::string>& m) {
  std::vector<std::uint32_t> out;
  for (const auto& [k, _] : m) out.push_back(k);
  return out;
}

// What callers lean on as they did on a node-based map: a value reference outlives inserts and
// erases of other ids, emplace keeps an existing value, erase by iterator hands back the next
// entry, and iteration runs in id order whatever the insertion order.
TEST(PathIdMap, BehavesAsANodeMapForItsCallers) {
  PathIdMap<std::string> m;
  EXPECT_EQ(m.find(0), m.end());
  auto [first, inserted] = m.emplace(7, "seven");
  ASSERT_TRUE(inserted);
  std::string& seven = first->second;
  for (std::uint32_t k : {3u, 12u, 0u, 9u, 1u, 40u}) m.emplace(k, std::to_string(k));
  EXPECT_EQ(keys(m), (std::vector<std::uint32_t>{0, 1, 3, 7, 9, 12, 40}));
  EXPECT_FALSE(m.emplace(7, "other").second);
  EXPECT_EQ(seven, "seven");
  EXPECT_EQ(&m.at(7), &seven);

  EXPECT_EQ(m.erase(3), 1u);
  EXPECT_EQ(m.erase(3), 0u);
  EXPECT_EQ(m.count(3), 0u);
  m[5] = "five";
  EXPECT_EQ(&m.find(7)->second, &seven);

  for (auto it = m.begin(); it != m.end();) {
    if (it->first % 2 == 1 && it->first != 7) {
      it = m.erase(it);
    } else {
      ++it;
    }
  }
  EXPECT_EQ(keys(m), (std::vector<std::uint32_t>{0, 7, 12, 40}));
  EXPECT_EQ(seven, "seven");
  EXPECT_EQ(m.size(), 4u);
  m.clear();
  EXPECT_TRUE(m.empty());
}

// The connection walks its paths by upper_bound from the lowest id, keyed by PathId: each step
// lands on the next id present, whatever the gaps and insertion order, and ends past the last.
TEST(PathIdMap, UpperBoundStepsThroughPathIdsInOrder) {
  PathIdMap<std::string, PathId> m;
  for (std::uint32_t k : {4u, 0u, 9u, 2u}) m.try_emplace(PathId{k}, std::to_string(k));
  EXPECT_FALSE(m.try_emplace(PathId{4}, "other").second);
  std::vector<std::uint32_t> walked;
  for (auto it = m.begin(); it != m.end(); it = m.upper_bound(it->first))
    walked.push_back(it->first.value);
  EXPECT_EQ(walked, (std::vector<std::uint32_t>{0, 2, 4, 9}));
  EXPECT_EQ(m.upper_bound(PathId{3})->second, "4");
  EXPECT_EQ(m.upper_bound(PathId{9}), m.end());
  EXPECT_EQ(m.at(PathId{4}), "4");
}

}  // namespace
}  // namespace quorel_proto
