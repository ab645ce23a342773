/*
 * Checks the encoder against known pairs of input and text in both padding forms, then against
 * all-ones and all-zero bytes, where the fill of the last group shows.
 */
#include "base/base32.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace base {
namespace {

// The span only borrows the characters, so the string must outlive the call that reads it.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Base32, MatchesRfc4648Vectors) {
  struct Case {
    const char* input;
    const char* padded;
    const char* unpadded;
  } cases[] = {
      {"", "", ""},
      {"f", "MY======", "MY"},
      {"fo", "MZXQ====", "MZXQ"},
      {"foo", "MZXW6===", "MZXW6"},
      {"foob", "MZXW6YQ=", "MZXW6YQ"},
      {"fooba", "MZXW6YTB", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI======", "MZXW6YTBOI"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base32_encode(bytes_of(c.input), Base32Padding::kPadded), c.padded) << c.input;
    EXPECT_EQ(base32_encode(bytes_of(c.input)), c.unpadded) << c.input;
  }
}

TEST(Base32, FillsTheLastGroupWithZeroBits) {
  const std::uint8_t ff[] = {0xff};
  // 0xff splits into 11111 and 111; the second group becomes 11100, which is 28, the index of '4'.
  EXPECT_EQ(base32_encode(ff), "74");
  std::vector<std::uint8_t> key(32, 0xff);
  const std::string text = base32_encode(key);
  EXPECT_EQ(text.size(), 52u);
  // 256 bits = 51 full groups and one bit, padded with four zero bits: 10000 = 'Q'.
  EXPECT_EQ(text, std::string(51, '7') + "Q");
  std::vector<std::uint8_t> zeros(32, 0);
  EXPECT_EQ(base32_encode(zeros), std::string(52, 'A'));
}

}  // namespace
}  // namespace base
