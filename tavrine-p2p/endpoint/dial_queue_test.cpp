#include "tavrine-p2p/endpoint/dial_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace tavrine_p2p::endpoint::dial_queue {
namespace {

using namespace dial_pacing;

using std::chrono::milliseconds;
using std::chrono::seconds;
using tavrine_p2p_proto::signal_offer_book::ReceivedOffer;
using tavrine_p2p_proto::signal_offer_book::SignalOfferBook;

const Instant kT0 = Instant{} + std::chrono::hours(1);

PubKey key(std::uint8_t first) {
  std::array<std::uint8_t, 32> b{};
  b[0] = first;
  return PubKey(b);
}
SocketAddr v4(std::uint8_t c, std::uint8_t d, std::uint16_t port = 4000) {
  return SocketAddr{base::Ipv4Addr{{198, 51, c, d}}, port};
}
AttemptCandidate host(SocketAddr a) {
  return AttemptCandidate{a, std::nullopt, CandidateKind::Host};
}
AttemptCandidate relay(SocketAddr a, std::optional<SocketAddr> via = std::nullopt) {
  return AttemptCandidate{a, via, CandidateKind::Relay};
}

const SocketAddr kSuperPeerAddr = v4(200, 1, 443);
const std::vector<SuperPeerEntry> kSuperPeers = {{"https://s1.test/", {kSuperPeerAddr}}};

// The endpoint state's parts that dialling reads, for one test.
struct Dialling {
  PubKey own = key(0x80);
  DialsUnderWay under_way;
  DialPacing pacing;
  PeerConnectivityRecords peers;
  SignalOfferBook offers;
  std::vector<SuperPeerEntry> super_peers = kSuperPeers;
  DialQueue queue{Duration{}};  // the per-route rules alone; the spacing has a test of its own

