#include "tavrine-p2p/endpoint/peer_connections.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/testing/alloc_count.hpp"
#include "tavrine-p2p/endpoint/peer.hpp"

namespace tavrine_p2p::endpoint::peer_connections {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const Instant kT0 = Instant{} + std::chrono::hours(1);

// A connection whose path state is a few fields; records what the table asked of it.
class FakeLink final : public PeerLink {
 public:
  FakeLink(std::uint64_t id, bool server_side) : id_(id), server_side_(server_side) {}
  std::uint64_t stable_id() const override { return id_; }
  bool is_server_side() const override { return server_side_; }
  bool has_direct_path() const override { return direct; }
  bool all_paths_rx_stale(Duration limit, Instant) const override {
    return rx_stale && limit == seconds(30);
  }
  void set_candidate_addresses(std::span<const SocketAddr> a, Instant) override {
    candidates.assign(a.begin(), a.end());
  }
  void refresh_candidate_addresses(std::span<const SocketAddr> a, Instant) override {
    candidates.assign(a.begin(), a.end());
    ++refreshes;
  }
  void select_path(Instant now) override { selections.push_back(now); }
  std::vector<std::uint32_t> redundant_relayed_paths(Instant) override { return redundant; }
  void retire_quic_paths(std::span<const std::uint32_t> ids) override {
    retired.emplace_back(ids.begin(), ids.end());
  }
  quorel::Connection& quic() override { std::abort(); }

  bool direct = false;
  bool rx_stale = false;
  std::vector<SocketAddr> candidates;
  int refreshes = 0;
  std::vector<Instant> selections;
  std::vector<std::uint32_t> redundant;
  std::vector<std::vector<std::uint32_t>> retired;

