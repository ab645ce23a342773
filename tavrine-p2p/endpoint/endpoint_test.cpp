// Whole peer endpoints on the in-memory network: offers relayed by stand-in super peers, dials,
// incoming handshakes with their identity checks, convergence to one connection, and datagrams
// through the selected connection and the peer's receiver.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <set>

#include "base/testing/alloc_count.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"
#include "tavrine-p2p/endpoint/convergence.hpp"
#include "tavrine-p2p/endpoint/peer_tables.hpp"
#include "tavrine-p2p/endpoint/testing.hpp"

namespace tavrine_p2p::endpoint {
namespace {

using namespace std::chrono_literals;
using testing::TestNet;
using testing::TestNode;

// Sends `to` an offer from `from` naming `candidates`, as a super peer of `to` would relay it.
void inject_offer(TestNode& to, const PubKey& from, std::vector<SocketAddr> candidates,
                  std::uint64_t session) {
  if (to.super_peers.empty()) {
    to.endpoint->set_super_peers(
        {testing::test_super_peer_url()}, [&](const SuperPeerUrl& u, auto) {
          auto sp = std::make_shared<testing::RelayingSuperPeer>(nullptr, u);
          to.super_peers[url_key(u)] = sp;
          return sp;
        });
  }
  (void)to.endpoint->event_sender().send(
      StateEvent{testing::test_super_peer_url(),
                 StateEvent::SignalOffer{std::move(candidates), session, from, to.pk()}});
}

std::optional<ClosedConnection> last_closed(const std::shared_ptr<PeerRecord>& r) {
  auto g = r->connections.lock();
  if ((*g)->recently_closed.empty()) return std::nullopt;
  return (*g)->recently_closed.back();
}

// Moves `n` datagrams from `from`'s selected connection into `to`'s receiver, byte-exact and in
// order; false on the first mismatch. With `batch`, they are taken as the datapath takes them, in
// runs of at most that many through the peer's datagram source. Without, `receive_allocations`
// (when given) counts the heap allocations of the receiver's reads after the first 64 datagrams.
bool exchange(TestNet& t, TestNode& from, const std::shared_ptr<PeerRecord>& from_peer,
              const std::shared_ptr<PeerRecord>& to_peer, int n, std::size_t batch = 0,
              std::uint64_t* receive_allocations = nullptr) {
  auto sel = from.endpoint->peer_connection(from_peer);
  if (!sel) return false;
  PeerDatagramReceiver rx(to_peer);
  auto source = std::make_shared<RecordPeerTables>(to_peer)->new_receiver();
  int sent = 0, got = 0;
  bool ok = true;
  struct Drain {
    PeerDatagramReceiver* rx;
    peer_connection::PeerDatagramSource* source;
    std::size_t batch;
    int* got;
    bool* ok;
    std::uint64_t* allocations;
    bool check(const quorel::Bytes& d) {
      auto s = d.span();
      std::string expect = "datagram " + std::to_string(*got);
      if (std::string(s.begin(), s.end()) != expect) *ok = false;
      ++*got;
      return *ok;
    }
    runtime::Poll<void> poll(runtime::Context& cx) {
      for (;;) {
        if (batch) {
          std::vector<quorel::Bytes> run;
          std::size_t taken = source->poll_batch(cx, run, batch);
          if (taken != run.size() || taken > batch) *ok = false;
          if (taken == 0) return runtime::ready;
          for (const auto& d : run)
            if (!check(d)) return runtime::ready;
          continue;
        }
        const std::uint64_t before = base::testing::thread_allocations();
        auto r = rx->poll_recv(cx);
        if (allocations && *got >= 64) *allocations += base::testing::thread_allocations() - before;
        if (r.is_pending()) return runtime::ready;
        auto& d = r.value();
        if (!d) return runtime::ready;
        check(*d);
      }
    }
  };
  for (int round = 0; round < 100000 && got < n && ok; ++round) {
    while (sent < n && sent - got < 50) {
      auto text = "datagram " + std::to_string(sent);
      if (!const_cast<quorel::Connection&>(sel->connection.connection())
               .send_datagram(quorel::Bytes::copy_from(text)))
        return false;
      ++sent;
    }
    t.rt.advance(1ms);
    t.rt.run_until(Drain{&rx, source.get(), batch, &got, &ok, receive_allocations});
  }
  return ok && got == n;
}

using Faces = std::vector<std::pair<SocketAddr, std::shared_ptr<transport::TunnelFace>>>;

// A super peer relaying between tunnel faces in memory: what one node's face sends to another
// node's relay address arrives at that node's face from the sender's relay address. Ends when
// its face is dropped (the tunnel ended); a dropped face receives nothing.
struct FaceRelay {
  std::weak_ptr<transport::TunnelFace> from;
  SocketAddr from_relay;
  std::shared_ptr<Faces> faces;

  runtime::Poll<void> poll(runtime::Context& cx) {
    for (int budget = 0; budget < 256; ++budget) {
      auto face = from.lock();
      if (!face) return runtime::ready;
      auto r = face->poll_next_transmit(cx);
      if (r.is_pending()) return runtime::pending;
      if (!r.value() || !*r.value()) return runtime::ready;
      transport::TunnelTransmit tx = std::move(**r.value());
      for (auto& [relay, to] : *faces) {
        if (to && same_ip_port(relay, tx.peer_addr))
          (void)to->deliver_datagram({from_relay, base::Bytes::copy_from(tx.payload.span()), 0});
      }
    }
    cx.waker().wake_by_ref();
    return runtime::pending;
  }
};

// Two nodes, on IPv6 sockets or on IPv4-only ones, that first meet only through their tunnel
// faces at one super peer: no host candidate is offered, and UDP to the relay addresses goes
// nowhere.
struct TunnelledPair {
  TestNet t;
  TestNode& a;
  TestNode& b;
  const SuperPeerUrl url = testing::test_super_peer_url();
  const SocketAddr relay_a{base::Ipv4Addr{{203, 0, 113, 1}}, 40001};
  const SocketAddr relay_b{base::Ipv4Addr{{203, 0, 113, 1}}, 40002};
  std::shared_ptr<Faces> faces = std::make_shared<Faces>();
  std::shared_ptr<PeerRecord> ab, ba;

  // `more_for_a`: further super peers of `a`, without tunnels.
  explicit TunnelledPair(const char* ip_a = "fd00::1", const char* ip_b = "fd00::2",
                         std::vector<SuperPeerUrl> more_for_a = {})
      : a(t.add_node(ip_a, 4433, false, std::nullopt, true)),
        b(t.add_node(ip_b, 4433, false, std::nullopt, true)) {
    tunnel(a, relay_a, more_for_a);
    tunnel(b, relay_b);
    ab = a.want(b.pk());
    ba = b.want(a.pk());
  }

  // Gives `n` a tunnel face at the super peer, reached at `relay`, and no host candidate.
  void tunnel(TestNode& n, SocketAddr relay, const std::vector<SuperPeerUrl>& more = {}) {
    n.endpoint->set_host_candidates({});
    std::vector<SuperPeerUrl> urls{url};
    urls.insert(urls.end(), more.begin(), more.end());
    t.join_super_peers(n, urls);
    auto face =
        std::make_shared<transport::TunnelFace>(n.transport->open_tunnel_face(url_key(url)));
    faces->emplace_back(relay, face);
    (void)n.endpoint->event_sender().send(StateEvent{url, StateEvent::RelayTargets{{relay}}});
    t.rt.spawn(FaceRelay{face, relay, faces}).detach();
  }

  bool connected() { return selected(a, ab) && selected(b, ba); }

  // The node's tunnel ends: its face is dropped and its super-peer client reports it.
  void end_tunnel(TestNode& n) {
    auto& face = (*faces)[&n == &a ? 0 : 1].second;
    face.reset();
    (void)n.endpoint->event_sender().send(StateEvent{url, StateEvent::SuperPeerLost{}});
  }