  DialAdmissionInputs in() const {
    return DialAdmissionInputs{under_way, pacing, peers, offers, own, super_peers};
  }
  bool admit(const PubKey& peer, const AttemptCandidate& c, Instant now) const {
    return admit_candidate_dial(in(), peer, c, now);
  }
  std::optional<DispatchedDial> take(Instant now) {
    return queue.take_next(under_way, pacing, peers, offers, own, super_peers, now);
  }
  // A handed-out dial on (peer, candidate) at `at`, as take_next records it.
  void handed_out(const PubKey& peer, const AttemptCandidate& c, Instant at) {
    under_way.attempts.insert({c.address, peer});
    pacing.record(peer, dial_route(c, super_peers), at);
  }
  void offer_at(const PubKey& peer, Instant changed_at) {
    offers.insert_received(peer, ReceivedOffer::make(1, {}, changed_at));
  }
};

TEST(DialRoute, Routes) {
  EXPECT_EQ(dial_route(host(v4(1, 1)), kSuperPeers), DialRoute(DirectRoute{}));
  // Via address first, compared by canonical IP with any port; no match gives the relay IP.
  SocketAddr mapped_sp = base::v4_mapped(kSuperPeerAddr);
  mapped_sp.port = 1;
  EXPECT_EQ(dial_route(relay(v4(9, 9), mapped_sp), kSuperPeers),
            DialRoute(SuperPeerRoute{"https://s1.test/"}));
  EXPECT_EQ(dial_route(relay(kSuperPeerAddr), kSuperPeers),
            DialRoute(SuperPeerRoute{"https://s1.test/"}));
  EXPECT_EQ(dial_route(relay(base::v4_mapped(v4(9, 9))), kSuperPeers),
            DialRoute(RelayIpRoute{v4(9, 9).ip}));
}

TEST(AdmitCandidateDial, PacingPerRoute) {
  Dialling d;
  d.own = key(0x01);  // smaller: never waits for offers
  const PubKey p = key(0x10);
  d.handed_out(p, host(v4(1, 1)), kT0);
  EXPECT_FALSE(d.admit(p, host(v4(1, 2)), kT0 + milliseconds(249)));
  EXPECT_TRUE(d.admit(p, host(v4(1, 2)), kT0 + milliseconds(250)));
  // Another route of the same peer, and the same route of another peer, are free at once.
  EXPECT_TRUE(d.admit(p, relay(v4(1, 3), kSuperPeerAddr), kT0));
  EXPECT_TRUE(d.admit(key(0x11), host(v4(1, 2)), kT0));
  // An address under way is refused even on a free route.
  EXPECT_FALSE(d.admit(p, relay(v4(1, 1), kSuperPeerAddr), kT0 + seconds(10)));
  d.under_way.attempts.clear();
  d.under_way.connects.insert({v4(1, 1), p});
  EXPECT_FALSE(d.admit(p, host(v4(1, 1)), kT0 + seconds(10)));
}

TEST(AdmitCandidateDial, ConnectedPeers) {
  Dialling d;
  d.own = key(0x01);
  const PubKey p = key(0x10);
  d.peers.connected.insert(p);
  // Connected without a report time counts as recent.
  EXPECT_TRUE(d.admit(p, host(v4(1, 1)), kT0));
  d.peers.connected_since[p] = kT0;
  EXPECT_TRUE(d.admit(p, host(v4(1, 1)), kT0 + milliseconds(1900)));
  EXPECT_FALSE(d.admit(p, host(v4(1, 1)), kT0 + milliseconds(2000)));
  // Within the window a relay route is dialled once, however long ago; the direct route is
  // only paced.
  d.handed_out(p, relay(v4(1, 5), kSuperPeerAddr), kT0 - seconds(30));
  d.handed_out(p, host(v4(1, 6)), kT0);
  EXPECT_FALSE(d.admit(p, relay(v4(1, 7), kSuperPeerAddr), kT0 + seconds(1)));
  EXPECT_FALSE(d.admit(p, host(v4(1, 7)), kT0 + milliseconds(249)));
  EXPECT_TRUE(d.admit(p, host(v4(1, 7)), kT0 + milliseconds(250)));
  // A direct path ends dialling whatever the pacing says.
  d.peers.direct.insert(p);
  EXPECT_FALSE(d.admit(key(0x10), host(v4(1, 8)), kT0 + milliseconds(500)));
}

TEST(AdmitCandidateDial, GreaterKeyWaitsForTheOfferExchange) {
  Dialling d;
  const PubKey smaller = key(0x10), greater = key(0x90);
  d.offer_at(smaller, kT0);
  d.offer_at(greater, kT0);
  EXPECT_FALSE(d.admit(smaller, host(v4(1, 1)), kT0 + seconds(3)));
  EXPECT_TRUE(d.admit(smaller, host(v4(1, 1)), kT0 + seconds(5)));
  EXPECT_TRUE(d.admit(greater, host(v4(1, 1)), kT0 + seconds(3)));
  d.offers.mark_settled(smaller);
  EXPECT_TRUE(d.admit(smaller, host(v4(1, 1)), kT0 + seconds(1)));
  EXPECT_TRUE(d.admit(key(0x20), host(v4(1, 1)), kT0));  // no record: due
}

TEST(DialsUnderWay, CapacityCountsBothSets) {
  DialsUnderWay u;
  const PubKey p = key(1);
  for (std::uint8_t i = 0; i < 4; ++i) u.attempts.insert({v4(1, i), p});
  for (std::uint8_t i = 0; i < 3; ++i) u.connects.insert({v4(2, i), p});
  u.connects.insert({v4(3, 0), key(2)});
  EXPECT_TRUE(u.has_capacity(p));
  u.connects.insert({v4(2, 9), p});
  EXPECT_FALSE(u.has_capacity(p));
  EXPECT_TRUE(u.has_capacity(key(2)));
}

TEST(DialPacing, ForgetPeerLeavesOthers) {
  DialPacing pacing;
  pacing.record(key(1), DirectRoute{}, kT0);
  pacing.record(key(1), SuperPeerRoute{"x"}, kT0);
  pacing.record(key(2), DirectRoute{}, kT0);
  pacing.forget_peer(key(1));
  EXPECT_EQ(pacing.size(), 1u);
  EXPECT_EQ(pacing.next_allowed(key(2), DirectRoute{}), kT0 + milliseconds(250));
  pacing.forget(key(2), DirectRoute{});
  EXPECT_EQ(pacing.next_allowed(key(2), DirectRoute{}), std::nullopt);
}

OutgoingAttempts attempts(const PubKey& peer, std::vector<AttemptCandidate> cs) {
  return OutgoingAttempts{std::move(cs), {}, peer};
}

TEST(DialQueue, BoundOf1024Peers) {
  DialQueue q;
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(q.push(attempts(key(1), {host(v4(1, 1))})));
  EXPECT_FALSE(q.push(attempts(key(2), {host(v4(1, 1))})));
  EXPECT_EQ(q.size(), 1024u);
  EXPECT_FALSE(q.contains(key(2)));
}

TEST(DialQueue, TakeNextSkipsPacedEntryAndKeepsPlaces) {
  Dialling d;
  d.own = key(0x01);
  const PubKey a = key(0x10), b = key(0x20);
  d.handed_out(a, host(v4(9, 9)), kT0);
  d.under_way.attempts.clear();
  d.queue.push(attempts(a, {host(v4(1, 1))}));
  d.queue.push(attempts(b, {host(v4(2, 1)), host(v4(2, 2)), host(v4(2, 3))}));
  auto first = d.take(kT0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->peer, b);
  EXPECT_EQ(first->candidate.address, v4(2, 1));
  ASSERT_EQ(d.queue.size(), 2u);
  EXPECT_EQ(d.queue.entries()[0].peer, a);  // the paced entry stays at the front
  EXPECT_EQ(d.queue.entries()[1].candidates,
            (std::vector<AttemptCandidate>{host(v4(2, 2)), host(v4(2, 3))}));
  EXPECT_FALSE(d.take(kT0 + milliseconds(100)));
  EXPECT_EQ(d.queue.next_pacing_wake(d.in(), kT0 + milliseconds(100)), kT0 + milliseconds(250));
  auto second = d.take(kT0 + milliseconds(250));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->peer, a);  // front first once it is admissible
  EXPECT_EQ(d.queue.size(), 1u);
  // Every next allowed instant in the past: no wake, rather than now.
  EXPECT_EQ(d.queue.next_pacing_wake(d.in(), kT0 + seconds(10)), std::nullopt);
}