 private:
  std::uint64_t id_;
  bool server_side_;
};

SocketAddr addr(std::uint8_t d) {
  return SocketAddr{base::Ipv4Addr{{203, 0, 113, d}}, 4000};
}

std::shared_ptr<FakeLink> record(PeerConnections& t, std::uint64_t id, std::uint8_t kind,
                                 Instant now, bool server_side = false) {
  auto link = std::make_shared<FakeLink>(id, server_side);
  t.insert_connection(PeerConnectionRecord{addr(1), link}, kind, now);
  return link;
}

TEST(PeerConnections, InsertNumbersAndHandsOverCandidates) {
  PeerConnections t;
  t.candidate_lists.set_a = {addr(2), addr(1)};
  t.candidate_lists.set_b = {addr(1), addr(3)};
  auto a = record(t, 10, 0, kT0);
  EXPECT_EQ(t.first_connection_at, kT0);
  EXPECT_EQ(a->candidates, (std::vector<SocketAddr>{addr(1), addr(2), addr(3)}));
  record(t, 11, 2, kT0 + seconds(1), true);
  EXPECT_EQ(t.first_connection_at, kT0);
  EXPECT_EQ(t.connections.at(11).seq, 1u);
  EXPECT_EQ(t.connections.at(11).last_path_refresh, kT0 + seconds(1));
  // The same id again replaces the entry; the numbering still advances.
  auto again = record(t, 10, 1, kT0 + seconds(2));
  EXPECT_EQ(t.connections.size(), 2u);
  EXPECT_EQ(t.connections.at(10).seq, 2u);
  EXPECT_EQ(t.connections.at(10).kind, 1);
  EXPECT_EQ(t.connection(10)->link, again);
  EXPECT_EQ(t.connection(99), std::nullopt);
  EXPECT_EQ(t.next_seq, 3u);
}

TEST(PeerConnections, MarkAllClosingOnlyOnce) {
  PeerConnections t;
  t.candidate_lists.set_a = {addr(1)};
  record(t, 1, 0, kT0);
  record(t, 2, 0, kT0);
  t.connections.at(2).retire_reason = RetireReason::LostRace;
  auto marked = t.mark_all_closing(RetireReason::UnknownPeer);
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(marked[0].stable_id(), 1u);
  EXPECT_EQ(t.connections.at(1).retire_reason, RetireReason::UnknownPeer);
  EXPECT_EQ(t.connections.at(2).retire_reason, RetireReason::LostRace);
  EXPECT_TRUE(t.candidate_lists.set_a.empty());
  // Nothing newly marked: the establishment record stays.
  t.candidate_lists.set_a = {addr(1)};
  EXPECT_TRUE(t.mark_all_closing(RetireReason::PathsStale).empty());
  EXPECT_EQ(t.candidate_lists.set_a.size(), 1u);
}

TEST(PeerConnections, KeepsTheLastFourClosedRecords) {
  PeerConnections t;
  for (std::uint64_t i = 1; i <= 6; ++i) t.push_closed_record({i, "closed", std::nullopt});
  ASSERT_EQ(t.closed_records.size(), 4u);
  EXPECT_EQ(t.closed_records.front().stable_id, 3u);
  EXPECT_EQ(t.closed_records.back().stable_id, 6u);
}

// Every known peer holds these records, and most never see a connection close: their history
// of closed connections takes storage only once there is one.
TEST(PeerConnections, ARecordWithNoClosedConnectionTakesNoStorage) {
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"watched connections", [] { PeerConnections t; }},
      {"endpoint's peer record", [] { endpoint::PeerConnections p; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = base::testing::thread_allocations();
    c.make();
    EXPECT_EQ(base::testing::thread_allocations() - before, 0u);
  }
}

TEST(PeerConnections, RefreshReachesClosingEntries) {
  PeerConnections t;
  auto a = record(t, 1, 0, kT0);
  auto b = record(t, 2, 0, kT0);
  t.connections.at(2).retire_reason = RetireReason::LostRace;
  t.candidate_lists.set_b = {addr(9)};
  t.refresh_peer_addresses(kT0 + seconds(1));
  EXPECT_EQ(a->refreshes, 1);
  EXPECT_EQ(b->refreshes, 1);
  EXPECT_EQ(b->candidates, std::vector<SocketAddr>{addr(9)});
}

TEST(PeerConnections, RefreshAndRetryDeadlines) {
  PeerConnections t;
  EXPECT_EQ(path_refresh_due(t), std::nullopt);
  auto a = record(t, 1, 0, kT0 + seconds(3));
  record(t, 2, 0, kT0 + seconds(1));
  EXPECT_EQ(path_refresh_due(t), kT0 + seconds(6));
  t.connections.at(2).retire_reason = RetireReason::LostRace;
  EXPECT_EQ(path_refresh_due(t), kT0 + seconds(8));
  t.connections.at(1).retire_reason = RetireReason::LostRace;
  EXPECT_EQ(path_refresh_due(t), std::nullopt);

  const Instant refreshed = kT0 + seconds(3);
  EXPECT_EQ(path_selection_retry_due(t, 1, refreshed, true), refreshed + milliseconds(50));
  EXPECT_EQ(path_selection_retry_due(t, 1, refreshed + milliseconds(49), true),
            refreshed + milliseconds(50));
  EXPECT_EQ(path_selection_retry_due(t, 1, refreshed + milliseconds(50), true), std::nullopt);
  EXPECT_EQ(path_selection_retry_due(t, 1, refreshed, false), std::nullopt);
  EXPECT_EQ(path_selection_retry_due(t, 7, refreshed, true), std::nullopt);
  t.selected = 2;  // a selection exists: no hold-back even without a direct path
  EXPECT_EQ(path_selection_retry_due(t, 1, refreshed, true), std::nullopt);
  t.selected.reset();
  a->direct = true;
  EXPECT_EQ(path_selection_retry_due(t, 1, refreshed, true), std::nullopt);
}

TEST(PeerConnections, SummariesForConvergence) {
  PeerConnections t;
  auto a = record(t, 1, 0, kT0);
  auto b = record(t, 2, 2, kT0, true);
  a->direct = true;
  b->rx_stale = true;
  t.connections.at(2).retire_reason = RetireReason::PathsStale;
  auto s = converge_close_candidates(t, kT0);
  ASSERT_EQ(s.size(), 2u);
  std::sort(s.begin(), s.end(), [](auto& x, auto& y) { return x.id < y.id; });
  EXPECT_TRUE(s[0].has_direct && !s[0].server_side && !s[0].closing && !s[0].rx_stale);
  EXPECT_TRUE(!s[1].has_direct && s[1].server_side && s[1].closing && s[1].rx_stale);
  EXPECT_EQ(s[1].kind, 2);
  EXPECT_EQ(s[1].seq, 1u);
}

TEST(ReevaluationGate, SettleAndPeriodicRuns) {
  ReevaluationGate g;
  using A = ReevaluationGate::Answer;
  EXPECT_EQ(g.check(false, kT0), A::Skip);
  EXPECT_EQ(g.check(true, kT0), A::Periodic);
  EXPECT_EQ(g.check(true, kT0 + milliseconds(4900)), A::Skip);
  EXPECT_EQ(g.check(true, kT0 + seconds(5)), A::Periodic);
  // Two settle instants due at once go together.
  g.settle = {kT0 + seconds(6), kT0 + seconds(7), kT0 + seconds(20)};
  EXPECT_EQ(g.check(true, kT0 + seconds(8)), A::Settle);
  EXPECT_EQ(g.settle, std::vector<Instant>{kT0 + seconds(20)});
  EXPECT_EQ(g.last_run, kT0 + seconds(8));
  // A reading before the last run is no time at all.
  EXPECT_EQ(g.check(true, kT0 + seconds(7)), A::Skip);
}

// After a path event at T: settle runs at T + 250 ms, 1 s and 4 s, then periodic runs at least
// 5 whole seconds apart. The driver is woken every 50 ms of virtual time.
TEST(ReevaluatePathSelection, TimelineAfterAPathEvent) {
  PeerConnections t;
  reevaluate_path_selection(t, kT0);  // empty: nothing, not even the gate's first run
  EXPECT_EQ(t.reevaluation_gate.last_run, std::nullopt);
  auto client = record(t, 1, 0, kT0);
  auto server = record(t, 2, 2, kT0, true);
  client->redundant = {3, 4};
  server->redundant = {5};
  reevaluate_path_selection(t, kT0);  // the first run is periodic
  const Instant event = kT0 + seconds(2);
  schedule_settle_reevaluations(event, t.reevaluation_gate.settle);
  std::vector<int> runs_ms;
  for (int ms = 2000; ms <= 20000; ms += 50) {
    const Instant now = kT0 + milliseconds(ms);
    const std::size_t before = client->selections.size();
    reevaluate_path_selection(t, now);
    if (client->selections.size() != before) runs_ms.push_back(ms - 2000);
  }
  EXPECT_EQ(runs_ms, (std::vector<int>{250, 1000, 4000, 9000, 14000}));
  EXPECT_EQ(server->selections.size(), client->selections.size());
  // Only the client side hands its redundant relayed paths to retirement.
  EXPECT_EQ(client->retired.back(), (std::vector<std::uint32_t>{3, 4}));
  EXPECT_TRUE(server->retired.back().empty());
}

TEST(PeerConnections, WaiterListsKeepOneWakerPerTask) {
  PeerConnections t;
  record(t, 1, 0, kT0);
  runtime::Waker w;  // an empty waker stands for one task
  runtime::Context cx(w);
  EXPECT_TRUE(t.poll_receive_wait(cx, 1));
  EXPECT_TRUE(t.poll_receive_wait(cx, 1));
  EXPECT_EQ(t.receive_waiters.size(), 1u);
  EXPECT_FALSE(t.poll_receive_wait(cx, 2));
  t.connections.at(1).retire_reason = RetireReason::LostRace;
  EXPECT_FALSE(t.poll_receive_wait(cx, 1));
  EXPECT_EQ(PeerConnections::take_waiters(t.receive_waiters).size(), 1u);
  EXPECT_TRUE(t.receive_waiters.empty());
}

}  // namespace
}  // namespace tavrine_p2p::endpoint::peer_connections

