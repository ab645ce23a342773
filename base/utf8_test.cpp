#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8, AcceptsWellFormedAndRefusesMalformedText) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii, longer than one word", true},
      {"B\xc3\xbc"
       "cher",
       true},                       // U+00FC
      {"\xe2\x98\x83", true},       // U+2603
      {"\xf0\x9f\x92\xa9", true},   // U+1F4A9
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"abcdefgh\xc3", false},      // truncated after the fast path
      {"\xc0\xaf", false},          // overlong '/'
      {"\xe0\x80\xaf", false},      // overlong, three bytes
      {"\xf0\x80\x80\xaf", false},  // overlong, four bytes
      {"\xed\xa0\x80", false},      // surrogate U+D800
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},              // lone continuation byte
      {"\xe2\x28\xa1", false},      // bad continuation byte
      {std::string("nul\0inside", 10), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::is_utf8(c.text), c.ok) << testing::PrintToString(c.text);
}

TEST(Utf8Lossy, EachIllFormedSubpartBecomesOneReplacement) {
  const std::string r = "\xef\xbf\xbd";
  const std::pair<std::string, std::string> cases[] = {
      {"B\xc3\xbc"
       "cher",
       "B\xc3\xbc"
       "cher"},
      {"a\x80z", "a" + r + "z"},
      {"\xe2\x98", r},                      // truncated: one subpart
      {"\xe2\x28\xa1", r + "(" + r},        // the bad byte starts over
      {"\xc0\xaf", r + r},                  // overlong lead, lone continuation
      {"\xed\xa0\x80", r + r + r},          // surrogate
      {"\xf0\x9f\x92\xa9!", "\xf0\x9f\x92\xa9!"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(base::utf8_lossy(in), out) << testing::PrintToString(in);
    EXPECT_TRUE(base::is_utf8(base::utf8_lossy(in)));
  }
}

}  // namespace