  // The node's tunnel is replaced by another at the same super peer, reached at `relay`, as a
  // super-peer client that moves from HTTP/2 to HTTP/3 does it: the old tunnel ends first.
  void move_tunnel(TestNode& n, SocketAddr relay) {
    end_tunnel(n);
    auto face =
        std::make_shared<transport::TunnelFace>(n.transport->open_tunnel_face(url_key(url)));
    (*faces)[&n == &a ? 0 : 1] = {relay, face};
    (void)n.endpoint->event_sender().send(StateEvent{url, StateEvent::RelayTargets{{relay}}});
    t.rt.spawn(FaceRelay{face, relay, faces}).detach();
  }
};

// Resolves an open-path future into `ok`.
struct Opening {
  quorel::OpenPath op;
  std::shared_ptr<std::optional<bool>> ok;
  runtime::Poll<void> poll(runtime::Context& cx) {
    auto r = op.poll(cx);
    if (r.is_pending()) return runtime::pending;
    *ok = r.value().has_value();
    return runtime::ready;
  }
};

// Once `a` and `b` are connected through their tunnels, the dialling side opens a direct path to
// the other node beside the relayed one.
bool open_direct_path(TestNet& t, TestNode& a, const std::shared_ptr<PeerRecord>& ab, TestNode& b,
                      const std::shared_ptr<PeerRecord>& ba) {
  if (!t.run_until([&] { return selected(a, ab) && selected(b, ba); }, 30s)) return false;
  const bool a_dialled = !selected(a, ab)->connection.is_server_side();
  auto cs = selected(a_dialled ? a : b, a_dialled ? ab : ba);
  t.rt.spawn(Opening{const_cast<quorel::Connection&>(cs->connection.connection())
                         .open_path((a_dialled ? b : a).addr, quorel_proto::PathStatus::Available),
                     std::make_shared<std::optional<bool>>()})
      .detach();
  return true;
}
bool open_direct_path(TunnelledPair& p) {
  return open_direct_path(p.t, p.a, p.ab, p.b, p.ba);
}

// Pairs of nodes on IPv6 sockets and on sockets bound for IPv4 only.
constexpr std::array<std::array<const char*, 2>, 2> kFamilies{
    {{"fd00::1", "fd00::2"}, {"10.0.0.1", "10.0.0.2"}}};

TEST(PeerEndpoint, NodesThatMeetOnlyThroughTheirTunnelFacesConnectAndCarryDatagramsThere) {
  for (const auto& ips : kFamilies) {
    SCOPED_TRACE(ips[0]);
    TunnelledPair p(ips[0], ips[1]);
    auto& t = p.t;
    auto &a = p.a, &b = p.b;
    auto &ab = p.ab, &ba = p.ba;
    const SuperPeerUrl& url = p.url;
    const SocketAddr &relay_a = p.relay_a, &relay_b = p.relay_b;
    ASSERT_TRUE(t.run_until([&] { return p.connected(); }, 30s));

    for (auto [n, r, other] : {std::tuple{&a, ab, relay_b}, std::tuple{&b, ba, relay_a}}) {
      auto sel = selected(*n, r);
      ASSERT_TRUE(sel);
      const auto& c = sel->connection;
      EXPECT_EQ(c.remote(), other) << "the peer is known by its address behind the face";
      EXPECT_FALSE(c.has_direct_path());
      auto paths = c.snapshot_paths();
      ASSERT_FALSE(paths.empty());
      EXPECT_TRUE(paths[0].via_masque);
      EXPECT_EQ(paths[0].masque_proxy, url_key(url));
      EXPECT_EQ(paths[0].remote_addr, other);
    }
    EXPECT_TRUE(exchange(t, a, ab, ba, 20));
    EXPECT_TRUE(exchange(t, b, ba, ab, 20));
    // The status reads a path's statistics from its snapshot.
    auto sel = selected(a, ab);
    ASSERT_TRUE(sel);
    auto paths = sel->connection.snapshot_paths();
    ASSERT_FALSE(paths.empty());
    EXPECT_GT(paths[0].stats.udp_tx.datagrams, 0u);
    EXPECT_GT(paths[0].stats.udp_rx.datagrams, 0u);
    EXPECT_GT(paths[0].stats.cwnd, 0u);
    EXPECT_GT(paths[0].stats.current_mtu, 0u);
  }
}

// The tunnel a path runs through ends: the path is closed on both sides, and the connection goes
// on over its direct path.
TEST(PeerEndpoint, AnEndedTunnelTakesItsPathsAndTheConnectionKeepsItsDirectPath) {
  for (const auto& ips : kFamilies) {
    SCOPED_TRACE(ips[0]);
    TunnelledPair p(ips[0], ips[1]);
    auto& t = p.t;
    auto &a = p.a, &b = p.b;
    auto &ab = p.ab, &ba = p.ba;
    ASSERT_TRUE(t.run_until([&] { return p.connected(); }, 30s));
    // The dialling side adds a direct path to the same connection.
    const bool a_dialled = !selected(a, ab)->connection.is_server_side();
    TestNode& client = a_dialled ? a : b;
    TestNode& server = a_dialled ? b : a;
    auto cs = selected(client, a_dialled ? ab : ba);
    auto opened = std::make_shared<std::optional<bool>>();
    t.rt.spawn(Opening{const_cast<quorel::Connection&>(cs->connection.connection())
                           .open_path(server.addr, quorel_proto::PathStatus::Available),
                       opened})
        .detach();
    auto paths_of = [&](TestNode& n, const std::shared_ptr<PeerRecord>& r) {
      auto sel = selected(n, r);
      return sel ? sel->connection.snapshot_paths() : std::vector<PathSnapshot>{};
    };
    ASSERT_TRUE(t.run_until(
        [&] { return paths_of(a, ab).size() == 2 && paths_of(b, ba).size() == 2; }, 30s));
    ASSERT_EQ(*opened, true);
    const std::uint64_t id_a = selected(a, ab)->connection.stable_id();

    p.end_tunnel(a);
    p.end_tunnel(b);
    auto only_direct = [&](TestNode& n, const std::shared_ptr<PeerRecord>& r) {
      auto paths = paths_of(n, r);
      return paths.size() == 1 && !paths[0].via_masque && !paths[0].masque_proxy;
    };
    ASSERT_TRUE(t.run_until([&] { return only_direct(a, ab) && only_direct(b, ba); }, 10s));
    EXPECT_EQ(selected(a, ab)->connection.stable_id(), id_a) << "the same connection goes on";
    EXPECT_FALSE(last_closed(ab).has_value());
    EXPECT_EQ(paths_of(a, ab)[0].remote_addr, b.addr);
    EXPECT_TRUE(exchange(t, a, ab, ba, 20));
    EXPECT_TRUE(exchange(t, b, ba, ab, 20));
  }
}

// A node that forgot a connection answers what still comes on it with a stateless reset. The token
// of a path opened after the handshake came over another path (the tunnel, here); the reset
// from the address the path runs to must still end the connection, or one whose close was lost
// would take the peer's traffic until its idle timeout.
TEST(PeerEndpoint, AStatelessResetOnAPathOpenedLaterEndsTheConnection) {
  for (const auto& ips : kFamilies) {
    SCOPED_TRACE(ips[0]);
    TunnelledPair p(ips[0], ips[1]);
    auto& t = p.t;
    ASSERT_TRUE(open_direct_path(p));
    const bool a_dialled = !selected(p.a, p.ab)->connection.is_server_side();
    TestNode& client = a_dialled ? p.a : p.b;
    TestNode& server = a_dialled ? p.b : p.a;
    const auto& to_client = a_dialled ? p.ba : p.ab;
    const auto& to_server = a_dialled ? p.ab : p.ba;
    auto paths = [&](TestNode& n) {
      auto sel = selected(n, &n == &p.a ? p.ab : p.ba);
      return sel ? sel->connection.snapshot_paths().size() : 0;
    };
    ASSERT_TRUE(t.run_until([&] { return paths(p.a) == 2 && paths(p.b) == 2; }, 30s));
    p.end_tunnel(p.a);
    p.end_tunnel(p.b);
    ASSERT_TRUE(t.run_until([&] { return paths(p.a) == 1 && paths(p.b) == 1; }, 10s));
    const auto forgotten = selected(server, to_client)->connection.stable_id();

    // The client closes it while nothing of its gets through, and forgets it.
    const auto ip = [&](TestNode& n) { return asio::ip::make_address(ips[&n == &p.a ? 0 : 1]); };
    t.net.set_link_conditions(ip(client), ip(server), runtime::LinkConditions{.loss = 1.0});
    selected(client, to_server)->connection.close(0, {});
    t.rt.advance(2s);
    t.net.set_link_conditions(ip(client), ip(server), runtime::LinkConditions{});
    (void)const_cast<quorel::Connection&>(selected(server, to_client)->connection.connection())
        .send_datagram(quorel::Bytes::copy_from(std::string("anyone there?")));
    ASSERT_TRUE(t.run_until(
        [&] {
          auto c = last_closed(to_client);
          return c && c->stable_id == forgotten;
        },
        5s));
    EXPECT_EQ(last_closed(to_client)->reason.to_string(), "reset by peer");
  }
}

// Whether the path that carries the node's traffic to the peer runs through a tunnel face.
std::optional<bool> selected_is_relayed(TestNode& n, const std::shared_ptr<PeerRecord>& r) {
  auto sel = selected(n, r);
  if (!sel) return std::nullopt;
  auto id = sel->connection.selected_path();
  if (!id) return std::nullopt;
  for (const auto& p : sel->connection.snapshot_paths()) {
    if (p.id == *id) return p.via_masque;
  }
  return std::nullopt;
}

// Pings from one node answered by the other, 20 ms apart in virtual time: what the overlay's
// pings see of a path that dies under them.
struct PingPong {
  TestNet& t;
  TestNode& a;
  TestNode& b;
  std::shared_ptr<PeerRecord> ab, ba;
  PeerDatagramReceiver at_a{ab}, at_b{ba};
  std::vector<Instant> answered;  // when each answer came back

