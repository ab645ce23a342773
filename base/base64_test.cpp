/*
 * Checks base64 in both directions. Known vectors and random bytes are encoded and decoded again
 * in both alphabets, with the padding modes that must take each form. A table of malformed texts
 * fixes the exact error message for each failure, and with it the order in which the decoder makes
 * its checks. One test compares an error field by field and formats it inside a longer message.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "base/random.hpp"

namespace base {
namespace base64_test {

using A = Base64Alphabet;
using P = Base64Padding;
using D = Base64DecodePadding;
using K = Base64Error::Kind;

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Base64, MatchesRfc4648Vectors) {
  struct Case {
    const char* input;
    const char* padded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    const auto in = bytes_of(c.input);
    std::string unpadded(c.padded);
    // For "Zg==" the search returns 1 and erasing starts at 2. For the empty string it returns
    // npos, and adding one wraps to 0, which is a valid start.
    unpadded.erase(unpadded.find_last_not_of('=') + 1);
    // None of these vectors uses the two symbols in which the alphabets differ, so both must give
    // the same text.
    for (A a : {A::kStandard, A::kUrlSafe}) {
      EXPECT_EQ(base64_encode(in, a, P::kPadded), c.padded);
      EXPECT_EQ(base64_encode(in, a, P::kNone), unpadded);
      // Comparing the result with a plain vector is true only when it holds a value, so a decoding
      // error fails here too.
      EXPECT_EQ(base64_decode(c.padded, a, D::kRequire), in) << c.padded;
      EXPECT_EQ(base64_decode(c.padded, a, D::kAccept), in) << c.padded;
      EXPECT_EQ(base64_decode(unpadded, a, D::kAccept), in) << unpadded;
      EXPECT_EQ(base64_decode(unpadded, a, D::kRefuse), in) << unpadded;
    }
  }
}

TEST(Base64, AlphabetsDifferInTheLastTwoSymbols) {
  // These 24 bits split into 62, 63, 62, 63, so the output consists solely of the two symbols that
  // differ between the alphabets.
  const std::vector<std::uint8_t> in = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(in, A::kStandard, P::kNone), "+/+/");
  EXPECT_EQ(base64url_encode(in), "-_-_");
  EXPECT_EQ(base64url_decode("-_-_"), in);
  // A 64-byte signature is 86 characters; a 32-byte MAC 43.
  EXPECT_EQ(base64url_encode(std::vector<std::uint8_t>(64, 1)).size(), 86u);
  // 256 bits fill 42 symbols and leave four bits, which need a 43rd.
  EXPECT_EQ(base64url_encode(std::vector<std::uint8_t>(32, 1)).size(), 43u);
}

// Several rows break more than one rule and so pin the order of the checks. "QQ==QQ==" has the
// wrong amount of padding too, yet must report the misplaced "=", and "abcde===" must report its
// length before its padding.
TEST(Base64, StrictDecodingErrors) {
  struct Case {
    const char* text;
    A alphabet;
    D padding;
    const char* message;
  } cases[] = {
      // Symbols outside the alphabet, by byte value and offset.
      {"ab+d", A::kUrlSafe, D::kRefuse, "Invalid symbol 43, offset 2."},
      {"/bcd", A::kUrlSafe, D::kRefuse, "Invalid symbol 47, offset 0."},
      {"ab-d", A::kStandard, D::kAccept, "Invalid symbol 45, offset 2."},
      {" abc", A::kUrlSafe, D::kRefuse, "Invalid symbol 32, offset 0."},
      {"abc ", A::kUrlSafe, D::kRefuse, "Invalid symbol 32, offset 3."},
      {"abcd\n", A::kStandard, D::kAccept, "Invalid symbol 10, offset 4."},
      // "=" followed by anything but "=" is a misplaced symbol, in every mode.
      {"ab=d", A::kUrlSafe, D::kRefuse, "Invalid symbol 61, offset 2."},
      {"QQ==QQ==", A::kStandard, D::kRequire, "Invalid symbol 61, offset 2."},
      // Impossible lengths: one symbol left over.
      {"a", A::kUrlSafe, D::kRefuse, "Invalid input length: 1"},
      {"abcde", A::kUrlSafe, D::kRefuse, "Invalid input length: 5"},
      {"abcde===", A::kStandard, D::kAccept, "Invalid input length: 5"},
      // Padding refused, missing, or of the wrong size.
      {"QQ==", A::kUrlSafe, D::kRefuse, "Invalid padding"},
      {"QQ=", A::kUrlSafe, D::kRefuse, "Invalid padding"},
      {"=", A::kUrlSafe, D::kRefuse, "Invalid padding"},
      {"QUI=", A::kUrlSafe, D::kRefuse, "Invalid padding"},
      {"QQ", A::kStandard, D::kRequire, "Invalid padding"},
      {"QQ=", A::kStandard, D::kRequire, "Invalid padding"},
      {"QQ=", A::kStandard, D::kAccept, "Invalid padding"},
      {"QUI==", A::kStandard, D::kAccept, "Invalid padding"},
      {"Zm9v====", A::kStandard, D::kAccept, "Invalid padding"},
      // Non-zero spare bits in the last symbol: not the canonical encoding.
      {"QR", A::kUrlSafe, D::kRefuse, "Invalid last symbol 82, offset 1."},
      {"QUJ", A::kUrlSafe, D::kRefuse, "Invalid last symbol 74, offset 2."},
      {"QR==", A::kStandard, D::kRequire, "Invalid last symbol 82, offset 1."},
      {"Zm9vYmF_", A::kUrlSafe, D::kRefuse, nullptr},  // a full group has no spare bits
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text, c.alphabet, c.padding);
    // A null message marks a row that must decode.
    if (c.message == nullptr) {
      EXPECT_TRUE(r) << c.text;
      continue;
    }
    // This has to stop the test on failure, because reading the error of a result that holds a
    // value is undefined.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(Base64, ErrorCarriesItsFields) {
  auto r = base64url_decode("abc+");
  ASSERT_FALSE(r);
  // Equality covers all four fields, so the length, unused by this kind, must be zero as well.
  EXPECT_EQ(r.error(), (Base64Error{K::kInvalidSymbol, '+', 3, 0}));
  EXPECT_EQ(fmt::format("shared secret is not valid base64: {}", r.error()),
            "shared secret is not valid base64: Invalid symbol 43, offset 3.");
}

TEST(Base64, RoundTripsEveryLengthInEveryForm) {
  SeededRng rng(7);
  // Lengths 0 to 69 reach each remainder modulo 3 many times, so full groups and both short tails
  // are covered.
  for (std::size_t n = 0; n < 70; ++n) {
    std::vector<std::uint8_t> in(n);
    rng.fill(in);
    for (A a : {A::kStandard, A::kUrlSafe}) {
      const std::string padded = base64_encode(in, a, P::kPadded);
      const std::string bare = base64_encode(in, a, P::kNone);
      EXPECT_EQ(padded.size() % 4, 0u);
      // This is 8 * n / 6 rounded up: n = 1 gives 13 / 6 = 2, n = 2 gives 21 / 6 = 3, and n = 3
      // gives 29 / 6 = 4.
      EXPECT_EQ(bare.size(), (n * 8 + 5) / 6);
      EXPECT_EQ(base64_decode(padded, a, D::kRequire), in);
      // Only the bare text goes to the refusing mode; the padded one would fail there unless n is
      // a multiple of 3.
      EXPECT_EQ(base64_decode(bare, a, D::kRefuse), in);
      EXPECT_EQ(base64_decode(bare, a, D::kAccept), in);
    }
  }
}

}  // namespace base64_test
}  // namespace base
