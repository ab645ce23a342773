// Round timing, budget and coalescing, server-side observation, and the choice of advertised local
// candidates, against a scripted connection.
#include "tavrine-p2p/endpoint/nat_traversal_state.hpp"

#include <gtest/gtest.h>

#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_p2p::endpoint::nat_traversal_state {
namespace {

using namespace std::chrono_literals;

// The last octet alone tells test addresses apart, so equal arguments give equal addresses. Tests
// pass port 443 for relay candidates, which keeps them distinct from host addresses on the default
// port.
SocketAddr v4(std::uint8_t last, std::uint16_t port = 4433) {
  return SocketAddr{base::Ipv4Addr{{192, 0, 2, last}}, port, 0, 0};
}
// Gives 2001:db8::<last>. The octets not set here are zero through the value initialisation above,
// so `last` is again the only part that varies.
SocketAddr v6(std::uint8_t last, std::uint16_t port = 4433) {
  base::Ipv6Addr a{};
  a.octets[0] = 0x20;
  a.octets[1] = 0x01;
  a.octets[2] = 0x0d;
  a.octets[3] = 0xb8;
  a.octets[15] = last;
  return SocketAddr{a, port, 0, 0};
}

// A connection scripted through plain fields. Successful adds and removals change `mine`, so later
// reads see them, but a round never opens a path by itself: a test sets `direct` when the probes
// are meant to have succeeded.
struct FakeConnection : NatTraversalConnection {
  bool server = false;
  bool direct = false;
  std::size_t open_paths = 1;
  SettledRelayProxy proxy = NoSettledRelay{};
  std::vector<SocketAddr> mine, theirs, candidates;
  // While set, each initiation fails before it is recorded, so `rounds` holds successful rounds
  // only.
  std::optional<NatRoundError> round_error;
  // Counted from 1 over successful removals. A failed one is not recorded, so the count stays put:
  // with 2, the first removal works and each later one fails until the test changes this field.
  std::optional<std::size_t> fail_remove_at;  // the n-th removal fails
  std::vector<Instant> rounds;
  std::vector<SocketAddr> added, removed;
  // The interface passes no time to a round, so the fake reads the test's clock here. It must
  // point at a live clock before the first successful round, which dereferences it.
  Instant* now = nullptr;

