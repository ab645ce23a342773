#include "base/hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace base {
namespace {

std::vector<std::uint8_t> v(std::initializer_list<int> xs) {
  std::vector<std::uint8_t> out;
  for (int x : xs) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

TEST(Hex, EncodesBothCases) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* lower;
    const char* upper;
  } cases[] = {
      {{}, "", ""},
      {v({0x00}), "00", "00"},
      {v({0x0f, 0xf0}), "0ff0", "0FF0"},
      {v({0xde, 0xad, 0xbe, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89}), "deadbeef0123456789",
       "DEADBEEF0123456789"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_encode_lower(c.bytes), c.lower);
    EXPECT_EQ(hex_encode_upper(c.bytes), c.upper);
    std::string appended = "k=";
    hex_append_lower(c.bytes, appended);
    EXPECT_EQ(appended, std::string("k=") + c.lower);
  }
}

TEST(Hex, DecodesEitherCase) {
  EXPECT_EQ(hex_decode("DeadBEEF"), v({0xde, 0xad, 0xbe, 0xef}));
  EXPECT_EQ(hex_decode(""), std::vector<std::uint8_t>{});
  std::array<std::uint8_t, 2> out{};
  ASSERT_TRUE(hex_decode_to("aB0c", out));
  EXPECT_EQ(out, (std::array<std::uint8_t, 2>{0xab, 0x0c}));
}

TEST(Hex, RejectsBadTextWithTheFirstFault) {
  using K = HexError::Kind;
  struct Case {
    const char* text;
    HexError want;
    const char* message;
  } cases[] = {
      {"abc", {K::kInvalidLength}, "Invalid hex string length"},
      {"ag", {K::kInvalidCharacter, 'g', 1}, "Invalid hex character: 103"},
      {"g0", {K::kInvalidCharacter, 'g', 0}, "Invalid hex character: 103"},
      {"0000zg",
       {K::kInvalidCharacter, 'z', 4},
       "Invalid hex character: 122"},  // first of a bad pair
      {"00 1", {K::kInvalidCharacter, ' ', 2}, "Invalid hex character: 32"},
      {"0x10", {K::kInvalidCharacter, 'x', 1}, "Invalid hex character: 120"},
  };
  for (const auto& c : cases) {
    auto r = hex_decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.want) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
    EXPECT_EQ(fmt::format("{}", r.error()), c.message);
  }
  // Non-ASCII bytes are reported by their byte value.
  auto r = hex_decode("\xc3\xa9");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid hex character: 195");
}

TEST(Hex, FixedSizeDecodeChecksLengthFirstAndLeavesOutputAlone) {
  std::array<std::uint8_t, 2> out{0x11, 0x22};
  // Wrong length wins over a bad character.
  auto r = hex_decode_to("zzzzz", out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HexError::Kind::kInvalidLength);
  EXPECT_FALSE(hex_decode_to("001", out));
  EXPECT_FALSE(hex_decode_to("000000", out));
  // A bad last character must not leave the first byte written.
  r = hex_decode_to("ffgf", out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (HexError{HexError::Kind::kInvalidCharacter, 'g', 2}));
  EXPECT_EQ(out, (std::array<std::uint8_t, 2>{0x11, 0x22}));
}

}  // namespace
}  // namespace base
