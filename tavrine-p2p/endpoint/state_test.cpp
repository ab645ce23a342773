// The endpoint state's view of where this node can be reached and which peer addresses it
// dials: the local candidates it offers, the filter on received offers, the relay-target owners
// it hands the transport, and the super peers an offer goes through. Virtual time; the driver
// is stopped so the state is driven by hand.
#include <gtest/gtest.h>

#include <functional>

#include "tavrine-p2p/endpoint/testing.hpp"
#include "tavrine-p2p/endpoint/transport/face.hpp"

namespace tavrine_p2p::endpoint {
namespace {

using testing::TestNet;
using testing::TestNode;

SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return SocketAddr{base::Ipv4Addr{{a, b, c, d}}, port};
}

// The head fills the first octets, last goes into octet 15, and the octets between rely on a
// default Ipv6Addr being zero: v6({0xfe, 0x80}, 1, p) is fe80::1 at port p.
SocketAddr v6(std::initializer_list<std::uint8_t> head, std::uint8_t last, std::uint16_t port) {
  base::Ipv6Addr a;
  std::copy(head.begin(), head.end(), a.octets.begin());
  a.octets[15] = last;
  return SocketAddr{a, port};
}

// t is declared before node because node refers to an element that t owns, and the constructor
// body runs once both exist.
struct StoppedNode {
  TestNet t;
  TestNode& node = t.add_node("10.0.0.1", 4433, false, std::nullopt, /*with_transport=*/true);
  SuperPeerUrl sp1 = testing::test_super_peer_url(1);
  SuperPeerUrl sp2 = testing::test_super_peer_url(2);

  StoppedNode() {
    // Aborting only asks the task to end. The runtime has to run until it stalls before the driver
    // is really gone, and that happens before the super peers join, so nothing but the test reacts
    // to them.
    node.driver.abort();
    t.rt.run_until_stalled();
    t.join_super_peers(node, {sp1, sp2});
  }
  // The state stays locked for as long as the returned guard lives. events() and the endpoint's
  // own setters lock it themselves, so call those before taking a guard or after dropping it.
  PeerEndpointInner::Guard state() { return node.endpoint->inner()->lock(); }

