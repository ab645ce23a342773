#include "tavrine-p2p/endpoint/convergence_choice.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace tavrine_p2p::endpoint::convergence_choice {
namespace {

// An outgoing dial (kind 0 host, 1 relay) or an accepted connection.
ConnectionSummary dial(std::uint64_t id, std::uint64_t seq, std::uint8_t kind, bool direct) {
  return ConnectionSummary{id, seq, kind, false, false, direct, false};
}
ConnectionSummary accepted(std::uint64_t id, std::uint64_t seq, bool direct) {
  return ConnectionSummary{id, seq, kAcceptedConnectionKind, false, true, direct, false};
}
ConnectionSummary closing(ConnectionSummary s) {
  s.closing = true;
  return s;
}

struct Case {
  std::string name;
  std::vector<ConnectionSummary> summaries;
  bool local_greater;
  std::optional<std::uint64_t> previous;
  std::uint64_t keeper;
  std::vector<std::uint64_t> close_list;
};

TEST(ChooseConvergedConnection, Table) {
  const std::vector<Case> cases = {
      {"one accepted connection", {accepted(1, 0, false)}, true, std::nullopt, 1, {}},
      {"host dial beats relay dial, smaller key",
       {dial(1, 0, 1, true), dial(2, 1, 0, true)}, false, std::nullopt, 2, {1}},
      {"host dial beats relay dial, greater key",
       {dial(1, 0, 1, true), dial(2, 1, 0, true)}, true, std::nullopt, 2, {1}},
      {"older host dial stays", {dial(5, 1, 0, true), dial(4, 0, 0, true)}, false, std::nullopt,
       4, {5}},
      {"greater key, incoming direct: every dial closes",
       {dial(1, 0, 0, true), accepted(2, 1, true)}, true, std::nullopt, 2, {1}},
      {"greater key, incoming without direct, dial with direct, nothing selected",
       {accepted(1, 0, false), dial(2, 1, 0, true)}, true, std::nullopt, 2, {}},
      {"same, accepted selected before: direct path beats stickiness",
       {accepted(1, 0, false), dial(2, 1, 0, true)}, true, 1, 2, {}},
      {"same, dial selected before: stickiness dropped for the preferred side",
       {accepted(1, 0, false), dial(2, 1, 0, true)}, true, 2, 2, {}},
      {"greater key, incoming without direct, relay dial closes",
       {accepted(1, 0, false), dial(2, 1, 1, true)}, true, std::nullopt, 1, {2}},
      {"smaller key: accepted stays, extra dials close, dial wins on side",
       {accepted(1, 0, true), dial(2, 1, 0, true), dial(3, 2, 0, true)}, false, std::nullopt, 2,
       {3}},
      {"previous on the wrong side loses to an open preferred-side connection",
       {dial(1, 0, 0, true), accepted(2, 1, true)}, false, 2, 1, {}},
      {"sticky previous beats an older one on the same side",
       {accepted(1, 0, true), accepted(2, 1, true)}, true, 2, 2, {}},
      {"sticky previous beats older ones while the dial closes",
       {dial(1, 0, 0, true), accepted(2, 1, true), accepted(3, 2, true)}, true, 3, 3, {1}},
      {"previous without direct loses to one with direct",
       {accepted(1, 0, false), accepted(2, 1, true)}, true, 1, 2, {}},
      {"closing connections are neither kept nor listed",
       {closing(dial(1, 0, 0, true)), dial(2, 1, 0, false)}, false, std::nullopt, 2, {}},
      {"all closing: the first minimum is still returned",
       {closing(dial(1, 1, 0, true)), closing(accepted(2, 0, true))}, false, std::nullopt, 1, {}},
  };
  for (const auto& c : cases) {
    ConvergenceChoice r = choose_converged_connection(c.summaries, c.local_greater, c.previous);
    EXPECT_TRUE(r.found) << c.name;
    EXPECT_EQ(r.keeper, c.keeper) << c.name;
    EXPECT_EQ(r.close_list, c.close_list) << c.name;
  }
  ConvergenceChoice none = choose_converged_connection({}, true, 3);
  EXPECT_FALSE(none.found);
  EXPECT_TRUE(none.close_list.empty());
}

// Two nodes, `a` with the greater key, converge on a random set of connections between them:
// every round both run the rule on their own view (their own recording order, dial kinds and
// previous selection), and each connection either end closes goes at both ends. Once nothing
// closes any more both must keep the same connection, and no end may ever close a connection
// it accepted.
TEST(ChooseConvergedConnection, BothEndsAgreeOnRandomSets) {
  std::mt19937_64 rng(20261217);
  struct Conn {
    bool a_dialled;
    std::uint8_t dial_kind;
    bool direct;
    std::uint64_t seq_a, seq_b;
  };
  for (int trial = 0; trial < 10000; ++trial) {
    const std::size_t n = 1 + rng() % 6;
    std::vector<Conn> conns(n);
    std::vector<std::uint64_t> order_a(n), order_b(n);
    for (std::size_t i = 0; i < n; ++i) order_a[i] = order_b[i] = i;
    std::shuffle(order_a.begin(), order_a.end(), rng);
    std::shuffle(order_b.begin(), order_b.end(), rng);
    for (std::size_t i = 0; i < n; ++i) {
      conns[i] = Conn{rng() % 2 == 0, static_cast<std::uint8_t>(rng() % 2), rng() % 3 != 0,
                      order_a[i], order_b[i]};
    }
    std::vector<bool> open(n, true);
    std::optional<std::uint64_t> prev_a, prev_b;
    // Each end names connections by its own stable ids.
    auto id_at = [](bool at_a, std::size_t i) { return (at_a ? 1000 : 2000) + i; };
    auto view = [&](bool at_a) {
      std::vector<ConnectionSummary> out;
      for (std::size_t i = 0; i < n; ++i) {
        if (!open[i]) continue;
        const Conn& c = conns[i];
        const bool mine = c.a_dialled == at_a;
        out.push_back(ConnectionSummary{id_at(at_a, i), at_a ? c.seq_a : c.seq_b,
                                        mine ? c.dial_kind : kAcceptedConnectionKind, false,
                                        !mine, c.direct, false});
      }
      return out;
    };
    bool settled = false;
    std::uint64_t keeper_a = 0, keeper_b = 0;
    for (int round = 0; round < 8 && !settled; ++round) {
      auto sa = view(true), sb = view(false);
      ConvergenceChoice ca = choose_converged_connection(sa, true, prev_a);
      ConvergenceChoice cb = choose_converged_connection(sb, false, prev_b);
      ASSERT_TRUE(ca.found && cb.found);
      settled = ca.close_list.empty() && cb.close_list.empty();
      for (auto [at_a, list] : {std::pair{true, &ca.close_list}, std::pair{false, &cb.close_list}}) {
        for (std::uint64_t id : *list) {
          const std::size_t i = id - (at_a ? 1000 : 2000);
          ASSERT_EQ(conns[i].a_dialled, at_a) << "trial " << trial << " closed an accepted one";
          open[i] = false;
        }
      }
      keeper_a = ca.keeper - 1000;
      keeper_b = cb.keeper - 2000;
      prev_a = ca.keeper;
      prev_b = cb.keeper;
    }
    ASSERT_TRUE(settled) << "trial " << trial;
    ASSERT_EQ(keeper_a, keeper_b) << "trial " << trial;
    ASSERT_TRUE(open[keeper_a]) << "trial " << trial;
  }
}

}  // namespace
}  // namespace tavrine_p2p::endpoint::convergence_choice