  void step() {
    if (auto s = selected(a, ab))
      (void)const_cast<quorel::Connection&>(s->connection.connection())
          .send_datagram(quorel::Bytes::copy_from(std::string("ping")));
    struct Drain {
      PingPong* p;
      runtime::Poll<void> poll(runtime::Context& cx) {
        for (;;) {
          auto r = p->at_b.poll_recv(cx);
          if (r.is_pending() || !r.value()) break;
          if (auto s = selected(p->b, p->ba))
            (void)const_cast<quorel::Connection&>(s->connection.connection())
                .send_datagram(quorel::Bytes::copy_from(std::string("pong")));
        }
        for (;;) {
          auto r = p->at_a.poll_recv(cx);
          if (r.is_pending() || !r.value()) break;
          p->answered.push_back(p->t.rt.now());
        }
        return runtime::ready;
      }
    };
    for (int i = 0; i < 20; ++i) {
      t.rt.advance(1ms);
      t.rt.run_until(Drain{this});
    }
  }
  // The longest time without an answer since `from`, up to now.
  Duration longest_silence_since(Instant from) const {
    Instant last = from;
    Duration longest{};
    for (auto at : answered) {
      if (at < from) continue;
      longest = std::max(longest, at - last);
      last = at;
    }
    return std::max(longest, t.rt.now() - last);
  }
};

// Cuts (or restores) the direct link between the pair's two nodes, both ways.
void cut_direct_link(TunnelledPair& p, bool cut = true) {
  runtime::LinkConditions c;
  if (cut) c.loss = 1.0;
  const auto ip_a = asio::ip::make_address("10.0.0.1"), ip_b = asio::ip::make_address("10.0.0.2");
  p.t.net.set_link_conditions(ip_a, ip_b, c);
  p.t.net.set_link_conditions(ip_b, ip_a, c);
}

// The direct path that carries a connection's traffic dies while a relayed path is open beside
// it: both ends find it waiting for answers and move to the relayed path within a second, and
// back once the direct path answers again; the connection never closes.
TEST(PeerEndpoint, ADirectPathThatDiesFailsOverToTheRelayedPathWithinASecondAndBack) {
  TunnelledPair p("10.0.0.1", "10.0.0.2");
  auto& t = p.t;
  auto &a = p.a, &b = p.b;
  ASSERT_TRUE(open_direct_path(p));
  auto on_direct = [&] {
    return selected_is_relayed(a, p.ab) == false && selected_is_relayed(b, p.ba) == false;
  };
  auto on_relay = [&] {
    return selected_is_relayed(a, p.ab) == true && selected_is_relayed(b, p.ba) == true;
  };
  ASSERT_TRUE(t.run_until(on_direct, 30s));
  const std::uint64_t id = selected(a, p.ab)->connection.stable_id();
  PingPong pings{t, a, b, p.ab, p.ba};
  for (int i = 0; i < 50; ++i) pings.step();
  EXPECT_LT(pings.longest_silence_since(t.rt.now() - 900ms), 100ms) << "pings flow directly";

  cut_direct_link(p);
  const Instant cut_at = t.rt.now();
  while (!on_relay() && t.rt.now() - cut_at < 20s) {
    pings.step();
  }
  ASSERT_TRUE(on_relay()) << "still on the dead path after 20 s";
  for (int i = 0; i < 100; ++i) pings.step();
  EXPECT_LE(pings.longest_silence_since(cut_at), 1s) << "pings went unanswered too long";

  cut_direct_link(p, false);
  const Instant lifted_at = t.rt.now();
  while (!on_direct() && t.rt.now() - lifted_at < 20s) pings.step();
  EXPECT_TRUE(on_direct()) << "the direct path answers again";
  EXPECT_EQ(selected(a, p.ab)->connection.stable_id(), id) << "the same connection goes on";
  EXPECT_FALSE(last_closed(p.ab).has_value());
}

// A connection with a relayed path beside its direct one is looked at for failover several times
// a second between its peer's passes: each look chooses the path on that connection alone, and
// the peer's convergence pass waits for its own deadline.
TEST(PeerEndpointDriver, AFailoverLookChoosesThePathWithoutAConvergencePass) {
  TunnelledPair p("10.0.0.1", "10.0.0.2");
  auto& t = p.t;
  auto& a = p.a;
  ASSERT_TRUE(open_direct_path(p));
  ASSERT_TRUE(t.run_until([&] { return selected_is_relayed(a, p.ab) == false; }, 30s));
  const auto& r = p.ab;
  // Step through idle time until a look falls due well before the peer's next pass.
  int looked = 0;
  for (int i = 0; i < 200 && looked < 3; ++i) {
    t.rt.run_until_stalled();
    const auto now = t.rt.now();
    if (!r->failover_due || (r->pass_due && *r->pass_due <= *r->failover_due + 300ms)) {
      t.rt.advance(50ms);
      continue;
    }
    const auto passes = r->convergence_passes.load();
    const auto looks = r->failover_looks.load();
    t.rt.advance(std::max(*r->failover_due - now, Duration{}));
    t.rt.run_until_stalled();
    EXPECT_GT(r->failover_looks.load(), looks) << "the look fell due";
    EXPECT_EQ(r->convergence_passes.load(), passes) << "a look ran a convergence pass";
    ++looked;
  }
  EXPECT_EQ(looked, 3) << "no look fell due between passes";
  EXPECT_EQ(selected_is_relayed(a, p.ab), false);
}

// The pair's connection once it carries its traffic on the direct path beside the relayed one
// and the settle instants and the relayed path's retirement are behind; none when it never did.
std::optional<SelectedConnection> settle_on_direct_path(TunnelledPair& p) {
  if (!open_direct_path(p)) return std::nullopt;
  if (!p.t.run_until([&] { return selected_is_relayed(p.a, p.ab) == false; }, 30s))
    return std::nullopt;
  p.t.rt.advance(10s);
  p.t.rt.run_until_stalled();
  return selected(p.a, p.ab);
}

// An idle connection with a relayed path beside its direct one is not looked at on a timer: a
// look that finds nothing moved on its paths waits for the datapath's next datagram, and only its
// peer's periodic passes, which weigh the paths that the keep-alives moved, look at it meanwhile.
TEST(PeerEndpointDriver, AnIdleTwoPathConnectionIsLookedAtOnlyAfterItsPeersPasses) {
  TunnelledPair p("10.0.0.1", "10.0.0.2");
  auto& t = p.t;
  auto& a = p.a;
  const auto sel = settle_on_direct_path(p);
  ASSERT_TRUE(sel);
  const auto& r = p.ab;
  const auto looks = r->failover_looks.load();
  const auto passes = r->convergence_passes.load();
  const auto read = sel->connection.activity_reads();
  for (int i = 0; i < 600; ++i) {
    t.rt.advance(50ms);
    t.rt.run_until_stalled();
  }
  const auto looked = r->failover_looks.load() - looks;
  const auto passed = r->convergence_passes.load() - passes;
  const auto reads = sel->connection.activity_reads() - read;
  // A look every 500 ms would have made 60 in these 30 s.
  EXPECT_LE(looked, passed) << looked << " looks beside " << passed << " passes";
  EXPECT_LE(looked, 12u) << "an idle connection looked at on a timer";
  EXPECT_LE(reads, looked) << reads << " reads of the paths' activity in " << looked << " looks";
  EXPECT_EQ(selected_is_relayed(a, p.ab), false);
}

// A peer's periodic re-evaluation and the connection's failover look fall on the same instant
// of the shared grid: the pass weighs the connection's paths once, not again for the look.
TEST(PeerEndpointDriver, APassWeighsAConnectionsPathsOnceWhenItsLookIsDueToo) {
  TunnelledPair p("10.0.0.1", "10.0.0.2");
  auto& t = p.t;
  auto& a = p.a;
  const auto sel = settle_on_direct_path(p);
  ASSERT_TRUE(sel);
  const auto& r = p.ab;
  int passes = 0;
  for (int i = 0; i < 300; ++i) {
    const auto passed = r->convergence_passes.load();
    const auto weighed = sel->connection.path_selections();
    t.rt.advance(50ms);
    t.rt.run_until_stalled();
    if (r->convergence_passes.load() == passed) continue;
    ++passes;
    EXPECT_LE(sel->connection.path_selections() - weighed, 1u) << "pass " << passes;
  }
  EXPECT_GE(passes, 2) << "no re-evaluation in 15 s";
  EXPECT_EQ(selected_is_relayed(a, p.ab), false);
}

// The direct path of a connection that has been idle long enough for its failover look to wait
// for its datagrams dies: the first datagrams sent on it wake a look, and the connection moves to
// the relayed path as soon as the path turns stale, not at its peer's next periodic pass.
TEST(PeerEndpointDriver, AnIdleConnectionsFirstDatagramsOnADeadDirectPathFailItOverOnceItIsStale) {
  TunnelledPair p("10.0.0.1", "10.0.0.2");
  auto& t = p.t;
  auto &a = p.a, &b = p.b;
  const auto sel = settle_on_direct_path(p);
  ASSERT_TRUE(sel);
  ASSERT_TRUE(t.run_until([&] { return selected_is_relayed(b, p.ba) == false; }, 5s));
  const auto& r = p.ab;
  // Just after a keep-alive's round, when a look has nothing to wait for but a datagram.
  const auto sent = sel->connection.connection().stats().udp_tx.datagrams;
  ASSERT_TRUE(t.run_until(
      [&] { return sel->connection.connection().stats().udp_tx.datagrams != sent; }, 10s));
  t.rt.advance(1s);
  t.rt.run_until_stalled();
  ASSERT_TRUE(!r->failover_due || *r->failover_due > t.rt.now() + 1s)
      << "the idle connection's look is still on a timer";
  cut_direct_link(p);
  const Instant cut_at = t.rt.now();
  PingPong pings{t, a, b, p.ab, p.ba};
  while (selected_is_relayed(a, p.ab) != true && t.rt.now() - cut_at < 20s) pings.step();
  ASSERT_EQ(selected_is_relayed(a, p.ab), true) << "still on the dead path after 20 s";
  // The direct path turns stale 300 ms after its first unanswered datagram.
  EXPECT_LE(t.rt.now() - cut_at, 500ms) << "the failover waited for a pass";
}

// While a connection carries only keep-alives and their acknowledgements, its looks stay on the
// idle grid: none falls on an instant of the busy grid between two idle ones. Once the datapath
// sends on it, its looks come every 250 ms.
TEST(PeerEndpointDriver, OnlyTheDatapathsDatagramsPutAConnectionsLooksOnTheBusyGrid) {
  TunnelledPair p("10.0.0.1", "10.0.0.2");
  auto& t = p.t;
  const auto sel = settle_on_direct_path(p);
  ASSERT_TRUE(sel);
  const auto& r = p.ab;
  auto busy_only = [](Instant at) {
    const auto since = at.time_since_epoch();
    return since % kFailoverPoll == Duration{} && since / kFailoverPoll % 2 == 1;
  };
  std::optional<Instant> last;
  int dues = 0, on_busy_grid = 0;
  auto note_due = [&] {
    if (!r->failover_due || r->failover_due == last) return;
    last = r->failover_due;
    ++dues;
    if (busy_only(*last)) ++on_busy_grid;
  };
  const auto sent = sel->connection.connection().stats().udp_tx.datagrams;
  for (int i = 0; i < 600; ++i) {  // 30 s: every path's keep-alives, several times
    t.rt.advance(50ms);
    t.rt.run_until_stalled();
    note_due();
  }
  ASSERT_GT(sel->connection.connection().stats().udp_tx.datagrams, sent) << "no keep-alive sent";
  EXPECT_GE(dues, 6) << "the keep-alives' rounds set no look";
  EXPECT_EQ(on_busy_grid, 0) << "looks on the busy grid of " << dues << " while idle";
  PingPong pings{t, p.a, p.b, p.ab, p.ba};
  dues = on_busy_grid = 0;
  for (int i = 0; i < 100; ++i) {  // 2 s of pings
    pings.step();
    note_due();
  }
  EXPECT_GE(on_busy_grid, 3) << "looks on the busy grid of " << dues << " under pings";
}

// A relayed connection advertises the relay candidates of the super peer its relayed path runs
// through, not those of the node's other super peers.
TEST(PeerEndpoint, ARelayedConnectionAdvertisesOnlyTheRelayCandidatesOfItsSuperPeer) {
  const SuperPeerUrl url2 = testing::test_super_peer_url(2);
  const SocketAddr relay2_a{base::Ipv4Addr{{203, 0, 113, 2}}, 40001};
  TunnelledPair p("fd00::1", "fd00::2", {url2});
  auto& t = p.t;
  (void)p.a.endpoint->event_sender().send(StateEvent{url2, StateEvent::RelayTargets{{relay2_a}}});
  ASSERT_TRUE(t.run_until([&] { return p.connected(); }, 30s));
  const auto sel = selected(p.a, p.ab);
  ASSERT_TRUE(sel);
  const auto proxy = sel->connection.settled_relay_proxy();
  ASSERT_TRUE(std::holds_alternative<std::string>(proxy));
  EXPECT_EQ(std::get<std::string>(proxy), url_key(p.url));
  auto advertised = sel->connection.connection().nat_local_addresses();
  ASSERT_TRUE(advertised);
  EXPECT_EQ(*advertised, std::vector<SocketAddr>{p.relay_a});
}

// A connection advertises the relay candidates of the super peers in its peer's signalling scope
// and none of the others': from the moment it is recorded, and again whenever the scope changes.
TEST(PeerEndpoint, AConnectionAdvertisesTheRelayCandidatesOfItsSignallingScopeOnly) {
  const SuperPeerUrl sp1 = testing::test_super_peer_url(1), sp2 = testing::test_super_peer_url(2);
  const SocketAddr relay1{base::Ipv4Addr{{198, 18, 1, 1}}, 40001};
  const SocketAddr relay2{base::Ipv4Addr{{198, 18, 2, 2}}, 40001};
  TestNet t;
  auto& a = t.add_node("10.0.0.1");
  auto& b = t.add_node("10.0.0.2");
  t.join_super_peers(a, {sp1, sp2});
  t.join_super_peers(b, {sp1, sp2});
  (void)a.endpoint->event_sender().send(StateEvent{sp1, StateEvent::RelayTargets{{relay1}}});
  (void)a.endpoint->event_sender().send(StateEvent{sp2, StateEvent::RelayTargets{{relay2}}});
  auto ab = a.want(b.pk());
  ab->set_signalling_scope(std::set<std::string>{url_key(sp1)});
  auto ba = b.want(a.pk());
  ASSERT_TRUE(t.run_until([&] { return selected(a, ab) && selected(b, ba); }, 10s));
  t.rt.advance(3s);  // a crossed second dial settles
  ASSERT_TRUE(selected(a, ab));
  const auto id = selected(a, ab)->connection.stable_id();
  auto advertised = [&] {
    std::set<std::string> out;
    if (auto sel = selected(a, ab)) {
      if (auto got = sel->connection.connection().nat_local_addresses()) {
        for (const auto& addr : *got) out.insert(base::to_string(addr));
      }
    }
    return out;
  };
  const std::string host = base::to_string(a.addr);
  const std::string r1 = base::to_string(relay1), r2 = base::to_string(relay2);
  struct Step {
    const char* name;
    std::optional<std::set<std::string>> rescope;  // none: as the connection was recorded
    std::set<std::string> want;
  };
  for (const Step& step :
       {Step{"recorded under sp1's scope", std::nullopt, {host, r1}},
        Step{"moved to sp2", std::set<std::string>{url_key(sp2)}, {host, r2}},
        Step{"both", std::set<std::string>{url_key(sp1), url_key(sp2)}, {host, r1, r2}},
        Step{"an empty scope admits none", std::set<std::string>{}, {host}}}) {
    SCOPED_TRACE(step.name);
    if (step.rescope) {
      auto conn = a.endpoint->find_connection(id);
      ASSERT_TRUE(conn);
      conn->register_connection_nat_traversal(*step.rescope);
    }
    t.run_until([&] { return advertised() == step.want; }, 5s);
    EXPECT_EQ(advertised(), step.want);
  }
}

// The dialling side adds a direct path and a second relayed path through another super peer's
// tunnel: re-evaluation keeps one relayed path and closes the redundant one on the connection,
// while the direct path carries the traffic and the connection goes on.
TEST(PeerEndpoint, ARedundantRelayedPathIsClosedAndTheDirectAndSettledRelayedPathsStay) {
  TunnelledPair p;
  auto& t = p.t;
  auto &a = p.a, &b = p.b;
  auto &ab = p.ab, &ba = p.ba;
  ASSERT_TRUE(t.run_until([&] { return p.connected(); }, 30s));
  const bool a_dialled = !selected(a, ab)->connection.is_server_side();
  TestNode& client = a_dialled ? a : b;
  TestNode& server = a_dialled ? b : a;
  const auto& cr = a_dialled ? ab : ba;
  const auto& sr = a_dialled ? ba : ab;

  // A second super peer whose tunnels join the two nodes under other relay addresses.
  const SuperPeerUrl url2 = testing::test_super_peer_url(2);
  const SocketAddr relay2_client{base::Ipv4Addr{{203, 0, 113, 2}}, 40001};
  const SocketAddr relay2_server{base::Ipv4Addr{{203, 0, 113, 2}}, 40002};
  auto faces2 = std::make_shared<Faces>();
  for (auto [n, relay] : {std::pair{&client, relay2_client}, std::pair{&server, relay2_server}}) {
    faces2->emplace_back(relay, std::make_shared<transport::TunnelFace>(
                                    n->transport->open_tunnel_face(url_key(url2))));
  }
  for (auto& [relay, face] : *faces2) t.rt.spawn(FaceRelay{face, relay, faces2}).detach();
  const auto mapped = client.transport->faces_for_super_peer(url_key(url2), relay2_server);
  ASSERT_TRUE(mapped);

  auto& conn = const_cast<quorel::Connection&>(selected(client, cr)->connection.connection());
  const std::uint64_t id = selected(client, cr)->connection.stable_id();
  auto direct = std::make_shared<std::optional<bool>>();
  auto relayed = std::make_shared<std::optional<bool>>();
  t.rt.spawn(Opening{conn.open_path(server.addr, quorel_proto::PathStatus::Backup), direct})
      .detach();
  t.rt.spawn(Opening{conn.open_path(*mapped, quorel_proto::PathStatus::Backup), relayed}).detach();
  auto paths_of = [&](TestNode& n, const std::shared_ptr<PeerRecord>& r) {
    auto sel = selected(n, r);
    return sel ? sel->connection.snapshot_paths() : std::vector<PathSnapshot>{};
  };
  auto count = [](const std::vector<PathSnapshot>& paths, bool via_masque) {
    return std::count_if(paths.begin(), paths.end(),
                         [&](const PathSnapshot& s) { return s.via_masque == via_masque; });
  };
  // The path ids the relayed paths on the client have, when it has both.
  std::set<std::uint32_t> relayed_ids;
  ASSERT_TRUE(t.run_until(
      [&] {
        const auto paths = paths_of(client, cr);
        if (count(paths, true) != 2 || count(paths, false) != 1) return false;
        for (const auto& s : paths)
          if (s.via_masque) relayed_ids.insert(s.id);
        return true;
      },
      10s));
  ASSERT_EQ(*direct, true);
  ASSERT_EQ(*relayed, true);

  auto settled = [&](TestNode& n, const std::shared_ptr<PeerRecord>& r) {
    const auto paths = paths_of(n, r);
    return count(paths, true) == 1 && count(paths, false) == 1;
  };
  ASSERT_TRUE(t.run_until([&] { return settled(client, cr) && settled(server, sr); }, 20s))
      << "the redundant relayed path stays open";
  // The kept relayed path is one of the two, and it stays once settled.
  const auto kept = paths_of(client, cr);
  for (const auto& s : kept) {
    if (s.via_masque) {
      EXPECT_TRUE(relayed_ids.contains(s.id));
    }
  }
  (void)t.run_until([] { return false; }, 15s);
  EXPECT_TRUE(settled(client, cr));
  EXPECT_EQ(selected(client, cr)->connection.stable_id(), id) << "the same connection goes on";
  EXPECT_FALSE(last_closed(cr).has_value());
  EXPECT_TRUE(selected(client, cr)->connection.has_direct_path());
  EXPECT_TRUE(exchange(t, client, cr, sr, 20));
  EXPECT_TRUE(exchange(t, server, sr, cr, 20));
}

// A connection whose only path ran through the ended tunnel is closed, and each side records it
// as transport retired (the close itself cannot reach the peer any more); also when the super
// peer had withdrawn its relay targets before the tunnel ended.
TEST(PeerEndpoint, AConnectionLeftWithoutItsTunnelIsClosedAsTransportRetired) {
  for (const bool withdrawn : {false, true}) {
    SCOPED_TRACE(withdrawn);
    TunnelledPair p;
    auto& t = p.t;
    auto &ab = p.ab, &ba = p.ba;
    ASSERT_TRUE(t.run_until([&] { return p.connected(); }, 30s));
    for (auto* n : {&p.a, &p.b}) {
      if (withdrawn)
        (void)n->endpoint->event_sender().send(StateEvent{p.url, StateEvent::RelayTargets{{}}});
    }
    t.rt.advance(100ms);
    ASSERT_TRUE(p.connected());
    p.end_tunnel(p.a);
    p.end_tunnel(p.b);
    ASSERT_TRUE(t.run_until([&] { return last_closed(ab) && last_closed(ba); }, 10s));
    for (const auto& r : {ab, ba}) {
      const ClosedConnection c = *last_closed(r);
      EXPECT_EQ(c.close_marker, static_cast<std::uint8_t>(PeerCloseReason::TransportRetired))
          << c.reason.to_string();
      EXPECT_EQ(testing::open_connections(r), 0u);
    }
  }
}

// A node's tunnel is replaced by another at the same super peer (its client moved from HTTP/2 to
// HTTP/3): its own connection through the old tunnel is retired, but the peer's cannot hear of
// it and would hold it, receiving nothing, until its 30 s idle timeout. The mover offers its new
// relay address at once, though it offered a moment ago, and dials again what it had dialled:
// the peer's connection to the old address gives way, goes once the probe window has passed in
// silence, and the pair talks through the new tunnel well before the peer with the greater key
// would dial after its 5 s wait. Whichever of the two moves; also while a dial of the mover's to
// an address of the peer that does not answer (behind its NAT, say) is still under way, which
// makes the peer's offers, unchanged, no reason to dial.
TEST(PeerEndpoint, APeerThatMovedItsTunnelIsReachedThroughTheNewOneBeforeAnIdleTimeout) {
  for (const bool smaller_moves : {true, false}) {
    SCOPED_TRACE(smaller_moves ? "the smaller key moves" : "the greater key moves");
    TunnelledPair p;
    auto& t = p.t;
    const bool a_moves = (p.a.pk().bytes() < p.b.pk().bytes()) == smaller_moves;
    TestNode& mover = a_moves ? p.a : p.b;
    TestNode& other = a_moves ? p.b : p.a;
    const SocketAddr unanswered{base::Ipv4Addr{{198, 51, 100, 9}}, 4433};
    other.endpoint->set_host_candidates({unanswered});
    ASSERT_TRUE(t.run_until([&] { return p.connected(); }, 30s));
    const auto& to_mover = a_moves ? p.ba : p.ab;
    const auto& to_other = a_moves ? p.ab : p.ba;
    ASSERT_TRUE(exchange(t, other, to_mover, to_other, 10));
    const std::uint64_t held = selected(other, to_mover)->connection.stable_id();
    const SocketAddr moved{base::Ipv4Addr{{203, 0, 113, 1}}, 40003};

    p.move_tunnel(mover, moved);
    auto through_new_tunnel = [&] {
      auto s = selected(other, to_mover);
      return s && s->connection.stable_id() != held && selected(mover, to_other) &&
             s->connection.remote() == moved;
    };
    ASSERT_TRUE(t.run_until(through_new_tunnel, 1s));
    EXPECT_TRUE(exchange(t, other, to_mover, to_other, 20));
    EXPECT_TRUE(exchange(t, mover, to_other, to_mover, 20));
    ASSERT_TRUE(t.run_until(
        [&] {
          auto c = last_closed(to_mover);
          return c && c->stable_id == held;
        },
        kRestartProbeWindow + 1s));
    EXPECT_EQ(last_closed(to_mover)->close_marker,
              static_cast<std::uint8_t>(PeerCloseReason::PathsStale));
    EXPECT_TRUE(exchange(t, other, to_mover, to_other, 20));
  }
}

// The node with the smaller key moves its tunnel before it heard any offer of its peer: the
// peer's offers, its answer to the first one among them, went to the old tunnel and were lost.
// Knowing nothing of the peer, the mover cannot dial; the peer has the greater key and waits for
// the offer exchange to settle before it dials. Hearing the mover's new relay address while it
// holds no connection, the peer answers at once, and the mover dials.
TEST(PeerEndpoint, APeerWhoseOffersWentToATunnelThatMovedIsAnsweredAtOnce) {
  TunnelledPair p;
  auto& t = p.t;
  const bool a_smaller = p.a.pk().bytes() < p.b.pk().bytes();
  TestNode& mover = a_smaller ? p.a : p.b;
  TestNode& other = a_smaller ? p.b : p.a;
  auto& lost = *other.super_peers.at(url_key(p.url));
  lost.drop = true;
  ASSERT_FALSE(t.run_until([&] { return p.connected(); }, 500ms));
  ASSERT_FALSE(lost.sent.empty()) << "the peer offered";
  lost.drop = false;
  p.move_tunnel(mover, SocketAddr{base::Ipv4Addr{{203, 0, 113, 1}}, 40003});
  EXPECT_TRUE(t.run_until([&] { return p.connected(); }, 1s));
}

// What the two ends hold once a race has had its time to settle: each end's one open
// connection, selected; none when an end holds another number or selected none.
std::optional<std::pair<SelectedConnection, SelectedConnection>> settled_on_one(
    TestNet& t, TestNode& x, const std::shared_ptr<PeerRecord>& xr, TestNode& y,
    const std::shared_ptr<PeerRecord>& yr) {
  t.rt.advance(3s);
  const auto nx = testing::open_connections(xr);
  const auto ny = testing::open_connections(yr);
  EXPECT_EQ(nx, 1u);
  EXPECT_EQ(ny, 1u);
  auto sx = selected(x, xr);
  auto sy = selected(y, yr);
  if (nx != 1 || ny != 1 || !sx || !sy) return std::nullopt;
  return std::pair{*sx, *sy};
}

TEST(PeerEndpoint, TwoNodesConvergeOnOneConnectionAndCarryDatagrams) {
  TestNet t;
  auto& a = t.add_node("10.0.0.1");
  auto& b = t.add_node("10.0.0.2");
  t.join_super_peers(a, {testing::test_super_peer_url()});
  t.join_super_peers(b, {testing::test_super_peer_url()});
  auto ab = a.want(b.pk());
  auto ba = b.want(a.pk());
  ASSERT_TRUE(t.run_until([&] { return selected(a, ab) && selected(b, ba); }, 10s));
  // Both may have dialled; after the race settles each side keeps the same single connection.
  auto settled = settled_on_one(t, a, ab, b, ba);
  ASSERT_TRUE(settled);
  const auto& [sa, sb] = *settled;
  EXPECT_NE(sa.connection.is_server_side(), sb.connection.is_server_side());
  EXPECT_TRUE(sa.connection.has_direct_path());
  // Each side advertises its local candidate for NAT traversal.
  for (const auto* s : {&sa, &sb}) {
    auto advertised = s->connection.connection().nat_local_addresses();
    ASSERT_TRUE(advertised);
    const SocketAddr own = s == &sa ? a.addr : b.addr;
    EXPECT_NE(std::find(advertised->begin(), advertised->end(), own), advertised->end());
  }
  std::uint64_t allocations = 0;
  EXPECT_TRUE(exchange(t, a, ab, ba, 1000, 0, &allocations));
  EXPECT_TRUE(exchange(t, b, ba, ab, 1000));
  // The datapath reads every datagram through the receiver: it holds what it has not handed out
  // without allocating.
  EXPECT_EQ(allocations, 0u) << "heap allocations reading 936 datagrams";
  // Runs shorter and longer than what one connection read hands over.
  EXPECT_TRUE(exchange(t, a, ab, ba, 1000, 7));
  EXPECT_TRUE(exchange(t, b, ba, ab, 1000, 64));
}

// What the status shows as the next offer is the schedule the driver keeps: while the peer is not
// reached, the establishment interval after the offer that went, then the one after the next;
// once a direct connection stands, none.
TEST(PeerEndpoint, TheNextOfferIsTheEstablishmentScheduleUntilADirectPathStands) {
  TestNet t;
  auto& a = t.add_node("10.0.0.1");
  auto& b = t.add_node("10.0.0.2");
  t.join_super_peers(a, {testing::test_super_peer_url()});
  auto ab = a.want(b.pk());
  auto& sp = a.super_peers.begin()->second;
  auto next_in = [&] {
    auto n = ab->next_offer();
    return n ? std::optional(n->at - t.rt.now()) : std::nullopt;
  };
  for (std::size_t offers = 1; offers <= 2; ++offers) {
    ASSERT_TRUE(t.run_until([&] { return sp->sent.size() == offers; }, 31s));
    auto in = next_in();
    ASSERT_TRUE(in) << "after offer " << offers;
    EXPECT_GT(*in, 29s);
    EXPECT_LE(*in, 30s);
    EXPECT_EQ(ab->next_offer()->cadence, 0);
  }
  t.join_super_peers(b, {testing::test_super_peer_url()});
  auto ba = b.want(a.pk());
  ASSERT_TRUE(t.run_until([&] { return selected(a, ab) && selected(b, ba); }, 10s));
  ASSERT_TRUE(t.run_until([&] { return !ab->next_offer(); }, 10s));
  EXPECT_TRUE(selected(a, ab)->connection.has_direct_path());
}

// A hub with `n` peers, every connection selected at both ends and settled.
struct HubWithPeers {
  TestNet t;
  TestNode& hub = t.add_node("10.0.0.1");
  std::vector<TestNode*> peers;
  std::vector<std::shared_ptr<PeerRecord>> at_hub, at_peer;

