/*
 * Checks the quoting against a table of inputs and exact results, covering each escape, the empty
 * text and a multi-byte character that stays as it is.
 */
#include "base/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
  struct Case {
    // A string with its own length, so the case with an embedded NUL keeps all three bytes.
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"l\nr\rt\t", R"("l\nr\rt\t")"},
      {std::string("n\0l", 3), R"("n\0l")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"B\xc3\xbc", "\"B\xc3\xbc\""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::debug_quoted(c.text), c.quoted);
}

}  // namespace
