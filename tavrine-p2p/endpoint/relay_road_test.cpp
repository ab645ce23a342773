// The relayed road at the endpoint's edges: a peer's relay candidate that this node's own tunnel
// face can reach becomes a dial attempt through that face, remote addresses that leave the
// endpoint are mapped back to the peer behind the face, and an adopted connection is told
// indirect when it runs through a super peer. Virtual time; the driver is stopped so the state is
// driven by hand.
#include <gtest/gtest.h>

#include <functional>

#include "tavrine-p2p-proto/testing_log.hpp"
#include "tavrine-p2p/endpoint/testing.hpp"
#include "tavrine-p2p/endpoint/transport/transport.hpp"

namespace tavrine_p2p::endpoint {
namespace {

using testing::TestNet;
using testing::TestNode;

SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return SocketAddr{base::Ipv4Addr{{a, b, c, d}}, port};
}

// One node whose state has a transport, with the relay address 203.0.113.1:40001 at super peer
// sp1, and a wanted peer whose relay address at sp1 is 203.0.113.1:40002.
struct RelayRoad {
  TestNet t;
  TestNode& node = t.add_node("10.0.0.1");
  PubKey peer = tavrine_p2p_proto::identity::Identity::generate().pk;
  SuperPeerUrl sp1 = testing::test_super_peer_url(1);
  SuperPeerUrl sp2 = testing::test_super_peer_url(2);
  const SocketAddr own_relay = v4(203, 0, 113, 1, 40001);
  const SocketAddr peer_relay = v4(203, 0, 113, 1, 40002);
  const SocketAddr peer_host = v4(198, 18, 0, 2, 5000);
  std::unique_ptr<transport::TransportSocket> socket;
  std::shared_ptr<transport::TransportState> transport;
  std::optional<transport::TunnelFace> face;
  std::uint64_t session = 7ull << 32;

  RelayRoad() {
    node.driver.abort();
    t.rt.run_until_stalled();
    t.join_super_peers(node, {sp1, sp2});
    node.want(peer);
    auto s = t.net.bind(runtime::SimEndpoint(asio::ip::make_address("10.0.0.1"), 9000));
    socket = transport::TransportState::create(quorel::wrap_sim_socket(std::move(*s)), std::nullopt,
                                               t.binding);
    transport = socket->state();
    auto g = node.endpoint->inner()->lock();
    g->transport = transport;
    g->relay_targets[url_key(sp1)] = {own_relay};
  }

  void open_face() { face.emplace(transport->open_tunnel_face(url_key(sp1))); }

  // The attempts queued for the peer after an offer of `candidates` arrived through sp1.
  std::vector<dial_pacing::AttemptCandidate> offer(std::vector<SocketAddr> candidates) {
    auto g = node.endpoint->inner()->lock();
    g->handle_signal_offer(sp1, StateEvent::SignalOffer{std::move(candidates), session++, peer,
                                                        node.pk()});
    for (const auto& e : g->dial_queue.entries()) {
      if (e.peer == peer) return e.candidates;
    }
    return {};
  }

