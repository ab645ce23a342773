#include "quorel-proto/random.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstring>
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
      {4, 4, 8, 1, 3},
      std::vector<std::size_t>(200, 4),
      {255, 1, 256, 0, 2},
      {250, 10, 600, 7},
      {1000, 1},
      {0, 3, 4096, 5, 300},
      {60, 4, 64, 1, 63, 128},
  };
  for (const auto& sizes : cases) {
    std::size_t total = 0;
    for (std::size_t n : sizes) total += n;
    EXPECT_EQ(draws(42, sizes), draws(42, {total})) << "draws: " << sizes.size();
  }
}

// The stream is the ChaCha20 keystream of the seed (counter and nonce from zero), byte for byte
// what the library's cipher makes of it: seeded endpoints keep their draws.
TEST(SeededRng, StreamIsTheChaCha20KeystreamOfTheSeed) {
  for (std::uint64_t seed : {0ull, 42ull, 0x0123456789abcdefull}) {
    std::array<std::uint8_t, 32> key{};
    std::memcpy(key.data(), &seed, sizeof seed);
    std::vector<std::uint8_t> expected(5000, 0);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const std::uint8_t iv[16] = {};
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv), 1);
    int len = 0;
    ASSERT_EQ(EVP_EncryptUpdate(ctx, expected.data(), &len, expected.data(),
                                static_cast<int>(expected.size())),
              1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(draws(seed, {4, 8, 3, 64, 100, 4821}), expected) << seed;
    SeededRng rng(key);
    std::vector<std::uint8_t> whole(expected.size());
    rng.fill(whole);
    EXPECT_EQ(whole, expected) << seed;
  }
}

TEST(SeededRng, SeedsGiveDifferentStreams) {
  EXPECT_NE(draws(1, {64}), draws(2, {64}));
  EXPECT_EQ(draws(7, {64}), draws(7, {64}));
}

}  // namespace
}  // namespace quorel_proto