namespace tavrine_p2p::endpoint {
namespace {

// Peers met at any phase re-evaluate on one shared grid, close to the interval, and a
// re-evaluation that runs a little after its grid instant does not drift to the next one.
TEST(PeriodicReevaluation, FallsOnOneGridCloseToTheInterval) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  const Instant grid0{std::chrono::hours(2)};
  for (const auto offset : {milliseconds(0), milliseconds(50), milliseconds(120), milliseconds(249),
                            milliseconds(251), milliseconds(499)}) {
    SCOPED_TRACE(offset.count());
    const Instant last = grid0 + offset;
    const Instant due = periodic_reevaluation_at(last);
    EXPECT_EQ(due.time_since_epoch() % milliseconds(500), Instant::duration::zero());
    EXPECT_GE(due - last, milliseconds(4950));
    EXPECT_LT(due - last, milliseconds(5450));
    // Run as woken, a little late: the next one comes a whole interval on.
    const Instant ran = due + microseconds(300);
    EXPECT_EQ(periodic_reevaluation_at(ran), due + std::chrono::seconds(5));
  }
  // Met 40 ms apart, re-evaluated together.
  EXPECT_EQ(periodic_reevaluation_at(grid0 + milliseconds(60)),
            periodic_reevaluation_at(grid0 + milliseconds(100)));
}

}  // namespace
}  // namespace tavrine_p2p::endpoint