  std::optional<std::pair<SocketAddr, SocketAddr>> resolve(const SocketAddr& a) {
    auto g = node.endpoint->inner()->lock();
    return resolve_transport_addr(*g, a);
  }
};

TEST(RelayRoad, RelayCandidatesGoFirstDirectThenThroughTheFaceThenHostCandidates) {
  struct Case {
    const char* name;
    bool face;
    bool through_face;
  };
  for (const Case& c : {Case{"with a face", true, true}, Case{"without a face", false, false}}) {
    SCOPED_TRACE(c.name);
    RelayRoad r;
    if (c.face) r.open_face();
    auto attempts = r.offer({r.peer_host, r.peer_relay});
    std::vector<dial_pacing::AttemptCandidate> want{{r.peer_relay, std::nullopt, CandidateKind::Relay}};
    if (c.through_face) {
      auto t = r.transport->faces_for_super_peer(url_key(r.sp1), r.peer_relay);
      ASSERT_TRUE(t);
      EXPECT_TRUE(is_tunnel_mapped(*t));
      want.push_back({*t, r.peer_relay, CandidateKind::Relay});
    }
    want.push_back({r.peer_host, std::nullopt, CandidateKind::Host});
    EXPECT_EQ(attempts, want);
  }
}

// Once a straight dial has reached a super peer's relay, UDP gets there: a peer's relay address
// at that super peer is no longer dialled through the tunnel as well, neither in the dials still
// queued nor in those a later offer queues, until a straight dial there goes unanswered while its
// peer has no connection, or the node's network changes.
TEST(RelayRoad, NoDialThroughTheFaceWhereStraightDialsReachTheRelay) {
  const PubKey other = tavrine_p2p_proto::identity::Identity::generate().pk;
  const SocketAddr other_relay = v4(203, 0, 113, 1, 40003);
  auto adopted = [&](RelayRoad& r, SocketAddr a) {
    r.node.endpoint->inner()->on_connection_adopted({a, other}, true, true);
  };
  auto straight_answered = [&](RelayRoad& r) { adopted(r, other_relay); };
  auto timed_out = [&](RelayRoad& r, bool unanswered) {
    r.node.endpoint->inner()->end_candidate_attempt({other_relay, other}, unanswered);
  };
  // A straight dial answered first, then `step`.
  auto after_answer = [&](std::function<void(RelayRoad&)> step) {
    return [&, step](RelayRoad& r) {
      straight_answered(r);
      step(r);
    };
  };
  struct Case {
    const char* name;
    std::function<void(RelayRoad&)> then;
    bool queued_through_face;
    bool offered_through_face;
  };
  const std::vector<Case> cases = {
      {"nothing answered", [](RelayRoad&) {}, true, true},
      {"a straight dial answered", straight_answered, false, false},
      {"a dial through the face answered",
       [&](RelayRoad& r) {
         adopted(r, *r.transport->faces_for_super_peer(url_key(r.sp1), other_relay));
       },
       true, true},
      {"a host dial answered", [&](RelayRoad& r) { adopted(r, v4(198, 18, 0, 3, 5000)); }, true,
       true},
      {"then one timed out", after_answer([&](RelayRoad& r) { timed_out(r, true); }), false, true},
      {"then one timed out to a connected peer", after_answer([&](RelayRoad& r) {
         r.node.endpoint->inner()->lock()->record_connectivity(other, true, false);
         timed_out(r, true);
       }),
       false, false},
      {"then one refused", after_answer([&](RelayRoad& r) { timed_out(r, false); }), false, false},
      {"then the network changed", after_answer([](RelayRoad& r) {
         auto g = r.node.endpoint->inner()->lock();
         g->external_address = v4(198, 51, 100, 7, 4433);
         ASSERT_TRUE(g->refresh_host_candidates());
       }),
       false, true},
  };
  auto through_face = [](const std::vector<dial_pacing::AttemptCandidate>& attempts) {
    return std::any_of(attempts.begin(), attempts.end(), [](const auto& a) { return a.via; });
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayRoad r;
    r.open_face();
    ASSERT_TRUE(through_face(r.offer({r.peer_host, r.peer_relay})));
    c.then(r);
    std::vector<dial_pacing::AttemptCandidate> queued;
    {
      auto g = r.node.endpoint->inner()->lock();
      for (const auto& e : g->dial_queue.entries())
        if (e.peer == r.peer) queued = e.candidates;
      g->dial_queue.remove_peer(r.peer);
    }
    EXPECT_EQ(through_face(queued), c.queued_through_face);
    EXPECT_TRUE(std::any_of(queued.begin(), queued.end(), [&](const auto& a) {
      return a.address == r.peer_relay;
    })) << "the straight dial stays";
    const auto offered = r.offer({r.peer_host, r.peer_relay});
    EXPECT_EQ(through_face(offered), c.offered_through_face);
    EXPECT_EQ(offered.size(), c.offered_through_face ? 3u : 2u);
  }
}

TEST(RelayRoad, ResolvesOnlyAnotherNodesAddressOnOneSuperPeersRelayIp) {
  struct Case {
    const char* name;
    std::function<void(RelayRoad&)> setup;
    std::function<SocketAddr(RelayRoad&)> addr;
    bool resolves;
  };
  const std::vector<Case> cases = {
      {"the peer's relay address through the open face", [](RelayRoad& r) { r.open_face(); },
       [](RelayRoad& r) { return r.peer_relay; }, true},
      {"no face of that super peer", [](RelayRoad&) {}, [](RelayRoad& r) { return r.peer_relay; },
       false},
      {"the node's own relay address", [](RelayRoad& r) { r.open_face(); },
       [](RelayRoad& r) { return r.own_relay; }, false},
      {"an address on no relay IP", [](RelayRoad& r) { r.open_face(); },
       [](RelayRoad& r) { return r.peer_host; }, false},
      {"a relay IP two super peers own",
       [](RelayRoad& r) {
         r.open_face();
         r.node.endpoint->inner()->lock()->relay_targets[url_key(r.sp2)] = {v4(203, 0, 113, 1, 50000)};
       },
       [](RelayRoad& r) { return r.peer_relay; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayRoad r;
    c.setup(r);
    const SocketAddr a = c.addr(r);
    auto got = r.resolve(a);
    ASSERT_EQ(got.has_value(), c.resolves);
    if (!got) continue;
    EXPECT_EQ(got->second, a);
    auto back = r.transport->lookup_mapped_address(got->first);
    ASSERT_TRUE(std::holds_alternative<transport::MappedLive>(back));
    EXPECT_EQ(std::get<transport::MappedLive>(back).super_peer_url, url_key(r.sp1));
    EXPECT_EQ(std::get<transport::MappedLive>(back).peer_addr, a);
  }
}

TEST(RelayRoad, BoundaryAddressesMapBackToThePeerBehindTheFace) {
  RelayRoad r;
  r.open_face();
  auto t = r.transport->faces_for_super_peer(url_key(r.sp1), r.peer_relay);
  ASSERT_TRUE(t);
  tavrine_p2p_proto::testing::LogCapture log;

  auto direct = PeerEndpoint::map_boundary_remote_addr(r.transport.get(), r.peer_host);
  EXPECT_EQ(direct.addr, r.peer_host);
  EXPECT_FALSE(direct.relayed);

  auto relayed = PeerEndpoint::map_boundary_remote_addr(r.transport.get(), *t);
  EXPECT_EQ(relayed.addr, r.peer_relay);
  ASSERT_TRUE(relayed.relayed);
  EXPECT_EQ(relayed.relayed->super_peer_url, url_key(r.sp1));
  EXPECT_TRUE(log.matching("unknown tunnel mapped address").empty());

  // A tunnel-mapped address the transport never handed out.
  SocketAddr unknown = *t;
  std::get<base::Ipv6Addr>(unknown.ip.v).octets[15] ^= 0x7f;
  auto raw = PeerEndpoint::map_boundary_remote_addr(r.transport.get(), unknown);
  EXPECT_EQ(raw.addr, unknown);
  EXPECT_FALSE(raw.relayed);
  EXPECT_EQ(log.matching("unknown tunnel mapped address at endpoint boundary").size(), 1u);

  // Once the face is gone its mapping is retired, and the address passes through unchanged.
  r.face.reset();
  auto retired = PeerEndpoint::map_boundary_remote_addr(r.transport.get(), *t);
  EXPECT_EQ(retired.addr, *t);
  EXPECT_FALSE(retired.relayed);
}

TEST(RelayRoad, AnAdoptedConnectionIsIndirectWhenItRunsThroughASuperPeer) {
  struct Case {
    const char* name;
    std::function<SocketAddr(RelayRoad&)> candidate;
    bool relayed_flag;
    bool tunnel_route;
    bool indirect;
  };
  const std::vector<Case> cases = {
      {"dialled as a relay candidate", [](RelayRoad& r) { return r.peer_host; }, true, false, true},
      {"recorded as an attempt through a tunnel",
       [](RelayRoad& r) {
         r.open_face();
         return *r.transport->faces_for_super_peer(url_key(r.sp1), r.peer_relay);
       },
       false, true, true},
      {"on a relay target's IP", [](RelayRoad&) { return v4(203, 0, 113, 1, 1234); }, false,
       false, true},
      {"a host candidate", [](RelayRoad& r) { return r.peer_host; }, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayRoad r;
    const AttemptKey key{c.candidate(r), r.peer};
    {
      auto g = r.node.endpoint->inner()->lock();
      ASSERT_TRUE(g->dial_queue.push(dial_queue::OutgoingAttempts{
          {{v4(198, 18, 0, 9, 1), std::nullopt, CandidateKind::Host}}, {}, r.peer}));
      g->under_way.connects.insert({key.candidate, key.peer});
      if (c.tunnel_route)
        g->under_way.routes.insert_or_assign({key.candidate, key.peer},
                                             dial_pacing::SuperPeerRoute{url_key(r.sp1)});
    }
    EXPECT_EQ(r.node.endpoint->inner()->on_connection_adopted(key, c.relayed_flag, true),
              c.indirect);
    auto g = r.node.endpoint->inner()->lock();
    EXPECT_FALSE(g->under_way.contains(key.candidate, key.peer));
    // Only a direct connection makes the peer's other queued dials pointless.
    EXPECT_EQ(g->dial_queue.contains(r.peer), c.indirect);
  }
}

// A dial that finishes after a connection of the same or a better rank is adopted loses the race
// on arrival; the adoption ends it in its handshake instead. An adoption before the handshake is
// done (early data) may still fail, so it ends nothing.
TEST(RelayRoad, AnAdoptedConnectionGivesUpTheRunningDialsItOutranks) {
  // Pending for ever; `token` tells whether the runtime still holds the task.
  struct Running {
    std::shared_ptr<int> token;
    runtime::Poll<void> poll(runtime::Context&) { return runtime::pending; }
  };
  struct Case {
    const char* name;
    bool adopted_relay;
    bool complete;
    bool host_left, relay_left, tunnel_left;
  };
  const Case cases[] = {
      {"a direct dial", false, true, false, false, false},
      {"a relayed dial", true, true, true, false, false},
      {"a direct dial on early data", false, false, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayRoad r;
    r.open_face();
    const SocketAddr tunnel = *r.transport->faces_for_super_peer(url_key(r.sp1), r.peer_relay);
    const PubKey other = tavrine_p2p_proto::identity::Identity::generate().pk;
    const AttemptKey host{v4(198, 18, 0, 3, 5000), r.peer};
    const AttemptKey relay{v4(203, 0, 113, 1, 40003), r.peer};
    const AttemptKey through{tunnel, r.peer};
    const AttemptKey others{v4(203, 0, 113, 1, 40004), other};
    const AttemptKey adopted{c.adopted_relay ? r.peer_relay : r.peer_host, r.peer};
    std::map<AttemptKey, std::shared_ptr<int>> tokens;
    {
      auto g = r.node.endpoint->inner()->lock();
      g->under_way.connects.insert({adopted.candidate, adopted.peer});
      for (const AttemptKey& k : {host, relay, through, others}) {
        g->under_way.connects.insert({k.candidate, k.peer});
        tokens[k] = std::make_shared<int>();
        g->record_dial_abort(k, r.t.rt.spawn(Running{tokens[k]}));
      }
      g->under_way.routes.insert_or_assign({tunnel, r.peer},
                                           dial_pacing::SuperPeerRoute{url_key(r.sp1)});
    }
    const dial_pacing::DialRoute adopted_route =
        c.adopted_relay ? dial_pacing::DialRoute{dial_pacing::SuperPeerRoute{url_key(r.sp1)}}
                        : dial_pacing::DialRoute{dial_pacing::DirectRoute{}};
    {
      auto g = r.node.endpoint->inner()->lock();
      g->dial_pacing.record(r.peer, adopted_route, g->now());
      if (c.adopted_relay)
        g->under_way.routes.insert_or_assign({adopted.candidate, r.peer}, adopted_route);
    }
    r.t.rt.run_until_stalled();
    r.node.endpoint->inner()->on_connection_adopted(adopted, c.adopted_relay, c.complete);
    r.t.rt.run_until_stalled();
    // Before the convergence pass reports the peer connected, a completed handshake already
    // keeps the route paced, so the next dial on it does not go out at once only to lose.
    EXPECT_EQ(r.node.endpoint->inner()->lock()->dial_pacing.has_record(r.peer, adopted_route),
              c.complete);
    auto left = [&](const AttemptKey& k) {
      const bool booked = r.node.endpoint->inner()->lock()->dial_book.contains(k);
      EXPECT_EQ(booked, tokens[k].use_count() > 1) << base::to_string(k.candidate);
      return booked;
    };
    EXPECT_EQ(left(host), c.host_left);
    EXPECT_EQ(left(relay), c.relay_left);
    EXPECT_EQ(left(through), c.tunnel_left);
    EXPECT_TRUE(left(others));
  }
}

// The driver's periodic check retires the tunnel mappings of peers no longer heard through a
// face, so what the transport keeps per peer does not grow for as long as the tunnel lives.
TEST(RelayRoad, TheDriversPeriodicCheckRetiresIdleTunnelMappings) {
  TestNet t;
  auto& node = t.add_node("10.0.0.1", 4433, false, std::nullopt, /*with_transport=*/true);
  const std::string url = url_key(testing::test_super_peer_url());
  auto face = node.transport->open_tunnel_face(url);
  auto mapped = node.transport->faces_for_super_peer(url, v4(198, 18, 0, 2, 5000));
  ASSERT_TRUE(mapped);
  // Idle for 120 s the mapping may go; the check runs every 30 s. (A lookup is a use: only the
  // last one looks.)
  t.rt.advance(std::chrono::seconds(160));
  t.rt.run_until_stalled();
  EXPECT_TRUE(std::holds_alternative<transport::MappedRetired>(
      node.transport->lookup_mapped_address(*mapped)));
}

TEST(RelayRoad, ANewRelayAddressRaisesACandidateGrowthSoThePeersHearOfIt) {
  TestNet t;
  auto& node = t.add_node("10.0.0.1");
  node.driver.abort();
  t.rt.run_until_stalled();
  const SuperPeerUrl url = testing::test_super_peer_url();
  t.join_super_peers(node, {url});
  auto* inner = node.endpoint->inner().get();
  struct Drain {
    PeerEndpointInner* inner;
    runtime::Poll<void> poll(runtime::Context& cx) {
      auto g = inner->lock();
      while (g->handle_event(cx)) {
      }
      return runtime::ready;
    }
  };
  auto growth_after = [&](StateEvent::RelayTargets e) {
    {
      auto g = inner->lock();
      g->candidate_growth = {};
    }
    (void)node.endpoint->event_sender().send(StateEvent{url, std::move(e)});
    t.rt.run_until(Drain{inner});
    return inner->lock()->candidate_growth.raise_pending;
  };
  const SocketAddr relay = v4(203, 0, 113, 1, 40001);
  EXPECT_TRUE(growth_after({{relay}})) << "the node's relay address appeared";
  {
    auto g = inner->lock();
    g->last_offered = g->candidate_snapshot();
  }
  EXPECT_FALSE(growth_after({{relay}})) << "nothing new";
  EXPECT_FALSE(growth_after({{}})) << "the relay address went";
  EXPECT_FALSE(growth_after({{relay}})) << "back, but offered already";
}

}  // namespace
}  // namespace tavrine_p2p::endpoint
