#include "platform/utf16.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Utf16, RoundTripsEveryPlane) {
  const std::string text = "tun\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // é € 😀
  const std::u16string u = to_utf16(text);
  EXPECT_EQ(u, u"tun\u00E9\u20AC\U0001F600");
  EXPECT_EQ(from_utf16(u), text);
}

TEST(Utf16, IllFormedInputBecomesReplacementCharacters) {
  const char16_t unpaired[] = {u'a', 0xD800, u'b', 0xDC00, 0};
  EXPECT_EQ(from_utf16_cstr(unpaired),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(to_utf16("a\xFF"
                     "b\xE2\x82"),
            u"a\uFFFDb\uFFFD\uFFFD");
  EXPECT_EQ(to_utf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD") << "an encoded surrogate";
}

TEST(Utf16, ReadsUpToTheFirstNul) {
  const char16_t units[] = {u'o', u'k', 0, u'x'};
  EXPECT_EQ(from_utf16_until_nul(std::u16string_view(units, 4)), "ok");
  EXPECT_EQ(from_utf16_until_nul(u"whole"), "whole");
  EXPECT_EQ(from_utf16_cstr(u"abcdef", 3), "abc");
}

}  // namespace
}  // namespace platform