  explicit HubWithPeers(int n) {
    t.join_super_peers(hub, {testing::test_super_peer_url()});
    for (int i = 0; i < n; ++i) {
      const std::string ip = "10.0.1." + std::to_string(i + 1);
      auto& p = t.add_node(ip.c_str());
      t.join_super_peers(p, {testing::test_super_peer_url()});
      peers.push_back(&p);
    }
    for (auto* p : peers) {
      at_hub.push_back(hub.want(p->pk()));
      at_peer.push_back(p->want(hub.pk()));
    }
  }
  bool connect() {
    const bool up = t.run_until(
        [&] {
          for (std::size_t i = 0; i < peers.size(); ++i) {
            if (!selected(hub, at_hub[i]) || !selected(*peers[i], at_peer[i])) return false;
          }
          return true;
        },
        20s);
    t.rt.advance(3s);
    t.rt.run_until_stalled();
    return up;
  }
  std::vector<std::uint64_t> passes() const {
    std::vector<std::uint64_t> out;
    for (const auto& r : at_hub) out.push_back(r->convergence_passes.load());
    return out;
  }
  std::vector<std::uint64_t> visits() const {
    std::vector<std::uint64_t> out;
    for (const auto& r : at_hub) out.push_back(r->driver_visits.load());
    return out;
  }
  // The peer marks its path to the hub a backup: the hub hears it on that connection only.
  void move_path(int i) {
    auto sel = selected(*peers[i], at_peer[i]);
    ASSERT_TRUE(sel);
    auto path = sel->connection.connection().path(quorel_proto::PathId{0});
    ASSERT_TRUE(path);
    ASSERT_TRUE(path->set_status(quorel_proto::PathStatus::Backup));
    t.rt.advance(50ms);
    t.rt.run_until_stalled();
  }
};

// A hub connected to many idle peers: a wake of one peer's connection converges that peer alone,
// so an idle node's work follows what its peers do rather than how many it has; a change of the
// hub's own candidates still reaches every peer.
TEST(PeerEndpointDriver, AWakeOfOnePeersConnectionConvergesThatPeerAlone) {
  constexpr int kPeers = 8;
  HubWithPeers h(kPeers);
  ASSERT_TRUE(h.connect());
  // Frozen virtual time: nothing is due, so only what the test does wakes the hub's driver.
  const auto idle = h.passes();
  const auto idle_visits = h.visits();
  h.t.rt.run_until_stalled();
  ASSERT_EQ(h.passes(), idle);

  h.move_path(2);
  const auto woken = h.passes();
  const auto woken_visits = h.visits();
  for (int i = 0; i < kPeers; ++i) {
    if (i == 2) {
      EXPECT_GT(woken[i], idle[i]) << "the woken peer was not converged";
    } else {
      EXPECT_EQ(woken[i], idle[i]) << "peer " << i << " was converged for another peer's wake";
      // Not even looked at: a step's work follows the peers that moved, not all peers.
      EXPECT_EQ(woken_visits[i], idle_visits[i]) << "peer " << i << " was visited";
    }
  }

  // A new host candidate of the hub concerns every peer.
  h.hub.endpoint->set_host_candidates(
      {h.hub.addr, SocketAddr{base::Ipv4Addr{{10, 0, 9, 1}}, 4433}});
  h.t.rt.run_until_stalled();
  const auto moved = h.passes();
  for (int i = 0; i < kPeers; ++i) EXPECT_GT(moved[i], woken[i]) << "peer " << i;
}

// A wake of the whole endpoint (a connection recorded, a peer wanted) may come while a step runs
// whose pass over that peer is behind it, its waker taken by the wake that began it. The wake is
// owed to the step's end, not lost until the peer's own deadline comes.
TEST(PeerEndpointDriver, AWakeWhileAStepHoldsTheWakerBringsAPassOverEveryPeer) {
  constexpr int kPeers = 3;
  HubWithPeers h(kPeers);
  ASSERT_TRUE(h.connect());
  const auto idle = h.visits();
  // The step under way: woken for the first peer's connection, after its waker was taken.
  auto held = h.hub.endpoint->inner()->lock()->take_driver_waker();
  ASSERT_TRUE(held);
  h.hub.endpoint->inner()->wake_driver();
  h.move_path(0);
  const auto after = h.visits();
  for (int i = 0; i < kPeers; ++i) EXPECT_GT(after[i], idle[i]) << "peer " << i;
  // Owed once: an idle endpoint wakes no more.
  h.t.rt.run_until_stalled();
  EXPECT_EQ(h.visits(), after);
}

// Two nodes told apart by their keys: `hi` has the greater one, which waits for the offer exchange
// before it dials.
struct KeyedPair {
  TestNet t;
  TestNode& a = t.add_node("10.0.0.1");
  TestNode& b = t.add_node("10.0.0.2");
  TestNode& hi = a.pk().bytes() > b.pk().bytes() ? a : b;
  TestNode& lo = &hi == &a ? b : a;
};

// The node with the greater key waits until the peer's offer is 5 s old before it dials; the
// other dials as soon as its offer arrives. Offers timed so that both dials cross on the wire race
// two connections: both ends keep the same one (initiated by the same node), and the loser is
// closed with code 4.
TEST(PeerEndpoint, SimultaneousMutualDialsConvergeOnTheSameConnection) {
  std::mt19937 rng(2718);
  int raced = 0;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    KeyedPair p;
    auto& [t, a, b, hi, lo] = p;
    const auto delay = std::chrono::milliseconds(5 + rng() % 46);
    t.net.set_default_conditions(runtime::LinkConditions{.delay = delay});
    auto hl = hi.want(lo.pk());
    auto lh = lo.want(hi.pk());
    inject_offer(hi, lo.pk(), {lo.addr}, 1ull << 32);
    t.rt.run_until_stalled();
    t.rt.advance(5s - std::chrono::milliseconds(rng() % delay.count()));
    inject_offer(lo, hi.pk(), {hi.addr}, 2ull << 32);
    ASSERT_TRUE(t.run_until([&] { return selected(hi, hl) && selected(lo, lh); }, 10s));
    auto settled = settled_on_one(t, hi, hl, lo, lh);
    ASSERT_TRUE(settled);
    const auto& [sh, sl] = *settled;
    EXPECT_NE(sh.connection.is_server_side(), sl.connection.is_server_side());
    // Other things equal, the connection the smaller key initiated stays.
    EXPECT_TRUE(sh.connection.is_server_side());
    auto ch = last_closed(hl);
    auto cl = last_closed(lh);
    EXPECT_EQ(ch.has_value(), cl.has_value());
    if (!ch || !cl) continue;
    ++raced;
    for (const auto& c : {*ch, *cl}) {
      auto* by_peer = std::get_if<ConnectionCloseReason::ClosedByPeer>(&c.reason.v);
      const bool we_closed = c.close_marker == static_cast<std::uint8_t>(PeerCloseReason::LostRace);
      EXPECT_TRUE(we_closed || (by_peer && by_peer->code == 4)) << c.reason.to_string();
    }
  }
  // The timing above makes the dials cross in most rounds; without races the test shows nothing.
  EXPECT_GE(raced, 25);
}

// The greater key's end closes its own connection once the smaller key's dial arrives, a second
// later while it carries traffic. The smaller key may give up that dial even so (its driver saw
// the greater key's connection first and its dial task had not yet taken the finished
// handshake): the connection both ends still hold stays, and the pair is not left without one
// until the next offer.
TEST(PeerEndpoint, AConnectionThatLostARaceStaysWhenTheWinnerGoesBeforeItCloses) {
  KeyedPair p;
  auto& [t, a, b, hi, lo] = p;
  t.net.set_default_conditions(runtime::LinkConditions{.delay = 10ms});
  auto hl = hi.want(lo.pk());
  auto lh = lo.want(hi.pk());
  inject_offer(hi, lo.pk(), {lo.addr}, 1ull << 32);
  ASSERT_TRUE(t.run_until([&] { return selected(hi, hl) && selected(lo, lh); }, 10s));
  const auto kept = selected(hi, hl)->connection.stable_id();
  ASSERT_FALSE(selected(hi, hl)->connection.is_server_side());
  // The smaller key's dial, outside its dial table, as the one its driver is about to give up.
  t.rt.spawn(candidate_dial(PeerEndpointCandidateAttempt({}, hi.addr, hi.pk(), *lo.endpoint,
                                                         CandidateKind::Host),
                            lh, hi.addr, CandidateKind::Host))
      .detach();
  auto outgoing = [&]() -> std::optional<WatchedConnection> {
    auto g = lh->connections.lock();
    for (const auto& [id, e] : (*g)->entries)
      if (!e.connection.is_server_side()) return e.connection;
    return std::nullopt;
  };
  // Accepted at the greater key's end, which closes its own connection a second later.
  ASSERT_TRUE(t.run_until(
      [&] { return outgoing().has_value() && (*hl->connections.lock())->entries.size() == 2; },
      5s));
  outgoing()->close(0, {});  // the give-up's abort
  auto settled = settled_on_one(t, hi, hl, lo, lh);
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->first.connection.stable_id(), kept);
  EXPECT_TRUE(settled->second.connection.is_server_side());
  EXPECT_TRUE(exchange(t, hi, hl, lh, 20));
  EXPECT_TRUE(exchange(t, lo, lh, hl, 20));
}

