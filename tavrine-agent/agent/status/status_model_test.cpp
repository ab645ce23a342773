/*
 * Runs format_path_summary over a table of peer states, from no status at all to a relayed
 * endpoint, and compares every field of the returned row.
 */
#include "tavrine-agent/agent/status/status_model.hpp"

#include <gtest/gtest.h>

namespace tavrine_agent::agent::status {
namespace {

TEST(FormatPathSummary, PlaceholderAndFilledRows) {
  const std::string dash(kEmDash);
  // The expected state, rtt and path vary by case; the other fields are the same for all cases, so
  // the loop checks them against constants.
  struct Case {
    const char* name;
    std::optional<NodePeerStatus> peer;
    const char* state;
    std::string rtt;
    std::string path;
  } cases[] = {
      {"no peer status", std::nullopt, "Idle", dash, dash},
      {"no connection", NodePeerStatus{}, "Idle", dash, dash},
      {"direct", NodePeerStatus{NodePeerConnectionStatus{"192.0.2.7:7000", std::nullopt, 8}},
       "Direct", "8 ms", "192.0.2.7:7000"},
      {"relayed through a super peer's address",
       NodePeerStatus{NodePeerConnectionStatus{std::nullopt, "sp-eu", 31}}, "Relayed", "31 ms",
       "via sp-eu"},
      {"relayed endpoint",
       NodePeerStatus{NodePeerConnectionStatus{"[2001:db8::1]:7000", "sp-us", std::nullopt}},
       "Relayed", dash, "[2001:db8::1]:7000 via sp-us"},
      {"connection without path", NodePeerStatus{NodePeerConnectionStatus{}}, "Direct", dash, dash},
  };
  for (const auto& c : cases) {
    // Passing nullopt for the texts makes both text columns fall back to the dash, even in the
    // rows that hold a connection.
    NodePeerRow row = format_path_summary("n", 3, "k", std::nullopt, c.peer, {});
    EXPECT_EQ(row.label, "n") << c.name;
    EXPECT_EQ(row.number, 3) << c.name;
    EXPECT_EQ(row.key, "k") << c.name;
    EXPECT_EQ(row.first_text, dash) << c.name;
    EXPECT_EQ(row.second_text, dash) << c.name;
    EXPECT_EQ(row.state, c.state) << c.name;
    EXPECT_EQ(row.rtt, c.rtt) << c.name;
    EXPECT_EQ(row.path, c.path) << c.name;
  }
}

}  // namespace
}  // namespace tavrine_agent::agent::status
