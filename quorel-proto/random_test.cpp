#include "quorel-proto/random.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quorel_proto {
namespace {

// Reads `sizes` one draw after another from a fresh generator.
std::vector<std::uint8_t> draws(std::uint64_t seed, const std::vector<std::size_t>& sizes) {
  SeededRng rng(seed);
  std::vector<std::uint8_t> out;
  for (std::size_t n : sizes) {
    std::vector<std::uint8_t> d(n);
    rng.fill(d);
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

TEST(SeededRng, StreamDoesNotDependOnDrawSizes) {
  // Draws that end inside, at and across the edge of the bytes made ahead, empty draws, and
  // draws larger than them, each against the same stream read in one piece.
  const std::vector<std::vector<std::size_t>> cases = {
      {4, 4, 8, 1, 3},     std::vector<std::size_t>(200, 4),
      {255, 1, 256, 0, 2}, {250, 10, 600, 7},
      {1000, 1},           {0, 3, 4096, 5, 300},
  };
  for (const auto& sizes : cases) {
    std::size_t total = 0;
    for (std::size_t n : sizes) total += n;
    EXPECT_EQ(draws(42, sizes), draws(42, {total})) << "draws: " << sizes.size();
  }
}

TEST(SeededRng, SeedsGiveDifferentStreams) {
  EXPECT_NE(draws(1, {64}), draws(2, {64}));
  EXPECT_EQ(draws(7, {64}), draws(7, {64}));
}

}  // namespace
}  // namespace quorel_proto