TEST(PeerEndpoint, AnUnwantedPeerIsClosedWithUnknownPeer) {
  TestNet t;
  auto& a = t.add_node("10.0.0.1");
  auto& b = t.add_node("10.0.0.2");
  auto ab = a.want(b.pk());
  inject_offer(a, b.pk(), {b.addr}, 7ull << 32);
  ASSERT_TRUE(t.run_until([&] { return last_closed(ab).has_value(); }, 10s));
  auto c = last_closed(ab);
  auto* by_peer = std::get_if<ConnectionCloseReason::ClosedByPeer>(&c->reason.v);
  ASSERT_TRUE(by_peer) << c->reason.to_string();
  EXPECT_EQ(by_peer->code, 3u);
  EXPECT_EQ(by_peer->reason, PeerCloseReason::UnknownPeer);
  EXPECT_EQ(c->reason.to_string(), "closed by peer: unknown peer (code 3)");
}

TEST(PeerEndpoint, ADialThatReachesAnotherNodeFailsItsIdentityCheck) {
  tavrine_p2p_proto::testing::LogCapture log;
  TestNet t;
  auto& a = t.add_node("10.0.0.1");
  auto& b = t.add_node("10.0.0.2");
  auto& c = t.add_node("10.0.0.3");
  auto ab = a.want(b.pk());
  c.want(a.pk());
  // B's offer names C's address: A's dial reaches C, whose key is not B's.
  inject_offer(a, b.pk(), {c.addr}, 3ull << 32);
  ASSERT_TRUE(t.run_until(
      [&] {
        return ab->dial_snapshot().contains(c.addr) && ab->dial_snapshot().at(c.addr).failures == 1;
      },
      10s));
  EXPECT_EQ(testing::open_connections(ab), 0u);
  EXPECT_FALSE(selected(a, ab));
  auto peer_c = c.endpoint->find_peer(a.pk());
  EXPECT_EQ(testing::open_connections(peer_c), 0u);
  // The TLS layer already refuses C's key, so the dial ends in the handshake.
  EXPECT_NE(ab->dial_snapshot().at(c.addr).failure.value_or("").find("UnknownIssuer"),
            std::string::npos);
  EXPECT_EQ(log.matching("Candidate dial handshake failed").size(), 1u);
}

