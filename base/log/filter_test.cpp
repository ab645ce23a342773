/*
 * Pins the directive rules through their results: tables pair a text with a target and the level
 * it must get, or with the directive and reason of its refusal. Further cases cover lenient
 * parsing, the filter that blocks everything, and a poisoned cell.
 */
#include "base/log/filter.hpp"

#include <gtest/gtest.h>

namespace base::log {
namespace {

TEST(Filter, StrictParseAcceptsLevelsTargetsAndBareTargets) {
  struct Case {
    std::string_view text;
    std::string_view target;
    LevelFilter want;
  };
  // The empty and comma-only texts add no directive and so show the built-in default, Error. In
  // the pairs with "tavrine::a" the shorter target is written first, so Debug for "tavrine::a::b"
  // comes out only if the parser reorders them.
  const Case cases[] = {
      {"info", "anything", LevelFilter::Info},
      {"INFO", "anything", LevelFilter::Info},
      {"", "anything", LevelFilter::Error},
      {" , ,", "anything", LevelFilter::Error},
      {"warn,tavrine_agent=trace", "tavrine_agent::agent::dns", LevelFilter::Trace},
      {"warn,tavrine_agent=trace", "tavrine_agent", LevelFilter::Trace},
      // A target covers whole path segments only.
      {"warn,tavrine=trace", "tavrine_agent", LevelFilter::Warn},
      {"tavrine=warn,tavrine::a=debug", "tavrine::a::b", LevelFilter::Debug},
      {"tavrine=warn,tavrine::a=debug", "tavrine::b", LevelFilter::Warn},
      {"quorel_proto", "quorel_proto::connection", LevelFilter::Trace},
      {"info,x=off", "x", LevelFilter::Off},
      {"x=debug,x=error", "x", LevelFilter::Error},
      {"debug,info", "y", LevelFilter::Info},
      {" info , a = debug ", "a", LevelFilter::Debug},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse_strict(c.text);
    // Has to stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(f.has_value()) << c.text;
    EXPECT_EQ(f->level_for(c.target), c.want) << c.text << " / " << c.target;
  }
}

TEST(Filter, StrictParseRejectsTheWholeTextAtOneBadDirective) {
  struct Case {
    std::string_view text;
    std::string_view directive;
    std::string_view reason_part;
  };
  // Where good directives come first, the error must name just the failing piece, not the whole
  // text. "a[span]=info" also shows that the bracket check comes before the check of the module
  // path.
  const Case cases[] = {
      {"x=loud", "x=loud", "'loud' is not a level"},
      {"info,x=", "x=", "a level is missing"},
      {"=debug", "=debug", "a target is missing"},
      {"a b=info", "a b=info", "not a module path"},
      {"a[span]=info", "a[span]=info", "span and field directives"},
      {"info,tavrine=trace,p2p=loud", "p2p=loud", "'loud'"},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse_strict(c.text);
    ASSERT_FALSE(f.has_value()) << c.text;
    EXPECT_EQ(f.error().directive, c.directive);
    EXPECT_NE(f.error().reason.find(c.reason_part), std::string::npos) << f.error().reason;
    EXPECT_EQ(f.error().message(), "invalid filter directive '" + std::string(c.directive) + "'");
  }
}

// The only directive for x is bad, so x falls back to the default Debug, while y, which stands
// after it, still takes effect.
TEST(Filter, LenientParseSkipsBadDirectives) {
  auto f = Filter::parse_lenient("debug,x=loud,y=warn,a b");
  EXPECT_EQ(f.level_for("z"), LevelFilter::Debug);
  EXPECT_EQ(f.level_for("x"), LevelFilter::Debug);
  EXPECT_EQ(f.level_for("y"), LevelFilter::Warn);
}

TEST(Filter, OffLetsNothingThrough) {
  // Error has the smallest level value, so a filter that refuses it refuses the more verbose
  // levels too.
  EXPECT_FALSE(Filter::off().enabled("a", Level::Error));
}

TEST(FilterCell, PoisonedCellRefusesReplacementButKeepsServingReaders) {
  FilterCell cell(*Filter::parse_strict("debug"));
  // Shows that replacement works beforehand, so the refusal below comes from the poisoning. The
  // last check then expects this Trace, not the refused Error.
  ASSERT_TRUE(cell.replace(*Filter::parse_strict("trace")).has_value());
  cell.mark_poisoned();
  auto r = cell.replace(*Filter::parse_strict("error"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "lock poisoned");
  EXPECT_EQ(cell.level_for("a"), LevelFilter::Trace);
}

}  // namespace
}  // namespace base::log