// A queued entry whose peer admits no dial any more, by a direct path or a connection older
// than the dial window, arms no wake at its pacing time: the driver would find nothing to take.
TEST(DialQueue, APeerThatAdmitsNoDialArmsNoPacingWake) {
  struct Case {
    const char* name;
    bool connected;
    std::optional<Duration> connected_for;
    bool direct;
    bool wakes;
  };
  for (const Case& c : {Case{"not connected", false, std::nullopt, false, true},
                        Case{"connected within the window", true, milliseconds(500), false, true},
                        Case{"connected past the window", true, seconds(3), false, false},
                        Case{"direct path", true, milliseconds(500), true, false}}) {
    Dialling d;
    d.own = key(0x01);
    const PubKey p = key(0x10);
    const Instant now = kT0 + milliseconds(100);
    if (c.connected) d.peers.connected.insert(p);
    if (c.connected_for) d.peers.connected_since[p] = now - *c.connected_for;
    if (c.direct) d.peers.direct.insert(p);
    d.handed_out(p, host(v4(9, 9)), kT0);
    d.under_way.attempts.clear();
    d.queue.push(attempts(p, {host(v4(1, 1))}));
    EXPECT_FALSE(d.take(now)) << c.name;
    const auto wake = d.queue.next_pacing_wake(d.in(), now);
    EXPECT_EQ(wake, c.wakes ? std::optional<Instant>(kT0 + kDialSpacing) : std::nullopt) << c.name;
  }
}