TEST(PeerEndpoint, ABlackHoledCandidateTimesOutAt35sThenBacksOff) {
  TestNet t;
  auto& a = t.add_node("10.0.0.1");
  // A key above ours: this node dials as soon as the offer arrives.
  auto b_key = tavrine_p2p_proto::identity::Identity::generate().pk;
  while (!(b_key.bytes() > a.pk().bytes()))
    b_key = tavrine_p2p_proto::identity::Identity::generate().pk;
  auto ab = a.want(b_key);
  const SocketAddr hole =
      quorel::from_sim(runtime::SimEndpoint(asio::ip::make_address("10.9.9.9"), 4433));
  const Duration expected_backoff[] = {2s, 4s, 8s};
  for (int i = 0; i < 3; ++i) {
    const Instant start = t.rt.now();
    inject_offer(a, b_key, {hole}, (std::uint64_t{10} + i) << 32);
    ASSERT_TRUE(t.run_until(
        [&] {
          auto d = ab->dial_snapshot();
          return d.contains(hole) && d.at(hole).failures == i + 1u;
        },
        60s));
    const Duration took = t.rt.now() - start;
    EXPECT_GE(took, 35s);
    EXPECT_LT(took, 36s);
    auto e = ab->dial_snapshot().at(hole);
    ASSERT_TRUE(e.retry_at);
    EXPECT_EQ(*e.retry_at - t.rt.now() + 10ms > expected_backoff[i], true);
    EXPECT_LE(*e.retry_at - t.rt.now(), expected_backoff[i]);
    EXPECT_FALSE(e.marked);
    t.rt.advance(expected_backoff[i]);
  }
}

