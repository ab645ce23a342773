/*
 * Exercises the choice of a pool's active member from a table of cases, then the whole pool pass
 * on a hand-built agent. The table gives choose_active_member a starting state and a candidate
 * list at one fixed instant, and checks the returned member and the state left behind. The second
 * test parses a small network configuration, seeds a pool and an exit node, and checks where
 * reconcile_pools leaves that exit node. Neither test runs a driver or waits for real time.
 */
#include "tavrine-agent/agent/gateway_pool.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tavrine-agent/agent/agent_testing.hpp"

namespace tavrine_agent::agent::gateway_pool {
namespace {

using namespace std::chrono_literals;
using network::PubKey;
namespace ip = tavrine_controller_api::ip;

PubKey member(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(b);
  return PubKey(bytes);
}
const PubKey kA = member(0xa1), kB = member(0xb2), kC = member(0xc3);

// The braces fill GatewayPoolCandidate in field order: rtt_ms, member, available, direct. The last
// two are both bool, so swapping those fields in the struct would still compile and quietly change
// the cases.
GatewayPoolCandidate up(const PubKey& k, bool direct, std::optional<std::uint64_t> rtt) {
  return {rtt, k, true, direct};
}
GatewayPoolCandidate down(const PubKey& k) {
  return {std::nullopt, k, false, false};
}

TEST(ChooseActiveMember, PicksAndKeepsAMemberByTheRules) {
  const runtime::Instant t0{std::chrono::seconds(100)};
  struct Case {
    const char* what;
    // Written as challenger first, then active member, so {GatewayPoolChallenger{kB, t0}, kA}
    // means that kB is challenging kA. Empty braces are a pool without a choice yet.
    GatewayPoolState state;
    std::vector<GatewayPoolCandidate> candidates;
    bool hold = false;
    std::optional<PubKey> active;
    std::optional<GatewayPoolChallenger> challenger;
  };
  // Both limits are pinned from two sides: 29 ms against 20 ms is a lead of 9 and raises no
  // challenger, while 30 against 20 is a lead of 10 and does. A challenger seen since t0 - 9s
  // still waits, and one since t0 - 10s takes over. With 60, 40 and 10 ms, kB has waited 20 s and
  // still beats kA, yet kC is now the best, so the wait starts again for kC at t0.
  const Case cases[] = {
      {"no candidates clears the pool",
       {GatewayPoolChallenger{kB, t0}, kA},
       {},
       false,
       std::nullopt,
       std::nullopt},
      {"a lone member is taken even when unavailable", {}, {down(kA)}, false, kA, std::nullopt},
      {"a new pool takes the available member first",
       {},
       {down(kA), up(kB, false, 90)},
       false,
       kB,
       std::nullopt},
      {"then the direct one", {}, {up(kA, false, 5), up(kB, true, 50)}, false, kB, std::nullopt},
      {"then the faster one", {}, {up(kA, true, 50), up(kB, true, 20)}, false, kB, std::nullopt},
      {"equal keys keep member order",
       {},
       {up(kA, true, 20), up(kB, true, 20)},
       false,
       kA,
       std::nullopt},
      {"a vanished active member is replaced",
       {std::nullopt, kC},
       {up(kA, true, 40), up(kB, true, 20)},
       false,
       kB,
       std::nullopt},
      {"an unavailable active member gives way at once",
       {GatewayPoolChallenger{kB, t0}, kA},
       {down(kA), up(kB, false, 90), up(kC, true, 30)},
       false,
       kC,
       std::nullopt},
      {"and stays when no member is up",
       {std::nullopt, kA},
       {down(kA), down(kB)},
       false,
       kA,
       std::nullopt},
      {"less than 10 ms faster does not challenge",
       {std::nullopt, kA},
       {up(kA, true, 29), up(kB, true, 20)},
       false,
       kA,
       std::nullopt},
      {"10 ms faster becomes the challenger",
       {std::nullopt, kA},
       {up(kA, true, 30), up(kB, true, 20)},
       false,
       kA,
       GatewayPoolChallenger{kB, t0}},
      {"a direct member challenges a relayed one",
       {std::nullopt, kA},
       {up(kA, false, 5), up(kB, true, 80)},
       false,
       kA,
       GatewayPoolChallenger{kB, t0}},
      {"a challenger keeps its start",
       {GatewayPoolChallenger{kB, t0 - 9s}, kA},
       {up(kA, true, 30), up(kB, true, 20)},
       false,
       kA,
       GatewayPoolChallenger{kB, t0 - 9s}},
      {"after 10 s the challenger takes over",
       {GatewayPoolChallenger{kB, t0 - 10s}, kA},
       {up(kA, true, 30), up(kB, true, 20)},
       false,
       kB,
       std::nullopt},
      {"another challenger starts afresh",
       {GatewayPoolChallenger{kB, t0 - 20s}, kA},
       {up(kA, true, 60), up(kB, true, 40), up(kC, true, 10)},
       false,
       kA,
       GatewayPoolChallenger{kC, t0}},
      {"a challenger that stops beating is dropped",
       {GatewayPoolChallenger{kB, t0 - 5s}, kA},
       {up(kA, true, 30), up(kB, true, 25)},
       false,
       kA,
       std::nullopt},
      {"the exit node's pool holds its member",
       {GatewayPoolChallenger{kB, t0 - 20s}, kA},
       {up(kA, false, 90), up(kB, true, 5)},
       true,
       kA,
       std::nullopt},
      {"unless that member is down",
       {std::nullopt, kA},
       {down(kA), up(kB, true, 5)},
       true,
       kB,
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The state is edited in place, so each const case works on a copy.
    GatewayPoolState state = c.state;
    auto chosen = choose_active_member(state, c.candidates, c.hold, t0);
    EXPECT_EQ(chosen, c.active) << c.what;
    EXPECT_EQ(state.active, c.active) << c.what;
    // Equality covers since as well as the member, so a challenger whose start was reset to t0 by
    // mistake fails here.
    EXPECT_EQ(state.challenger, c.challenger) << c.what;
  }
}

// A selected exit node moves to the pool member that carries its network's default route, and
// stays where this node may not use the route.
TEST(ReconcilePools, TheExitNodeFollowsTheDefaultRoutesMember) {
  const PubKey me = testing::test_config().identity.pk;
  const auto route = [](const std::vector<PubKey>& gateways) {
    std::vector<std::string> hex;
    for (const auto& g : gateways) hex.push_back(g.to_string());
    return testing::route_toml(hex);
  };
  const std::string grant =
      "[[policy]]\nsource_groups = [\"ALL\"]\ndestination_groups = [\"internet\"]\n";
  struct Case {
    const char* what;
    std::string extra;
    std::optional<PubKey> pool_active;
    PubKey followed;
  };
  const Case cases[] = {
      {"to the pool's active member", route({kA, kB}) + grant, kB, kB},
      {"to the route's only gateway", route({kB}) + grant, std::nullopt, kB},
      {"not where no rule grants the route", route({kA, kB}), kB, kA},
  };
  const auto u = testing::url("file:///exit.toml");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = "network = \"10.7.0.0/24\"\n";
    for (auto [k, n] : {std::pair{me, 1}, {kA, 2}, {kB, 3}})
      text += fmt::format("[[node]]\npk = \"{}\"\nip = \"10.7.0.{}\"\nhostname = \"h{}\"\n",
                          k.to_string(), n, n);
    auto cfg = network::network_config_from_toml(text + c.extra);
    ASSERT_TRUE(cfg) << cfg.error().to_string();
    AgentInner inner(testing::test_config());
    NetworkState st;
    st.retrieval_result = std::make_shared<const network::NetworkConfig>(std::move(*cfg));
    inner.insert_network(network::Network(u, std::nullopt), std::move(st));
    if (c.pool_active)
      inner.gateway_pools[pool_key(u, network::Ipv4Net{{}, 0})].active = *c.pool_active;
    // Each case starts on kA, so a result of kB proves a move, and kA in the last case proves that
    // none was made.
    inner.exit_node =
        ExitNodeSelection{"h2", kA, *ip::parse_ipv4("10.7.0.2"), std::string(u.href())};
    reconcile_pools(inner, runtime::Instant{std::chrono::seconds(100)});
    ASSERT_TRUE(inner.exit_node);
    EXPECT_EQ(inner.exit_node->public_key, c.followed);
    EXPECT_EQ(inner.exit_node->ip.to_string(), c.followed == kA ? "10.7.0.2" : "10.7.0.3");
  }
}

}  // namespace
}  // namespace tavrine_agent::agent::gateway_pool