// An idle node queues a dial for every peer that dialled it; the scans must not visit those
// entries over and over, and must answer as a queue without them would.
TEST(DialQueue, EntriesOfConnectedPeersThatAdmitNoDialAreSetAsideUntilTheConnectionChanges) {
  struct Case {
    const char* name;
    std::size_t dormant;
    bool direct;  // else connected past the dial window
  };
  const Case cases[] = {{"none", 0, true},
                        {"one direct", 1, true},
                        {"one past window", 1, false},
                        {"64 direct", 64, true},
                        {"64 past window", 64, false}};
  auto dormant_key = [](std::size_t i) {
    std::array<std::uint8_t, 32> b{};
    b[0] = 0x20;
    b[1] = static_cast<std::uint8_t>(i);
    return PubKey(b);
  };
  const PubKey live = key(0x30);
  // The live peer is not connected; its second candidate is paced, its offer due later.
  auto add_live = [&](Dialling& d) {
    d.handed_out(live, host(v4(9, 1)), kT0);
    d.offer_at(live, kT0 - seconds(1));
    ASSERT_TRUE(d.queue.push({{host(v4(9, 2))}, {}, live}));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dialling reference, d;
    reference.own = d.own = key(0x01);
    add_live(reference);
    for (std::size_t i = 0; i < c.dormant; ++i) {
      const PubKey p = dormant_key(i);
      d.peers.connected.insert(p);
      if (c.direct)
        d.peers.direct.insert(p);
      else
        d.peers.connected_since[p] = kT0 - seconds(3);
      ASSERT_TRUE(d.queue.push({{host(v4(8, static_cast<std::uint8_t>(i)))}, {}, p}));
    }
    add_live(d);

    for (Dialling* x : {&reference, &d}) EXPECT_FALSE(x->take(kT0));
    // Only the live entry is left to visit, and every answer is the reference queue's.
    ASSERT_EQ(d.queue.entries().size(), 1u);
    EXPECT_EQ(d.queue.entries()[0].peer, live);
    EXPECT_EQ(d.queue.size(), c.dormant + 1);
    EXPECT_EQ(d.queue.next_pacing_wake(d.in(), kT0),
              reference.queue.next_pacing_wake(reference.in(), kT0));
    EXPECT_EQ(d.queue.next_offer_deadline(d.in(), kT0),
              reference.queue.next_offer_deadline(reference.in(), kT0));
    const auto version = d.queue.version();
    EXPECT_FALSE(d.take(kT0 + milliseconds(100)));
    EXPECT_EQ(d.queue.version(), version);
    if (c.dormant == 0) continue;

    // Set aside, yet still queued: the lost connection makes the old candidates dialable, in
    // the entry's own place ahead of the live peer.
    const PubKey first = dormant_key(0);
    EXPECT_TRUE(d.queue.contains(first));
    d.peers.connected.erase(first);
    d.peers.direct.erase(first);
    d.peers.connected_since.erase(first);
    d.queue.wake_peer(first);
    ASSERT_EQ(d.queue.entries().size(), 2u);
    EXPECT_EQ(d.queue.entries()[0].peer, first);
    auto dial = d.take(kT0 + milliseconds(300));
    ASSERT_TRUE(dial);
    EXPECT_EQ(dial->peer, first);
    EXPECT_EQ(d.queue.size(), c.dormant);

    // Removing a peer reaches its set-aside entry too.
    if (c.dormant > 1) {
      d.queue.remove_peer(dormant_key(1));
      EXPECT_FALSE(d.queue.contains(dormant_key(1)));
      EXPECT_EQ(d.queue.size(), c.dormant - 1);
    }
  }
}

TEST(DialQueue, PeerWithEightUnderWayIsSkipped) {
  Dialling d;
  d.own = key(0x01);
  const PubKey a = key(0x10), b = key(0x20);
  for (std::uint8_t i = 0; i < 8; ++i) d.under_way.connects.insert({v4(5, i), a});
  d.queue.push(attempts(a, {host(v4(1, 1))}));
  d.queue.push(attempts(b, {host(v4(2, 1))}));
  EXPECT_FALSE(DialQueue::has_admissible(d.queue.entries()[0], d.in(), kT0));
  EXPECT_TRUE(DialQueue::has_admissible(d.queue.entries()[1], d.in(), kT0));
  auto dial = d.take(kT0);
  ASSERT_TRUE(dial);
  EXPECT_EQ(dial->peer, b);
  EXPECT_FALSE(d.take(kT0 + seconds(1)));
}