// With early data on, the accepting side takes the connection over before its handshake completes;
// what it receives meanwhile reaches the datapath first, and only once the peer's key is proven.
TEST(PeerEndpoint, EarlyDataModeDeliversTheFirstDatagramsOnceTheKeyIsProven) {
  TestNet t;
  auto& a = t.add_node("10.0.0.1", 4433, true);
  auto& b = t.add_node("10.0.0.2", 4433, true);
  auto ab = a.want(b.pk());
  auto ba = b.want(a.pk());
  inject_offer(a, b.pk(), {b.addr}, 5ull << 32);
  ASSERT_TRUE(t.run_until([&] { return selected(a, ab) && selected(b, ba); }, 10s));
  EXPECT_TRUE(exchange(t, a, ab, ba, 200));
  EXPECT_TRUE(exchange(t, b, ba, ab, 200));
}

// Two nodes, `a` dialling `b` on an offer: connected, and b's datagrams reaching a.
struct DirectPair {
  TestNet t;
  TestNode& a = t.add_node("10.0.0.1");
  TestNode& b = t.add_node("10.0.0.2");
  std::shared_ptr<PeerRecord> ab = a.want(b.pk());
  std::shared_ptr<PeerRecord> ba = b.want(a.pk());

  bool connect() {
    inject_offer(a, b.pk(), {b.addr}, 1ull << 32);
    return t.run_until([&] { return selected(a, ab) && selected(b, ba); }, 10s) &&
           exchange(t, b, ba, ab, 10);
  }
};

// A restart claim is refuted by anything the old process sends within the probe window, so an
// idle connection to a live peer must hear it that often: the peer's keep-alive, or the answer to
// ours, postponed and rounded to the keep-alive grid as they are.
TEST(PeerEndpoint, AnIdleLiveConnectionHearsItsPeerWithinTheRestartProbeWindow) {
  DirectPair pair;
  ASSERT_TRUE(pair.connect());
  auto& [t, a, b, ab, ba] = pair;
  t.rt.advance(10s);  // past the start's NAT traversal and the dial race
  const auto kept = selected(a, ab);
  ASSERT_TRUE(kept);
  std::uint64_t frames = kept->connection.frames_received();
  Instant heard = t.rt.now();
  Duration longest{};
  for (int i = 0; i < 3000; ++i) {
    t.rt.advance(50ms);
    if (const auto f = kept->connection.frames_received(); f != frames) {
      longest = std::max(longest, t.rt.now() - heard);
      heard = t.rt.now();
      frames = f;
    }
  }
  longest = std::max(longest, t.rt.now() - heard);
  EXPECT_EQ(selected(a, ab)->connection.stable_id(), kept->connection.stable_id());
  EXPECT_LT(longest, kRestartProbeWindow)
      << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
}

// A super peer relays the offer's source key unproven: a claimed restart of a peer whose
// connection is still receiving leaves that connection alone. While the claim stands a fresh dial
// may go out; once the live process has answered, its connection is the one kept.
TEST(PeerEndpoint, ARelayedRestartClaimDoesNotCloseALiveConnection) {
  DirectPair pair;
  ASSERT_TRUE(pair.connect());
  auto& [t, a, b, ab, ba] = pair;
  const auto original = selected(a, ab)->connection.stable_id();
  inject_offer(a, b.pk(), {b.addr}, 1ull << 32 | 1);  // continues the run
  t.rt.advance(100ms);
  inject_offer(a, b.pk(), {b.addr}, 99ull << 32);  // a new run: reads as a restart
  t.rt.advance(kRestartProbeWindow + 2s);
  auto kept = selected(a, ab);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->connection.stable_id(), original);
  EXPECT_EQ(testing::open_connections(ab), 1u);
  if (auto c = last_closed(ab)) {
    EXPECT_NE(c->stable_id, original);
  }
  ASSERT_TRUE(exchange(t, b, ba, ab, 10));

  // Once nothing has come from b for longer than the quiet window, the claim is believed. The
  // node notes an arrival when a pass of its driver looks, which may be a while after it came.
  runtime::LinkConditions blocked;
  blocked.loss = 1.0;
  t.net.set_link_conditions(asio::ip::make_address("10.0.0.2"), asio::ip::make_address("10.0.0.1"),
                            blocked);
  t.rt.advance(kRestartQuietWindow + 3s);
  inject_offer(a, b.pk(), {b.addr}, 100ull << 32);
  ASSERT_TRUE(t.run_until(
      [&] {
        auto c = last_closed(ab);
        return c && c->stable_id == original;
      },
      1s));
  EXPECT_EQ(last_closed(ab)->close_marker, static_cast<std::uint8_t>(PeerCloseReason::PathsStale));
}

// A peer killed without a close and started again (same key, new process): the survivor still
// holds the old connection, which keeps receiving nothing. Whichever side has the greater key,
// the new process is reached well before the old connection could time out or the probe window
// end, and the old connection is retired as stale. The survivor may never have had an offer from
// the old process (it was dialled on its own offer), so the first offer of the new one counts.
TEST(PeerEndpoint, ARestartedPeerIsReachedAgainAndItsOldConnectionRetired) {
  for (const bool restart_greater : {true, false}) {
    for (const bool survivor_had_an_offer : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "restart_greater=" << restart_greater
                                        << " survivor_had_an_offer=" << survivor_had_an_offer);
      TestNet t;
      auto& x = t.add_node("10.0.0.1");
      auto& y = t.add_node("10.0.0.2");
      TestNode& old = (x.pk().bytes() > y.pk().bytes()) == restart_greater ? x : y;
      TestNode& survivor = &old == &x ? y : x;
      t.join_super_peers(survivor, {testing::test_super_peer_url()});
      auto sp = survivor.want(old.pk());
      old.want(survivor.pk());
      if (survivor_had_an_offer) {
        t.join_super_peers(old, {testing::test_super_peer_url()});
      } else {
        // The old process's own offers go nowhere: it dials on the survivor's offer alone.
        inject_offer(old, survivor.pk(), {survivor.addr}, 1ull << 32);
      }
      ASSERT_TRUE(t.run_until([&] { return selected(survivor, sp).has_value(); }, 10s));
      t.rt.advance(1s);
      const auto first = selected(survivor, sp)->connection.stable_id();

      auto& renewed = t.restart(old, "10.0.0.3");
      t.join_super_peers(renewed, {testing::test_super_peer_url()});
      auto rp = renewed.want(survivor.pk());
      ASSERT_TRUE(t.run_until(
          [&] {
            auto s = selected(survivor, sp);
            return s && s->connection.stable_id() != first && selected(renewed, rp).has_value();
          },
          kRestartProbeWindow - 1s));
      EXPECT_TRUE(exchange(t, survivor, sp, rp, 20));
      // The old connection goes once the probe window has passed in silence.
      ASSERT_TRUE(
          t.run_until([&] { return last_closed(sp).has_value(); }, kRestartProbeWindow + 1s));
      EXPECT_EQ(last_closed(sp)->stable_id, first);
      EXPECT_EQ(last_closed(sp)->close_marker,
                static_cast<std::uint8_t>(PeerCloseReason::PathsStale));
      EXPECT_TRUE(exchange(t, survivor, sp, rp, 20));
      EXPECT_TRUE(exchange(t, renewed, rp, sp, 20));
    }
  }
}

