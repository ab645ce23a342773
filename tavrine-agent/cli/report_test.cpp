#include "tavrine-agent/cli/report.hpp"

#include <gtest/gtest.h>

namespace tavrine_agent::cli {
namespace {

TEST(ErrorReport, RendersTheCauseChain) {
  struct Case {
    ErrorReport report;
    std::string_view want;
  };
  const Case cases[] = {
      {{"boom", {}}, "Error: boom\n"},
      {{"outer", {"inner"}}, "Error: outer\n\nCaused by:\n    inner\n"},
      {ErrorReport{"a", {"b"}}.context("top"), "Error: top\n\nCaused by:\n    0: a\n    1: b\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_error_report(c.report), c.want);

  ErrorReport many{"top", {}};
  for (int i = 0; i < 11; ++i) many.causes.push_back("c");
  EXPECT_NE(render_error_report(many).find("\n   10: c\n"), std::string::npos);
}

}  // namespace
}  // namespace tavrine_agent::cli