TEST(DialQueue, ReclassifiesAgainstTheSuperPeerSet) {
  DialQueue q;
  const SocketAddr s1 = v4(200, 1), s2 = v4(200, 2);
  q.push(OutgoingAttempts{
      {host(v4(1, 1)), host(s2), relay(v4(1, 2), s1), host(s1), host(s2)}, {}, key(1)});
  q.reclassify_relay_candidates({s1, s2});
  const auto& e = q.entries()[0];
  EXPECT_EQ(e.super_peer_addresses, (std::vector<SocketAddr>{s1, s2}));
  EXPECT_EQ(e.candidates, (std::vector<AttemptCandidate>{relay(s2), relay(v4(1, 2), s1), relay(s1),
                                                         relay(s2), host(v4(1, 1))}));
  // An empty set turns every candidate without a via address back into a host; the one with a
  // via address keeps its kind.
  q.reclassify_relay_candidates({});
  EXPECT_TRUE(q.entries()[0].super_peer_addresses.empty());
  EXPECT_EQ(q.entries()[0].candidates,
            (std::vector<AttemptCandidate>{relay(v4(1, 2), s1), host(s2), host(s1), host(s2),
                                           host(v4(1, 1))}));
}

TEST(DialQueue, NextOfferDeadline) {
  Dialling d;
  const PubKey a = key(0x10), b = key(0x20), c = key(0x30);
  d.offer_at(a, kT0);                // due at 5 s
  d.offer_at(b, kT0 - seconds(2));   // due at 3 s, but connected
  d.offer_at(c, kT0 - seconds(10));  // already due
  d.peers.connected.insert(b);
  for (const PubKey& p : {a, b, c}) d.queue.push(attempts(p, {host(v4(1, 1))}));
  EXPECT_EQ(d.queue.next_offer_deadline(d.in(), kT0), kT0 + seconds(5));
}

TEST(RecordRelayRoute, RebuildsRoutes) {
  const PubKey p = key(1);
  std::map<DialPair, DialRoute> old_routes, routes;
  SocketAddr mapped{
      base::Ipv6Addr{{0xfd, 0x54, 0x56, 0x52, 0x4e, 0x01, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7}}, 9};
  old_routes[{mapped, p}] = SuperPeerRoute{"https://old.test/"};
  const std::set<SocketAddr> sp_addrs = {kSuperPeerAddr};
  record_relay_route(mapped, p, old_routes, sp_addrs, kSuperPeers, routes);
  record_relay_route(kSuperPeerAddr, p, old_routes, sp_addrs, kSuperPeers, routes);
  record_relay_route(v4(1, 1), p, old_routes, sp_addrs, kSuperPeers, routes);
  EXPECT_EQ(routes.size(), 2u);
  EXPECT_EQ((routes[{mapped, p}]), DialRoute(SuperPeerRoute{"https://old.test/"}));
  EXPECT_EQ((routes[{kSuperPeerAddr, p}]), DialRoute(SuperPeerRoute{"https://s1.test/"}));
}

// Dials to different peers go the queue's spacing apart; the spacing arms a wake only for an entry
// that nothing else holds back.
TEST(DialQueue, DialsToAnyPeersAreSpacedApart) {
  Dialling d;
  d.queue = DialQueue();
  d.own = key(0x01);
  const PubKey a = key(0x10), b = key(0x20), z = key(0x00);
  d.offer_at(z, kT0);  // the greater key here: it dials z once z's offer is due, at 5 s
  d.pacing.record(z, DirectRoute{}, kT0 - seconds(1));  // a dial long over: z is not paced
  ASSERT_TRUE(d.queue.push(attempts(z, {host(v4(3, 1))})));
  ASSERT_TRUE(d.queue.push(attempts(a, {host(v4(1, 1)), host(v4(1, 2))})));
  ASSERT_TRUE(d.queue.push(attempts(b, {host(v4(2, 1))})));

  auto first = d.take(kT0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->peer, a);
  EXPECT_FALSE(d.take(kT0 + milliseconds(49)));
  EXPECT_EQ(d.queue.next_pacing_wake(d.in(), kT0), kT0 + milliseconds(50));
  auto second = d.take(kT0 + milliseconds(50));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->peer, b);
  // a's second candidate is paced on its route until 250 ms, later than the spacing.
  EXPECT_EQ(d.queue.next_pacing_wake(d.in(), kT0 + milliseconds(50)), kT0 + milliseconds(250));
  auto third = d.take(kT0 + milliseconds(250));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->candidate.address, v4(1, 2));
  // Only z is left, waiting for its offer: the spacing wakes nobody for it.
  EXPECT_EQ(d.queue.next_pacing_wake(d.in(), kT0 + milliseconds(250)), std::nullopt);
  auto last = d.take(kT0 + seconds(5));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->peer, z);
}

