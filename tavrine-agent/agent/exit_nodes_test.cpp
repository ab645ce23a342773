/*
 * Runs exit node resolution and listing against an in-memory agent state built from small TOML
 * definitions. Each network has the same three nodes, this one and two possible exits, and the
 * tests vary the default route, the policy, the disabled flag and the active gateway. The helpers
 * at the top write the definition and insert it with its configuration entry and its retrieved
 * state, which the candidate code reads together. No driver takes part, so selecting and clearing
 * are not exercised.
 */
#include "tavrine-agent/agent/exit_nodes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>

#include "tavrine-agent/agent/agent_testing.hpp"
#include "tavrine-agent/network/network_config.hpp"

namespace tavrine_agent::agent::exit_nodes {
namespace {

using testing::test_config;
using testing::url;

const std::string kMe(64, 'a'), kExit1(64, 'b'), kExit2(64, 'c');

// Dereferences the parse result without a check, so it is meant only for well-formed keys such as
// the constants above.
network::PubKey key(const std::string& hex) {
  return *network::PubKey::from_str(hex);
}

// A definition with this node and two others; `route` and `policy` are appended as given.
std::string definition(std::string_view route, std::string_view policy,
                       std::string_view net = "10.7.0") {
  std::string text = fmt::format("network = \"{}.0/24\"\n", net);
  for (auto [pk, host, n] : {std::tuple{kMe, "me", 1}, {kExit1, "exit1", 2}, {kExit2, "exit2", 3}})
    text +=
        fmt::format("[[node]]\npk = \"{}\"\nip = \"{}.{}\"\nhostname = \"{}\"\n", pk, net, n, host);
  text += route;
  text += policy;
  return text;
}
// Grants all sources access to the internet group. Leaving it out of a definition keeps the exit
// nodes in place but makes them not permitted, which is how the policy messages are provoked.
const std::string kGrant =
    "[[policy]]\nsource_groups = [\"ALL\"]\ndestination_groups = [\"internet\"]\n"
    "[[policy.rule]]\nprotocol = \"tcp\"\n";

struct Net {
  std::string name;
  std::string text;
  bool disabled = false;
};

std::unique_ptr<AgentInner> inner_with(const std::vector<Net>& nets) {
  auto inner = std::make_unique<AgentInner>(test_config());
  for (std::size_t i = 0; i < nets.size(); ++i) {
    auto cfg = network::network_config_from_toml(nets[i].text);
    // A non-fatal check, because the fatal ASSERT macros can only be used in functions that return
    // void.
    EXPECT_TRUE(cfg) << cfg.error().to_string();
    network::Network persisted(url(fmt::format("https://c.example/{}.toml", i)), std::nullopt);
    // Name and disabled flag go into the configuration entry, while the definition goes into the
    // network state. The candidate code looks in both places under the same URL.
    persisted.name = nets[i].name;
    persisted.disabled = nets[i].disabled;
    NetworkState st;
    st.retrieval_result = std::make_shared<const network::NetworkConfig>(std::move(*cfg));
    inner->insert_network(std::move(persisted), std::move(st));
  }
  return inner;
}

// What a typed overlay address or host name resolves to, or the message that says why nothing.
TEST(ResolveExitNode, FindsThePermittedGatewayOrSaysWhyNot) {
  // The usual route lists both exits, exit1 first, so exit1 is offered unless the map prefers
  // exit2.
  const std::string pool = testing::route_toml({kExit1, kExit2});
  const std::string no_ip =
      "No exit node with overlay IP {} is available to you. Run 'tavrine "
      "exit-node' to list the ones you may use.";
  struct Case {
    const char* what;
    std::vector<Net> nets;
    std::string typed;
    ExitNodeMap map;
    // A value containing a space is read as the expected error message; otherwise it is a host
    // name, optionally followed by @ and the overlay address. Host names must therefore stay free
    // of spaces.
    std::string expected;  // the chosen node's host name, or the message
  };
  const Case cases[] = {
      {"by overlay address", {{"lab", definition(pool, kGrant)}}, "10.7.0.2", {}, "exit1"},
      {"by host name, either case", {{"lab", definition(pool, kGrant)}}, " EXIT1 ", {}, "exit1"},
      {"by full name with a final dot",
       {{"lab", definition(pool, kGrant)}},
       "exit1.tavrine.internal.",
       {},
       "exit1"},
      {"the pool's active member is the one offered",
       {{"lab", definition(pool, kGrant)}},
       "10.7.0.3",
       {{"https://c.example/0.toml", key(kExit2)}},
       "exit2"},
      {"so another member's address is not",
       {{"lab", definition(pool, kGrant)}},
       "10.7.0.3",
       {},
       fmt::format(fmt::runtime(no_ip), "10.7.0.3")},
      {"an active member outside the route is passed over",
       {{"lab", definition(testing::route_toml({kExit1}), kGrant)}},
       "10.7.0.2",
       {{"https://c.example/0.toml", key(kExit2)}},
       "exit1"},
      {"no policy grants the default route",
       {{"lab", definition(pool, "")}},
       "10.7.0.2",
       {},
       "Your policies do not grant access to exit node 'exit1.tavrine.internal' (10.7.0.2) in "
       "network 'lab'."},
      {"this node is one of the route's gateways",
       {{"lab", definition(testing::route_toml({kMe}), kGrant)}},
       "me",
       {},
       "Your policies do not grant access to exit node 'me.tavrine.internal' (10.7.0.1) in "
       "network 'lab'."},
      {"a disabled network offers none",
       {{"lab", definition(pool, kGrant), true}},
       "10.7.0.2",
       {},
       fmt::format(fmt::runtime(no_ip), "10.7.0.2")},
      {"a network without a default route offers none",
       {{"lab", definition("", kGrant)}},
       "10.7.0.2",
       {},
       fmt::format(fmt::runtime(no_ip), "10.7.0.2")},
      {"an address with a leading zero is taken as a name",
       {{"lab", definition(pool, kGrant)}},
       "10.7.0.02",
       {},
       "No exit node named '10.7.0.02' is available to you. Run 'tavrine exit-node' to list the "
       "ones you may use."},
      {"nothing typed",
       {{"lab", definition(pool, kGrant)}},
       " . ",
       {},
       "Nothing given to select. Run 'tavrine exit-node' and pick an exit node by its Overlay IP "
       "or Hostname."},
      {"one address in two networks",
       {{"lab", definition(pool, kGrant)}, {"office", definition(pool, kGrant)}},
       "10.7.0.2",
       {},
       "Overlay IP 10.7.0.2 is offered as an exit node by more than one of your networks (lab, "
       "office); at most one default route can be installed."},
      {"the same name in two networks: the first permitted",
       {{"lab", definition(pool, "")}, {"office", definition(pool, kGrant, "10.8.0")}},
       "exit1",
       {},
       "exit1@10.8.0.2"},
  };
  for (const auto& c : cases) {
    // Adds the description of the row to any failure, since all rows share the assertions below.
    SCOPED_TRACE(c.what);
    auto inner = inner_with(c.nets);
    auto r = resolve_exit_node(*inner, key(kMe), std::nullopt, c.typed, c.map);
    if (c.expected.find(' ') != std::string::npos) {
      // The streamed host name is evaluated only if the assertion fails, that is, when there is a
      // value to read.
      ASSERT_FALSE(r) << r->hostname;
      EXPECT_EQ(r.error(), c.expected);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->permitted);
    auto at = c.expected.find('@');
    EXPECT_EQ(r->hostname, c.expected.substr(0, at));
    EXPECT_EQ(r->fqdn, r->hostname + ".tavrine.internal");
    if (at != std::string::npos) {
      EXPECT_EQ(r->overlay_ip.to_string(), c.expected.substr(at + 1));
    }
  }
}

// The listing holds permitted candidates only, and marks the selection.
TEST(ListExitNodes, ShowsThePermittedAndMarksTheSelection) {
  // Only the first network has a policy. The second has a default route through exit2 as well, but
  // that candidate is not permitted, so a single row remains.
  auto inner = inner_with({{"lab", definition(testing::route_toml({kExit1}), kGrant)},
                           {"office", definition(testing::route_toml({kExit2}), "", "10.8.0")}});
  auto rows = list_exit_nodes(*inner, key(kMe), std::nullopt);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].candidate.hostname, "exit1");
  EXPECT_EQ(network_label(rows[0].candidate), "lab");
  EXPECT_FALSE(rows[0].selected);
  // The selection repeats the key and network of the listed row, the two values compared when
  // marking it.
  inner->exit_node = ExitNodeSelection{"exit1.tavrine.internal", key(kExit1),
                                       rows[0].candidate.overlay_ip, rows[0].candidate.network};
  // The rows are a snapshot, so the list must be built again to show the new selection.
  rows = list_exit_nodes(*inner, key(kMe), std::nullopt);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].selected);
}

}  // namespace
}  // namespace tavrine_agent::agent::exit_nodes