// An offer that found no super peer is not left for the 30 s establishment interval once a super
// peer is set: it waits the settle window for an address the super peer reports of the node, and
// goes without one after that.
TEST(PeerEndpoint, AnOfferThatFoundNoSuperPeerGoesOutOnceOneIsSet) {
  struct Case {
    const char* name;
    std::optional<Duration> report_after;
  };
  for (const auto& c : {Case{"address reported", 200ms}, Case{"none reported", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    TestNet t;
    auto& a = t.add_node("10.0.0.1");
    auto ab = a.want(tavrine_p2p_proto::identity::Identity::generate().pk);
    t.rt.advance(1s);
    t.join_super_peers(a, {testing::test_super_peer_url()});
    auto& sp = a.super_peers.begin()->second;
    const SocketAddr observed =
        quorel::from_sim(runtime::SimEndpoint(asio::ip::make_address("198.18.0.1"), 4433));
    if (c.report_after) {
      t.rt.advance(*c.report_after);
      EXPECT_TRUE(sp->sent.empty()) << "the settle window holds the offer";
      (void)a.endpoint->event_sender().send(
          StateEvent{testing::test_super_peer_url(), StateEvent::ObservedAddresses{{observed}}});
    }
    ASSERT_TRUE(t.run_until([&] { return !sp->sent.empty(); }, 1s));
    const auto& offered = sp->sent.front().candidates;
    EXPECT_EQ(std::find(offered.begin(), offered.end(), observed) != offered.end(),
              c.report_after.has_value());
    const auto next = ab->next_offer();
    ASSERT_TRUE(next);
    EXPECT_GT(next->at - t.rt.now(), 29s) << "the offer that went starts the interval again";
  }
}

// An offer that a full super peer queue refused goes once the super peer reports room, instead of
// pushing another peer's offer out or waiting for the 30 s establishment interval.
TEST(PeerEndpoint, AnOfferRefusedByAFullQueueGoesOnceItHasRoom) {
  TestNet t;
  auto& a = t.add_node("10.0.0.1");
  t.join_super_peers(a, {testing::test_super_peer_url()});
  auto& sp = a.super_peers.begin()->second;
  sp->full = true;
  auto ab = a.want(tavrine_p2p_proto::identity::Identity::generate().pk);
  t.rt.advance(3s);
  EXPECT_TRUE(sp->sent.empty());
  sp->full = false;
  t.rt.advance(2s);
  EXPECT_TRUE(sp->sent.empty()) << "the endpoint has not heard of the room";
  (void)a.endpoint->event_sender().send(
      StateEvent{testing::test_super_peer_url(), StateEvent::OfferRoom{}});
  ASSERT_TRUE(t.run_until([&] { return !sp->sent.empty(); }, 1s));
  EXPECT_EQ(sp->sent.front().dst, ab->pk());
}

// The node with the greater key offers first, while the other does not listen yet; the other's
// first offer then reaches it. It answers with an offer at once, so the smaller key dials now
// rather than the greater key after its 5 s wait for the offer exchange.
TEST(PeerEndpoint, AFirstOfferHeardIsAnsweredSoTheSmallerKeyDialsAtOnce) {
  KeyedPair p;
  auto& [t, a, b, hi, lo] = p;
  t.join_super_peers(hi, {testing::test_super_peer_url()});
  auto hl = hi.want(lo.pk());
  ASSERT_TRUE(t.run_until([&] { return !hi.super_peers.begin()->second->sent.empty(); }, 2s));
  t.rt.advance(1s);
  t.join_super_peers(lo, {testing::test_super_peer_url()});
  auto lh = lo.want(hi.pk());
  ASSERT_TRUE(t.run_until([&] { return selected(hi, hl) && selected(lo, lh); }, 3s));
  EXPECT_FALSE(selected(lo, lh)->connection.is_server_side());
}

// The peer's offer reaches the node with the greater key before that node's own first offer: its
// queued dial waits for the offer exchange, so the queue must not hold back the offer that the
// peer, which dials at once, needs to learn where to dial.
TEST(PeerEndpoint, AnOfferHeardBeforeTheFirstOwnOfferIsAnsweredAtOnceByTheGreaterKey) {
  KeyedPair p;
  auto& [t, a, b, hi, lo] = p;
  t.join_super_peers(hi, {testing::test_super_peer_url()});
  t.join_super_peers(lo, {testing::test_super_peer_url()});
  auto lh = lo.want(hi.pk());
  t.rt.run_until_stalled();  // lo's first offer finds no one wanting it
  auto hl = hi.want(lo.pk());
  inject_offer(hi, lo.pk(), {lo.addr}, 7ull << 32);
  const Instant start = t.rt.now();
  ASSERT_TRUE(t.run_until([&] { return selected(hi, hl) && selected(lo, lh); }, 10s));
  EXPECT_LT(t.rt.now() - start, 1s);
}

TEST(PeerEndpointState, HandlesAtMost138EventsPerCall) {
  TestNet t;
  auto& a = t.add_node("10.0.0.1");
  a.driver.abort();
  t.rt.run_until_stalled();
  t.join_super_peers(a, {testing::test_super_peer_url()});
  auto tx = a.endpoint->event_sender();
  for (int i = 0; i < 200; ++i) {
    (void)tx.send(StateEvent{testing::test_super_peer_url(),
                             StateEvent::ObservedPublicIp{IpAddr(
                                 base::Ipv4Addr{{198, 18, 0, static_cast<std::uint8_t>(i)}})}});
  }
  struct Handle {
    PeerEndpointInner* inner;
    runtime::Poll<std::pair<bool, int>> poll(runtime::Context& cx) {
      auto g = inner->lock();
      bool more = g->handle_event(cx);
      auto ip = g->observed_public_ips.begin()->second;
      return std::pair{more, static_cast<int>(ip.v4().octets[3])};
    }
  };
  auto first = t.rt.run_until(Handle{a.endpoint->inner().get()});
  EXPECT_TRUE(first.first);
  EXPECT_EQ(first.second, 137);
  auto second = t.rt.run_until(Handle{a.endpoint->inner().get()});
  EXPECT_FALSE(second.first);
  EXPECT_EQ(second.second, 199);
}

// Connections re-plan their paths on every published change, so the same relay targets in
// another order must publish nothing.
TEST(PeerEndpointState, RelayTargetsInAnotherOrderRefreshNothing) {
  TestNet t;
  auto& a = t.add_node("10.0.0.1");
  t.join_super_peers(a, {testing::test_super_peer_url()});
  auto at = [](const char* ip) {
    return quorel::from_sim(runtime::SimEndpoint(asio::ip::make_address(ip), 40001));
  };
  auto targets = [&](std::vector<SocketAddr> addrs) {
    (void)a.endpoint->event_sender().send(
        StateEvent{testing::test_super_peer_url(), StateEvent::RelayTargets{std::move(addrs)}});
    t.rt.run_until_stalled();
  };
  auto connectivity = a.endpoint->connectivity();
  targets({at("203.0.113.1"), at("203.0.113.2")});
  auto sub = connectivity->subscribe();
  ASSERT_TRUE(connectivity->poll_changes(sub, nullptr).relay_targets);
  targets({at("203.0.113.2"), at("203.0.113.1")});
  EXPECT_TRUE(connectivity->poll_changes(sub, nullptr).empty());
  targets({at("203.0.113.2")});
  EXPECT_TRUE(connectivity->poll_changes(sub, nullptr).relay_targets);
}

TEST(PeerEndpoint, EverySuperPeerForwardsTheSameSessionId) {
  TestNet t;
  auto& a = t.add_node("10.0.0.1");
  auto b_key = tavrine_p2p_proto::identity::Identity::generate().pk;
  t.join_super_peers(a, {testing::test_super_peer_url(1), testing::test_super_peer_url(2)});
  a.want(b_key);
  ASSERT_TRUE(t.run_until(
      [&] {
        for (auto& [u, sp] : a.super_peers)
          if (sp->sent.empty()) return false;
        return true;
      },
      10s));
  auto& s1 = a.super_peers.begin()->second->sent.front();
  auto& s2 = std::next(a.super_peers.begin())->second->sent.front();
  EXPECT_EQ(s1.session_id, s2.session_id);
  EXPECT_EQ(s1.candidates, s2.candidates);
  EXPECT_EQ(s1.candidates, std::vector<SocketAddr>{a.addr});
  EXPECT_EQ(s1.dst, b_key);
}

}  // namespace
}  // namespace tavrine_p2p::endpoint