  // Hands the state the events as the super-peer drivers would, and lets it take them all.
  void events(std::vector<StateEvent> evs) {
    // Everything is queued first. Drain then calls handle_event until it returns false, inside one
    // poll, because handle_event needs a runtime Context that plain test code doesn't have.
    for (auto& e : evs) (void)node.endpoint->event_sender().send(std::move(e));
    struct Drain {
      PeerEndpointInner* inner;
      runtime::Poll<void> poll(runtime::Context& cx) {
        auto g = inner->lock();
        while (g->handle_event(cx)) {
        }
        return runtime::ready;
      }
    };
    t.rt.run_until(Drain{node.endpoint->inner().get()});
  }
};

TEST(LocalCandidates, RelayCandidatesLeadAndAPublicIpIsGuessedOnlyWhereNoAddressWasObserved) {
  struct Case {
    const char* name;
    std::function<void(PeerEndpointState&)> setup;
    std::vector<SocketAddr> want;
  };
  const SocketAddr host = v4(10, 0, 0, 1, 4433);
  const SocketAddr relay = v4(198, 18, 9, 9, 40001);  // sorts after the host address
  const std::vector<Case> cases = {
      {"a relay candidate comes first whatever its address",
       [&](PeerEndpointState& s) {
         s.relay_targets["https://sp1.test/"] = {relay};
         s.advertised_super_peers.insert("https://sp1.test/");
       },
       {relay, host}},
      {"a super peer's observed address stands in for its public IP",
       [&](PeerEndpointState& s) {
         s.observed_addresses["https://sp1.test/"] = {v4(198, 18, 1, 1, 61000)};
         s.observed_public_ips["https://sp1.test/"] = base::Ipv4Addr{{198, 18, 1, 1}};
       },
       {host, v4(198, 18, 1, 1, 61000)}},
      {"a public IP alone is guessed with the host port",
       [&](PeerEndpointState& s) {
         s.observed_public_ips["https://sp2.test/"] = base::Ipv4Addr{{198, 18, 2, 2}};
       },
       {host, v4(198, 18, 2, 2, 4433)}},
      {"a public IP of the other family guesses nothing",
       [&](PeerEndpointState& s) {
         s.mode = UdpSocketMode::DualStack;
         // A v4-mapped host candidate still counts as IPv4 here, so the IPv6 public address finds
         // no host port of its own family to borrow.
         s.host_candidates = {base::v4_mapped(host)};
         s.observed_public_ips["https://sp2.test/"] = v6({0x20, 0x01, 0x04, 0x70}, 7, 0).ip;
       },
       {base::v4_mapped(host)}},
      {"a privacy address is never offered",
       [&](PeerEndpointState& s) {
         s.mode = UdpSocketMode::DualStack;
         s.host_candidates = {base::v4_mapped(host), v6({0x20, 0x01, 0x04, 0x70}, 1, 4433),
                              v6({0x20, 0x01, 0x04, 0x70}, 0x99, 4433)};
         // The temporary list holds bare IPs, so 2001:470::99 is matched whatever its port, while
         // the stable 2001:470::1 on the same prefix stays.
         s.temporary_ipv6 = {v6({0x20, 0x01, 0x04, 0x70}, 0x99, 0).ip.v6()};
       },
       {base::v4_mapped(host), v6({0x20, 0x01, 0x04, 0x70}, 1, 4433)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own node, so maps filled by one setup can't leak into the next.
    StoppedNode n;
    auto g = n.state();
    g->host_candidates = {host};
    // The setup runs after the default host candidate is in place, which lets the dual-stack cases
    // replace it. The comparison below is of vectors, so it checks order as well as content.
    c.setup(*g);
    EXPECT_EQ(g->collect_local_candidates(nullptr), c.want);
  }
}

TEST(LocalCandidates, APrivacyAddressMarkedTemporaryIsWithdrawnFromTheConnections) {
  StoppedNode n;
  const SocketAddr stable = v6({0x20, 0x01, 0x04, 0x70}, 1, 4433);
  const SocketAddr privacy = v6({0x20, 0x01, 0x04, 0x70}, 0x99, 4433);
  auto connectivity = n.node.endpoint->connectivity();
  auto sub = connectivity->subscribe();
  auto g = n.state();
  g->mode = UdpSocketMode::DualStack;
  // Interface addresses carry no port. The candidates built from them take the bound port, which
  // is why both expected addresses end in 4433.
  g->bound_port = 4433;
  underlay::UnderlayInterface eth{"eth0", {}, 2, 0};
  eth.addresses = {{stable.ip, false}, {privacy.ip, false}};
  g->last_underlay = underlay::UnderlaySnapshot{{eth}, {}};
  g->refresh_host_candidates();
  // This poll also takes the first list off the subscription, so the second poll can only report
  // what the next refresh publishes.
  auto first = connectivity->poll_changes(sub, nullptr);
  ASSERT_TRUE(first.local_addrs);
  EXPECT_EQ(*first.local_addrs, (std::vector<SocketAddr>{stable, privacy}));
  // The system marks the second address temporary: it leaves what connections advertise.
  g->last_underlay->interfaces[0].addresses[1].temporary = true;
  // The return value says that the candidate list changed: it shrinks from two addresses to one.
  EXPECT_TRUE(g->refresh_host_candidates());
  auto second = connectivity->poll_changes(sub, nullptr);
  ASSERT_TRUE(second.local_addrs);
  EXPECT_EQ(*second.local_addrs, (std::vector<SocketAddr>{stable}));
}

TEST(CandidateAddrFilter, RefusesAddressesNoPeerIsReachedAt) {
  // In order: IPv4 link-local, loopback, multicast, broadcast and unspecified, then a good address
  // with port 0, then IPv6 link-local, multicast and loopback. The last is a loopback in v4-mapped
  // form, which must not slip through as ordinary IPv6.
  for (const SocketAddr& a :
       {v4(169, 254, 1, 1, 5000), v4(127, 0, 0, 1, 5000), v4(224, 0, 0, 1, 5000),
        v4(255, 255, 255, 255, 5000), v4(0, 0, 0, 0, 5000), v4(198, 18, 0, 1, 0),
        v6({0xfe, 0x80}, 1, 5000), v6({0xff, 0x02}, 1, 5000), v6({}, 1, 5000),
        base::v4_mapped(v4(127, 0, 0, 1, 5000))}) {
    EXPECT_FALSE(filter_candidate_addr(a, UdpSocketMode::DualStack)) << base::to_string(a);
  }
  SocketAddr scoped = v6({0x20, 0x01, 0x04, 0x70}, 1, 5000);
  scoped.flowinfo = 7;
  scoped.scope_id = 3;
  // An accepted address comes back normalised: the flow info and scope id set above are not in the
  // expected value, as they mean nothing on another host.
  EXPECT_EQ(filter_candidate_addr(scoped, UdpSocketMode::DualStack),
            v6({0x20, 0x01, 0x04, 0x70}, 1, 5000));
  EXPECT_EQ(filter_candidate_addr(v4(198, 18, 0, 1, 5000), UdpSocketMode::DualStack),
            base::v4_mapped(v4(198, 18, 0, 1, 5000)));
}

TEST(IgnoredRoutes, AnOfferedAddressInsideOneIsNotDialledUnlessASuperPeerRelaysOnIt) {
  StoppedNode n;
  const PubKey peer = tavrine_p2p_proto::identity::Identity::generate().pk;
  n.node.want(peer);
  const SocketAddr excluded = v4(10, 9, 1, 1, 5000);
  const SocketAddr allowed = v4(198, 18, 0, 2, 5000);
  const SocketAddr relayed = v4(203, 0, 113, 1, 40002);  // sp1 relays on 203.0.113.1
  EXPECT_TRUE(n.node.endpoint->set_ignored_routes(
      {{base::Ipv4Addr{{10, 9, 0, 0}}, 16}, {base::Ipv4Addr{{203, 0, 113, 0}}, 24}}));
  // The same list a second time is no change, so the call reports false.
  EXPECT_FALSE(n.node.endpoint->set_ignored_routes(
      {{base::Ipv4Addr{{10, 9, 0, 0}}, 16}, {base::Ipv4Addr{{203, 0, 113, 0}}, 24}}));
  auto g = n.state();
  g->relay_targets[url_key(n.sp1)] = {v4(203, 0, 113, 1, 40001)};
  g->handle_signal_offer(
      n.sp1,
      StateEvent::SignalOffer{
          {excluded, allowed, base::v4_mapped(v4(10, 9, 7, 7, 1))}, 7ull << 32, peer, n.node.pk()});
  ASSERT_EQ(g->dial_queue.entries().size(), 1u);
  std::vector<SocketAddr> dialled;
  for (const auto& c : g->dial_queue.entries().front().candidates) dialled.push_back(c.address);
  EXPECT_EQ(dialled, (std::vector<SocketAddr>{allowed}));
  // The relay address is kept, and the peer's record hears of the same list.
  g->dial_queue.remove_peer(peer);
  g->handle_signal_offer(
      n.sp1, StateEvent::SignalOffer{{excluded, relayed}, (8ull << 32), peer, n.node.pk()});
  dialled.clear();
  for (const auto& c : g->dial_queue.entries().front().candidates) dialled.push_back(c.address);
  EXPECT_EQ(dialled, (std::vector<SocketAddr>{relayed}));
  EXPECT_EQ(g->auth_offers.back().first, (std::vector<SocketAddr>{relayed}));
}

TEST(DialQueue, AConnectivityChangeBringsASetAsideEntryBackAndIdleStepsKeepTheActivityMark) {
  StoppedNode n;
  auto g = n.state();
  g->dial_queue = dial_queue::DialQueue(base::Duration{});  // its dials go back to back
  // The greater key, so that the node dials it without waiting for an offer exchange.
  PubKey peer = tavrine_p2p_proto::identity::Identity::generate().pk;
  while (peer.bytes() < g->own_key.bytes())
    peer = tavrine_p2p_proto::identity::Identity::generate().pk;
  const SocketAddr a = v4(198, 18, 0, 2, 5000);
  struct Change {
    const char* name;
    bool open, direct;
  };
  for (const Change& c :
       {Change{"closed", false, false}, Change{"direct path lost", true, false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(
        g->dial_queue.push({{{a, std::nullopt, dial_pacing::CandidateKind::Host}}, {}, peer}));
    // With an open, direct connection there is nothing to dial. The next step therefore takes the
    // entry out of the queue without returning a dial, yet the peer still counts as being in dial
    // activity.
    g->record_connectivity(peer, true, true);
    EXPECT_FALSE(g->take_next_dial());
    EXPECT_TRUE(g->dial_queue.entries().empty());
    EXPECT_EQ(g->peers_in_dial_activity(), std::vector<PubKey>{peer});
    const auto mark = g->dial_activity_mark();
    ASSERT_TRUE(mark);
    // A further step with nothing to do must leave the mark as it was.
    EXPECT_FALSE(g->take_next_dial());
    EXPECT_EQ(g->dial_activity_mark(), mark);

    // Either loss is enough: closed has no connection at all, while the other case keeps one open
    // but no longer direct. Both put the entry back without a new push.
    g->record_connectivity(peer, c.open, c.direct);
    ASSERT_EQ(g->dial_queue.entries().size(), 1u);
    auto dial = g->take_next_dial();
    ASSERT_TRUE(dial);
    EXPECT_EQ(dial->candidate.address, a);
    EXPECT_FALSE(g->dial_activity_mark());  // a dial is under way
    // Clears the peer so that the second case starts from an empty queue and no recorded
    // connectivity.
    g->remove_peer(peer);
  }
}

TEST(IgnoredRoutes, TheListChangesWithItsOrder) {
  StoppedNode n;
  // b is fd00::/8, so only the first octet decides: fd12::9 is inside and fc00::9 is outside.
  const IpPrefix a{base::Ipv4Addr{{10, 9, 0, 0}}, 16}, b{v6({0xfd}, 0, 0).ip, 8};
  EXPECT_TRUE(n.node.endpoint->set_ignored_routes({a, b}));
  // The same two prefixes swapped count as a new list, because the lists are compared in order and
  // not as sets.
  EXPECT_TRUE(n.node.endpoint->set_ignored_routes({b, a}));
  EXPECT_FALSE(n.node.endpoint->set_ignored_routes({b, a}));
  EXPECT_TRUE(n.node.endpoint->set_ignored_routes({}));
  EXPECT_TRUE(b.contains(v6({0xfd, 0x12}, 9, 0).ip));
  EXPECT_FALSE(b.contains(v6({0xfc}, 9, 0).ip));
  EXPECT_TRUE(a.contains(base::v4_mapped(v4(10, 9, 200, 1, 0)).ip));
  EXPECT_FALSE(a.contains(v4(10, 8, 255, 255, 0).ip));
}

// Each super peer relays only for the addresses it owns: the transport learns the owners from
// the relay targets the super peers report, so that one super peer's relay address is never
// reached through the other's tunnel, and a change of one reaches it too.
TEST(RelayTargetOwners, TheTransportLearnsThemFromTheSuperPeersAndFollowsTheirChanges) {
  StoppedNode n;
  auto& transport = *n.node.transport;
  auto face1 = transport.open_tunnel_face(url_key(n.sp1));
  auto face2 = transport.open_tunnel_face(url_key(n.sp2));
  const SocketAddr at_sp1 = v4(198, 18, 1, 1, 40002);
  const SocketAddr at_sp2 = v4(198, 18, 2, 2, 40002);
  // Without a known owner an address is foreign to no face, so traffic isn't refused before the
  // first report arrives.
  EXPECT_FALSE(transport.is_foreign_target(at_sp1, *face2.shared())) << "nothing known yet";
  // The reports name port 40001 and the checks use 40002: ownership covers the relay's IP,
  // whatever the port.
  n.events({StateEvent{n.sp1, StateEvent::RelayTargets{{v4(198, 18, 1, 1, 40001)}}},
            StateEvent{n.sp2, StateEvent::RelayTargets{{v4(198, 18, 2, 2, 40001)}}}});
  EXPECT_FALSE(transport.is_foreign_target(at_sp1, *face1.shared()));
  EXPECT_TRUE(transport.is_foreign_target(at_sp1, *face2.shared()));
  EXPECT_TRUE(transport.is_foreign_target(at_sp2, *face1.shared()));
  EXPECT_FALSE(transport.is_foreign_target(v4(198, 18, 0, 2, 5000), *face1.shared()))
      << "a peer's own address belongs to no super peer";
  // sp2 goes: its relay address is nobody's any more.
  n.node.endpoint->set_super_peers({n.sp1}, [](const SuperPeerUrl& u, auto) {
    return std::make_shared<testing::RelayingSuperPeer>(nullptr, u);
  });
  EXPECT_FALSE(transport.is_foreign_target(at_sp2, *face1.shared()));
  EXPECT_TRUE(transport.is_foreign_target(at_sp1, *face2.shared()));
}

// A peer's signalling scope: none (never set) sends offers through every super peer, a scope
// only through the super peers it names, and an empty one through none.
TEST(SignallingScope, NoneMeansEverySuperPeerAndAnEmptyScopeNone) {
  struct Case {
    const char* name;
    std::optional<std::set<std::string>> scope;
    // Expected 0 or 1: whether any offer went that way, not how many.
    std::size_t via_sp1, via_sp2;
  };
  for (const Case& c : {Case{"no scope", std::nullopt, 1, 1},
                        Case{"sp2 alone", std::set<std::string>{"https://sp2.test/"}, 0, 1},
                        Case{"empty", std::set<std::string>{}, 0, 0}}) {
    SCOPED_TRACE(c.name);
    TestNet t;
    auto& a = t.add_node("10.0.0.1");
    t.join_super_peers(a, {testing::test_super_peer_url(1), testing::test_super_peer_url(2)});
    auto record = a.want(tavrine_p2p_proto::identity::Identity::generate().pk);
    // Set before the runtime runs again, so the driver, which is live in this test, doesn't send
    // under the default scope first.
    record->set_signalling_scope(c.scope);
    t.rt.advance(std::chrono::seconds(2));
    t.rt.run_until_stalled();
    // Offers may repeat within the two seconds, so the count is capped at 1. The wanted peer has
    // no node here, but a super peer records an offer before it looks for the receiver, so sent
    // still shows it.
    EXPECT_EQ(std::min<std::size_t>(a.super_peers.at("https://sp1.test/")->sent.size(), 1),
              c.via_sp1);
    EXPECT_EQ(std::min<std::size_t>(a.super_peers.at("https://sp2.test/")->sent.size(), 1),
              c.via_sp2);
  }
}

}  // namespace
}  // namespace tavrine_p2p::endpoint