  std::uint64_t stable_id() const override { return 7; }
  PubKey remote_pk() const override { return PubKey{}; }
  SocketAddr remote_addr = v4(200);
  SocketAddr remote() const override { return remote_addr; }
  std::optional<IpAddr> local_ip() const override { return std::nullopt; }
  bool is_server_side() const override { return server; }
  bool has_direct_path() const override { return direct; }
  std::size_t open_path_count() const override { return open_paths; }
  SettledRelayProxy settled_relay_proxy() const override { return proxy; }
  std::expected<std::pair<std::vector<SocketAddr>, std::vector<SocketAddr>>, NatAddressError>
  nat_traversal_addresses() const override {
    return std::pair{mine, theirs};
  }
  std::expected<std::vector<SocketAddr>, NatAddressError> nat_local_addresses() const override {
    return mine;
  }
  std::expected<std::vector<SocketAddr>, NatAddressError> nat_candidate_addresses() const override {
    return candidates;
  }
  std::expected<void, NatAddressError> add_nat_traversal_address(const SocketAddr& a) override {
    added.push_back(a);
    mine.push_back(a);
    return {};
  }
  std::expected<void, NatAddressError> remove_nat_traversal_address(const SocketAddr& a) override {
    if (fail_remove_at && removed.size() + 1 == *fail_remove_at)
      return std::unexpected(NatAddressError{NatAddressError::Kind::Other, "refused"});
    removed.push_back(a);
    std::erase(mine, a);
    return {};
  }
  std::expected<std::vector<SocketAddr>, NatRoundError> initiate_nat_traversal_round() override {
    if (round_error) return std::unexpected(*round_error);
    rounds.push_back(*now);
    return theirs;
  }
};

// A client connection with one address on each side and a clock the test moves by hand. `c.now`
// points into the fixture itself, so a copy would still read the original's clock; use it as a
// local in place.
struct Fixture {
  Instant t0 = Instant{} + 1000s;
  // Initialised from `t0`, which therefore has to stay declared before it.
  Instant now = t0;
  FakeConnection c;
  NatTraversalState s;
  Fixture() {
    c.now = &now;
    c.mine = {v4(1)};
    c.theirs = {v4(100)};
  }
  // The last direct path goes away.
  bool lose_direct_path() {
    // A loss shows only between two polls: the first sees a direct path, the second sees none at
    // the same instant. The first result is dropped and the caller gets that of the second.
    c.direct = true;
    s.on_direct_path_lost(c, now);
    c.direct = false;
    return s.on_direct_path_lost(c, now);
  }
  // Runs deferred rounds as their time comes, up to `until`.
  void run_deferred(Instant until) {
    // Each round may arm the next, so the deadline is read again on every pass. The bound of 1000
    // ends the loop if a deadline never moves past `until`.
    for (int i = 0; i < 1000 && s.deferred_round_at && *s.deferred_round_at <= until; ++i) {
      // The clock jumps to the exact deadline, so the recorded round times are the scheduled ones
      // and can be compared exactly.
      now = *s.deferred_round_at;
      s.on_deferred_round(c, now);
    }
    // The clock ends at `until` even when no round was due.
    now = until;
  }
};

// The spacing doubles from 1 s, but no wait is shorter than the ordinary gap of 8 s or longer than
// 60 s. Spacings of 1, 2, 4 and 8 s all wait 8 s, then come 16 and 32 s, and 64 s is cut to 60 s.
TEST(NatTraversalState, RoundsWithoutADirectPathBackOffTo60s) {
  Fixture f;
  ASSERT_TRUE(f.lose_direct_path());
  ASSERT_EQ(f.c.rounds.size(), 1u);
  f.run_deferred(f.t0 + 300s);
  std::vector<Duration> waits;
  // Rounds fall at 0, 8, 16, 24, 32, 48, 80, 140 and 200 s. The one at 260 s also runs before the
  // 300 s limit, and the bound of 8 leaves its wait out.
  for (std::size_t i = 1; i < f.c.rounds.size() && i <= 8; ++i)
    waits.push_back(f.c.rounds[i] - f.c.rounds[i - 1]);
  EXPECT_EQ(waits, (std::vector<Duration>{8s, 8s, 8s, 8s, 16s, 32s, 60s, 60s}));
}

// A round starts without a direct path, so it arms a follow-up 8 s on; once the round's probes
// found one, the follow-up is dropped, but a trigger that joined it still runs.
TEST(NatTraversalState, TheFollowUpRoundRunsOnlyWithoutADirectPath) {
  struct Case {
    const char* name;
    bool direct;   // the first round found a direct path
    bool trigger;  // a trigger within the gap joined the follow-up
    std::size_t rounds;
  };
  for (const Case& c :
       {Case{"no direct path", false, false, 2}, Case{"a direct path", true, false, 1},
        Case{"a direct path and a trigger", true, true, 2}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(f.lose_direct_path());
    // The initial spacing of 1 s would be due sooner, but the 8 s gap after a round wins.
    ASSERT_EQ(f.s.deferred_round_at, f.t0 + 8s);
    f.c.direct = c.direct;
    if (c.trigger) {
      f.now = f.t0 + 2s;
      // False because no round is attempted at 2 s. The lagged update still turns the follow-up
      // into a requested round, which then runs at 8 s despite the direct path.
      EXPECT_FALSE(f.s.on_update(f.c, f.now, true));
    }
    // One second past the deadline covers the round at 8 s but not the next follow-up, due at 16 s
    // when there is still no direct path.
    f.run_deferred(f.t0 + 9s);
    EXPECT_EQ(f.c.rounds.size(), c.rounds);
    EXPECT_EQ(f.c.rounds.back(), c.rounds == 1 ? f.t0 : f.t0 + 8s);
    if (c.direct) {
      EXPECT_FALSE(f.s.deferred_round_at);
      // With a direct path the back-off is at its initial value, so a later loss starts again from
      // short waits.
      EXPECT_EQ(f.s.spacing, 1s);
    }
  }
}

TEST(NatTraversalState, ANewClientConnectionRoundsOnAddressesThePeerAdvertisedBeforeTheWatch) {
  struct Case {
    const char* name;
    bool server;
    std::vector<SocketAddr> theirs;
    bool round;
  };
  for (const Case& c : {Case{"client holding the peer's addresses", false, {v4(100)}, true},
                        Case{"client without any yet", false, {}, false},
                        Case{"server side", true, {v4(100)}, false}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.c.server = c.server;
    f.c.theirs = c.theirs;
    EXPECT_EQ(f.s.on_watch_start(f.c, f.now), c.round);
    EXPECT_EQ(f.c.rounds.size(), c.round ? 1u : 0u);
  }
  // Once a round ran, the first look does not start another.
  Fixture f;
  // The update is not lagged, yet it starts a round: with no earlier round to compare with, the
  // peer's address counts as new.
  ASSERT_TRUE(f.s.on_update(f.c, f.now, false));
  EXPECT_FALSE(f.s.on_watch_start(f.c, f.now));
  EXPECT_EQ(f.c.rounds.size(), 1u);
}

TEST(NatTraversalState, TheBudgetHoldsTheSeventhQuickRoundUntilARefill) {
  tavrine_p2p_proto::testing::LogCapture log;
  Fixture f;
  // This equals `kEnoughPaths`.
  f.c.open_paths = 5;  // no follow-up rounds of their own
  for (int i = 0; i < 6; ++i) {
    f.c.theirs.push_back(v4(static_cast<std::uint8_t>(101 + i)));  // a new address each time
    EXPECT_TRUE(f.s.on_update(f.c, f.now, false)) << i;
    // Exactly `kChangedGap`, the least wait for a round on changed addresses, so only the budget
    // can stop the seventh. The six rounds run from 0 to 1.25 s, well before the first refill at 8
    // s.
    f.now += 250ms;
  }
  EXPECT_EQ(f.c.rounds.size(), 6u);
  EXPECT_EQ(f.s.budget_tokens, 0u);
  // Six tokens were spent but one line is logged, for the budget running out rather than for each
  // token.
  EXPECT_EQ(log.matching("Spent this connection's QUIC NAT traversal round budget").size(), 1u);
  f.c.theirs.push_back(v4(120));
  EXPECT_FALSE(f.s.on_update(f.c, f.now, false));
  EXPECT_EQ(f.c.rounds.size(), 6u);
  // Deferred to one refill after the token reference (the first round), not refused.
  ASSERT_TRUE(f.s.deferred_round_at);
  // The seventh trigger comes at 1.5 s. Counting the refill from there would give 9.5 s; counting
  // from the first round gives 8 s.
  EXPECT_EQ(*f.s.deferred_round_at, f.t0 + 8s);
  f.run_deferred(f.t0 + 8s);
  EXPECT_EQ(f.c.rounds.size(), 7u);
}

TEST(NatTraversalState, TriggersWithinTheGapCoalesce) {
  Fixture f;
  f.c.open_paths = 5;
  ASSERT_TRUE(f.s.on_update(f.c, f.now, true));  // the first round
  // Unchanged addresses: lagged updates wait for the 8 s gap and merge into one deferred round.
  f.now = f.t0 + 2s;
  // Both lagged updates aim at the last round plus 8 s, not at their own time plus 8 s, so the
  // second leaves the deadline where it was.
  EXPECT_FALSE(f.s.on_update(f.c, f.now, true));
  f.now = f.t0 + 5s;
  EXPECT_FALSE(f.s.on_update(f.c, f.now, true));
  EXPECT_EQ(f.s.deferred_round_at, f.t0 + 8s);
  // Unlagged and nothing new: nothing at all.
  EXPECT_FALSE(f.s.on_update(f.c, f.now, false));
  EXPECT_EQ(f.s.deferred_round_at, f.t0 + 8s);
  // A new address only needs 250 ms since the last round.
  f.c.theirs.push_back(v4(101));
  EXPECT_TRUE(f.s.on_update(f.c, f.now, false));
  EXPECT_EQ(f.c.rounds.size(), 2u);
  // The round that just ran also served the waiting triggers, so the deferred one is dropped
  // instead of running at 8 s.
  EXPECT_FALSE(f.s.deferred_round_at);
  EXPECT_EQ(f.s.spacing, 1s);
}

TEST(NatTraversalState, TheServerSideOnlyNoticesThePeersRounds) {
  Fixture f;
  f.c.server = true;
  EXPECT_FALSE(f.s.on_update(f.c, f.now, true));
  // Planted by hand to show that a server side starts no round even when one is due.
  f.s.deferred_round_at = f.now;
  EXPECT_FALSE(f.s.on_deferred_round(f.c, f.now));
  EXPECT_FALSE(f.s.on_offer_without_direct_path(f.c, f.now, {v4(100)}, false));
  f.c.candidates = {v4(100), v4(101)};
  // True although no direct path was ever present: on the server side this poll looks for new
  // candidates of the peer instead.
  EXPECT_TRUE(f.s.on_direct_path_lost(f.c, f.now));
  EXPECT_EQ(f.s.remote_round_seen_at, f.now);
  // The same candidates a second later are not a new round, so the time of the first sighting
  // stays.
  EXPECT_FALSE(f.s.on_direct_path_lost(f.c, f.now + 1s));
  EXPECT_EQ(f.s.remote_round_seen_at, f.now);
  EXPECT_TRUE(f.c.rounds.empty());
}

TEST(NatTraversalState, AnOfferStartsARoundOnlyThroughAnAdvertisedAddress) {
  Fixture f;
  // The two refusals come before the accepted offer. After a round, the 8 s gap alone could make
  // them return false and hide what they check.
  EXPECT_FALSE(f.s.on_offer_without_direct_path(f.c, f.now, {v4(50)}, false));
  EXPECT_FALSE(f.s.on_offer_without_direct_path(f.c, f.now, {v4(100)}, true));
  EXPECT_TRUE(f.c.rounds.empty());
  // ::ffff:192.0.2.100 is the peer's 192.0.2.100.
  EXPECT_TRUE(f.s.on_offer_without_direct_path(f.c, f.now, {base::v4_mapped(v4(100))}, false));
  EXPECT_EQ(f.c.rounds.size(), 1u);
}

TEST(NatTraversalState, AFailedRoundChangesNothing) {
  tavrine_p2p_proto::testing::LogCapture log;
  Fixture f;
  // Both kinds run on one fixture, so the second pass also relies on the first failure having left
  // no trace.
  for (auto kind : {NatRoundError::Kind::Closed, NatRoundError::Kind::NotEnoughAddresses}) {
    f.c.round_error = NatRoundError{kind, {}};
    // A failed attempt still counts as acting, so the result is true.
    EXPECT_TRUE(f.lose_direct_path());
    EXPECT_EQ(f.s.budget_tokens, kRoundBurst);
    EXPECT_FALSE(f.s.last_round);
    EXPECT_FALSE(f.s.deferred_round_at);
  }
  // Silent for a closed connection, a warning otherwise.
  auto warned = log.matching("Failed to initiate QUIC NAT traversal round");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("not enough nat traversal addresses available"), std::string::npos);
}

// ---- local candidate sync ------------------------------------------------------------------------

std::vector<SocketAddr> sorted(std::vector<SocketAddr> v) {
  // `local_addrs` must be sorted and free of duplicates. This only sorts, so callers pass distinct
  // addresses.
  std::sort(v.begin(), v.end());
  return v;
}

TEST(NatTraversalCandidateSync, AdvertisesAtMostFiveKeepingEachFamily) {
  Fixture f;
  f.c.mine.clear();
  f.s.local_addrs = sorted({v4(1), v4(2), v4(3), v4(4), v4(5), v4(6), v6(1)});
  f.s.sync_local_candidates(f.c);
  EXPECT_EQ(f.s.applied_candidates,
            (std::set<SocketAddr>{v4(1), v4(2), v4(3), v4(4), v6(1)}));
}

TEST(NatTraversalCandidateSync, RelayCandidatesFollowTheSuperPeersAndTheSettledPath) {
  const SocketAddr relay_a = v4(50, 443), relay_b = v4(60, 443), host = v4(1);
  struct Case {
    std::optional<std::set<std::string>> super_peers;
    SettledRelayProxy proxy;
    std::set<SocketAddr> want;
  };
  // Without a super peer set and without a settled relay, both relays are allowed. A set keeps
  // only its members' addresses, a settled proxy only its own, and a settled relay without proxy
  // text leaves just the host.
  const Case cases[] = {
      {std::nullopt, NoSettledRelay{}, {host, relay_a, relay_b}},
      {std::set<std::string>{"https://a.test/"}, NoSettledRelay{}, {host, relay_a}},
      {std::nullopt, std::string("https://b.test/"), {host, relay_b}},
      {std::nullopt, SettledNoProxy{}, {host}},
  };
  for (const auto& k : cases) {
    Fixture f;
    f.c.mine.clear();
    f.c.proxy = k.proxy;
    f.s.relay_super_peers = k.super_peers;
    f.s.relay_targets = {{"https://a.test/", {relay_a}}, {"https://b.test/", {relay_b}}};
    f.s.local_addrs = sorted({host, relay_a, relay_b});
    f.s.sync_local_candidates(f.c);
    EXPECT_EQ(f.s.applied_candidates, k.want);
  }
}

TEST(NatTraversalCandidateSync, AnIpv6OnlyPeerGetsTheIpv6RelayAddress) {
  const SocketAddr r4 = v4(50, 443), r6 = v6(50, 443);
  for (bool v6_local : {true, false}) {
    Fixture f;
    f.c.mine.clear();
    f.c.theirs = {v6(100)};
    f.s.relay_targets = {{"https://a.test/", {r4, r6}}};
    // The relay target lists both families each time, but an address is advertised only if it is
    // also a local candidate. Without `r6` among them, the IPv4 relay address is used instead.
    f.s.local_addrs = v6_local ? sorted({v4(1), v6(1), r4, r6}) : sorted({v4(1), v6(1), r4});
    f.s.sync_local_candidates(f.c);
    EXPECT_EQ(f.s.peer_family, 1);
    EXPECT_EQ(f.s.applied_candidates.contains(r6), v6_local);
    EXPECT_EQ(f.s.applied_candidates.contains(r4), !v6_local);
  }
}

// The sync remembers what it chose its set from: whichever input changes afterwards, the next
// sync advertises the set that input now asks for.
TEST(NatTraversalCandidateSync, EachChangedInputIsFollowedByTheNextSync) {
  const SocketAddr relay_a = v4(50, 443), relay_b = v4(60, 443), host = v4(1);
  struct Case {
    const char* name;
    // A plain function pointer takes only lambdas without captures, which is why the cases build
    // their addresses anew instead of using `relay_a` and `relay_b`.
    void (*change)(NatTraversalState&, FakeConnection&);
    std::set<SocketAddr> want;
  };
  const Case cases[] = {
      {"local candidates",
       [](NatTraversalState& s, FakeConnection&) {
         s.local_addrs = {v4(1), v4(2)};
       },
       {v4(1), v4(2)}},
      {"relay targets",
       [](NatTraversalState& s, FakeConnection&) {
         s.relay_targets = {{"https://a.test/", {v4(60, 443)}}, {"https://b.test/", {v4(50, 443)}}};
       },
       {v4(1), v4(60, 443)}},
      {"super peers",
       [](NatTraversalState& s, FakeConnection&) {
         // The set allows only b.test while the settled relay is a.test. No relay meets both
         // conditions, so the host alone remains.
         s.relay_super_peers = std::set<std::string>{"https://b.test/"};
       },
       {v4(1)}},
      {"settled relay",
       [](NatTraversalState&, FakeConnection& c) { c.proxy = std::string("https://b.test/"); },
       {v4(1), v4(60, 443)}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture f;
    f.c.mine.clear();
    f.c.proxy = std::string("https://a.test/");
    f.s.relay_targets = {{"https://a.test/", {relay_a}}, {"https://b.test/", {relay_b}}};
    f.s.local_addrs = sorted({host, relay_a, relay_b});
    f.s.sync_local_candidates(f.c);
    // The repeat runs with unchanged inputs, so the change below must be noticed after a sync that
    // had nothing new to choose from.
    f.s.sync_local_candidates(f.c);
    ASSERT_EQ(f.s.applied_candidates, (std::set<SocketAddr>{host, relay_a}));
    k.change(f.s, f.c);
    f.s.sync_local_candidates(f.c);
    EXPECT_EQ(f.s.applied_candidates, k.want);
  }
}

TEST(NatTraversalCandidateSync, ResyncRunsOnlyForANewSetAndStopsAtAFailure) {
  tavrine_p2p_proto::testing::LogCapture log;
  Fixture f;
  f.c.mine.clear();
  f.s.local_addrs = {v4(1), v4(2), v4(3)};
  f.s.resync_connection(f.c, {"https://a.test/"});
  // The equal set returns before any sync, so the log shows one start.
  f.s.resync_connection(f.c, {"https://a.test/"});
  EXPECT_EQ(log.matching("Applying local NAT traversal candidate sync").size(), 1u);
  EXPECT_EQ(f.c.added.size(), 3u);
  // Nothing changed: the sync logs but calls nothing.
  f.s.sync_local_candidates(f.c);
  EXPECT_EQ(f.c.added.size(), 3u);
  EXPECT_EQ(log.matching("Finished local NAT traversal candidate sync").size(), 2u);
  // The second of three removals fails: the first stays removed, nothing is added.
  f.c.fail_remove_at = 2;
  f.s.local_addrs = {v4(9)};
  f.s.sync_local_candidates(f.c);
  EXPECT_EQ(f.c.removed, (std::vector<SocketAddr>{v4(1)}));
  // The applied set still matches what the connection advertises, so a later sync can work out the
  // remaining changes from it.
  EXPECT_EQ(f.s.applied_candidates, (std::set<SocketAddr>{v4(2), v4(3)}));
  EXPECT_EQ(f.c.added.size(), 3u);
  EXPECT_EQ(log.matching("Failed to remove local NAT traversal candidate").size(), 1u);
  // Still the two from the earlier syncs: a sync that stops at a failure logs no finish.
  EXPECT_EQ(log.matching("Finished local NAT traversal candidate sync").size(), 2u);
}

}  // namespace
}  // namespace tavrine_p2p::endpoint::nat_traversal_state
