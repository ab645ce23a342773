/*
 * Checks the layout of rendered error chains, and that text from remote nodes arrives in the
 * status report with its control characters escaped.
 */
#include "tavrine-agent/cli/report.hpp"

#include <gtest/gtest.h>

#include "tavrine-agent/agent/status/report.hpp"
#include "tavrine-agent/cli/agent_call.hpp"
#include "tavrine-agent/grpc/status_convert.hpp"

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

  // Eleven causes are the fewest that reach a two-digit number. Index 10 gets three blanks where 9
  // gets four, so the colons stay aligned.
  ErrorReport many{"top", {}};
  for (int i = 0; i < 11; ++i) many.causes.push_back("c");
  EXPECT_NE(render_error_report(many).find("\n   10: c\n"), std::string::npos);
}

// A network definition names its network, another node its host: such texts reach the terminal
// escaped, never as control sequences or extra lines.
TEST(TerminalSafeReply, RemoteTextsReachTheReportEscaped) {
  agent::status::AgentStatus s;
  s.version_info.version = "1.0.0";
  // Holds a terminal title sequence (escape to bell) and a newline that would fake a report line.
  // The reply is made safe between the two conversions, before anything is rendered.
  s.networks["https://net.example/a.toml"].name = "lab\x1b]0;owned\x07\nFake: line";
  auto reply = grpc::status_to_proto(s);
  make_terminal_safe(reply);
  auto back = grpc::status_from_proto(std::move(reply));
  ASSERT_TRUE(back) << back.error();
  auto text = agent::status::report::render_status(*back);
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
  EXPECT_NE(text.find("lab\\u{1b}]0;owned\\u{7}\\u{a}Fake: line"), std::string::npos) << text;
}

}  // namespace
}  // namespace tavrine_agent::cli