// Three peers with six candidates each, driven like the endpoint driver does: every wake-up
// takes dials until none is admissible, then sleeps until the next pacing or offer instant.
// Peer A has six host candidates; B three relays through one super peer and three hosts; C's
// offer is 3 s old (this node has the greater key) and three connects to it are already under
// way, so it gets five dials until those connects end at 4 s.
TEST(DialQueue, GoldenDispatchTimeline) {
  Dialling d;
  const PubKey a = key(0x10), b = key(0x20), c = key(0x30);
  auto hosts = [](std::uint8_t net, int from, int n) {
    std::vector<AttemptCandidate> v;
    for (int i = from; i < from + n; ++i) v.push_back(host(v4(net, static_cast<std::uint8_t>(i))));
    return v;
  };
  std::vector<AttemptCandidate> b_cands;
  for (std::uint8_t i = 1; i <= 3; ++i) b_cands.push_back(relay(v4(150, i), kSuperPeerAddr));
  for (auto& h : hosts(2, 1, 3)) b_cands.push_back(h);
  ASSERT_TRUE(d.queue.push(attempts(a, hosts(1, 1, 6))));
  ASSERT_TRUE(d.queue.push(attempts(b, b_cands)));
  ASSERT_TRUE(d.queue.push(attempts(c, hosts(3, 1, 6))));
  d.offer_at(c, kT0 - seconds(3));
  for (std::uint8_t i = 0; i < 3; ++i) d.under_way.connects.insert({v4(4, i), c});

  using Event = std::tuple<int, std::string, std::string>;  // ms, peer, candidate
  auto name = [&](const PubKey& p) { return p == a ? "A" : p == b ? "B" : "C"; };
  std::vector<Event> timeline;
  const Instant connects_end = kT0 + seconds(4);
  std::optional<Instant> wake = kT0;
  for (int guard = 0; wake && guard < 100; ++guard) {
    const Instant now = *wake;
    if (now >= connects_end) d.under_way.connects.clear();
    while (auto dial = d.take(now)) {
      timeline.emplace_back(
          static_cast<int>(std::chrono::duration_cast<milliseconds>(now - kT0).count()),
          name(dial->peer), base::to_string(dial->candidate.address));
    }
    auto pacing = d.queue.next_pacing_wake(d.in(), now);
    auto offer = d.queue.next_offer_deadline(d.in(), now);
    wake = pacing && offer ? std::min(*pacing, *offer) : pacing ? pacing : offer;
    if (!wake && now < connects_end && !d.queue.entries().empty()) wake = connects_end;
  }

  const std::vector<Event> golden = {
      {0, "A", "198.51.1.1:4000"},     {0, "B", "198.51.150.1:4000"},
      {0, "B", "198.51.2.1:4000"},     {250, "A", "198.51.1.2:4000"},
      {250, "B", "198.51.150.2:4000"}, {250, "B", "198.51.2.2:4000"},
      {500, "A", "198.51.1.3:4000"},   {500, "B", "198.51.150.3:4000"},
      {500, "B", "198.51.2.3:4000"},   {750, "A", "198.51.1.4:4000"},
      {1000, "A", "198.51.1.5:4000"},  {1250, "A", "198.51.1.6:4000"},
      {2000, "C", "198.51.3.1:4000"},  {2250, "C", "198.51.3.2:4000"},
      {2500, "C", "198.51.3.3:4000"},  {2750, "C", "198.51.3.4:4000"},
      {3000, "C", "198.51.3.5:4000"},  {4000, "C", "198.51.3.6:4000"},
  };
  EXPECT_EQ(timeline, golden);
  EXPECT_TRUE(d.queue.entries().empty());
  EXPECT_EQ(d.under_way.attempts.size(), 18u);
  ASSERT_EQ(d.under_way.routes.size(), 3u);
  for (const auto& [pair, route] : d.under_way.routes) {
    EXPECT_EQ(pair.second, b);
    EXPECT_EQ(route, DialRoute(SuperPeerRoute{"https://s1.test/"}));
  }
}

}  // namespace
}  // namespace tavrine_p2p::endpoint::dial_queue
