#include "tavrine-agent/agent/gateway/redaction.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tavrine_agent::agent::gateway {
namespace {

bool has(const SecretRedactions& r, const std::string& s) {
  return std::find(r.strings().begin(), r.strings().end(), s) != r.strings().end();
}

TEST(SecretRedactions, AddsTheTrimmedSecretAndItsEncodingsLongestFirst) {
  SecretRedactions r;
  r.add_secret("  1234567 ");
  EXPECT_TRUE(r.strings().empty()) << "7 bytes after trimming";
  r.add_secret(" 12345678 ");
  EXPECT_TRUE(has(r, "12345678"));
  EXPECT_TRUE(has(r, "MTIzNDU2Nzg="));
  EXPECT_TRUE(has(r, "3132333435363738"));
  auto before = r.strings();
  r.add_secret("12345678");
  EXPECT_EQ(r.strings(), before) << "a second time changes nothing";
  EXPECT_TRUE(std::is_sorted(r.strings().begin(), r.strings().end(),
                             [](const auto& a, const auto& b) { return a.size() > b.size(); }));
}

TEST(SecretRedactions, ShortVariantsAreDroppedOnTheirOwn) {
  SecretRedactions r;
  const std::uint8_t four[] = {0xfb, 0xff, 0xfe, 0x01};
  r.add_encoded_variants(four);
  EXPECT_TRUE(has(r, "+//+AQ=="));
  EXPECT_TRUE(has(r, "-__-AQ=="));
  EXPECT_FALSE(has(r, "+//+AQ"));
  EXPECT_TRUE(has(r, "FBFFFE01"));
  EXPECT_TRUE(has(r, "fbfffe01"));
}

TEST(SecretRedactions, AHexKeyAddsTheFormsOfItsBytes) {
  SecretRedactions r;
  std::string hex(64, 'a');
  r.add_secret(hex);
  EXPECT_TRUE(has(r, hex));
  EXPECT_TRUE(has(r, std::string(64, 'A')));
  EXPECT_TRUE(has(r, "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqo="));
  SecretRedactions odd;
  odd.add_secret(std::string(63, 'a'));
  // The text, one Base64 form (63 bytes need no padding, and "aaa" has no '+' or '/') and one
  // hex form (the digits of 'a' have no case); nothing decoded.
  EXPECT_EQ(odd.strings().size(), 3u);
}

}  // namespace
}  // namespace tavrine_agent::agent::gateway
