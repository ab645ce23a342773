// Two peer endpoints on real UDP sockets in network namespaces, their offers going through a
// stand-in super peer in this process: one of them behind a namespace that masquerades it with
// nftables, or the two joined by two links of which one is shaped to be slower. Needs root.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "quorel/testing_netns.hpp"
#include "runtime/runtime.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"
#include "tavrine-p2p/endpoint/bind.hpp"
#include "tavrine-p2p/endpoint/driver.hpp"
#include "tavrine-p2p/endpoint/endpoint.hpp"
#include "tavrine-p2p/endpoint/nat_traversal_state.hpp"
#include "tavrine-p2p/endpoint/peer.hpp"
#include "tavrine-p2p/endpoint/receiver.hpp"
#include "tavrine-p2p/endpoint/transport/transport.hpp"
#include "tavrine-p2p/endpoint/underlay.hpp"

namespace tavrine_p2p::endpoint {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorel::testing::TestNetns;

const std::string kNft = "/usr/sbin/nft";
const std::string kSysctl = "/usr/sbin/sysctl";

struct Node {
  tavrine_p2p_proto::identity::Identity id = tavrine_p2p_proto::identity::Identity::generate();
  std::optional<PeerEndpoint> endpoint;
  // Taken once: offers are relayed while the sender's endpoint holds its state lock, so asking
  // for this endpoint's sender then would take two endpoints' locks in either order.
  std::optional<StateEventSender> events;
  runtime::JoinHandle<void> driver;
  std::vector<PeerHandle> held;
  std::set<SocketAddr> hosts;
};

// Relays offers between the nodes of this process, as a super peer would.
class Relay final : public SuperPeerHandle {
 public:
  Relay(std::vector<Node*>* nodes, SuperPeerUrl url) : nodes_(nodes), url_(std::move(url)) {}
  void send_offer(OfferRequest o) override {
    for (auto* n : *nodes_) {
      if (n->id.pk == o.dst && n->events)
        (void)n->events->send(
            StateEvent{url_, StateEvent::SignalOffer{o.candidates, o.session_id, o.src, o.dst}});
    }
  }
  void request_fixed_target_tunnel(const SocketAddr&) override {}

 private:
  std::vector<Node*>* nodes_;
  SuperPeerUrl url_;
};

// The endpoint's shutdown, given at most 1 s as the agent gives it.
runtime::Task<void> bounded_shutdown(const PeerEndpoint* endpoint) {
  auto wait = runtime::timeout(1s, endpoint->shutdown());
  (void)co_await wait;
}

// Peer endpoints in network namespaces this test makes, their offers relayed in process.
class PeerNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_FAIL() << "needs root to make network namespaces";
    nodes.reserve(4);  // the relays read it from the drivers' threads while nodes are added
    tag = quorel::testing::process_tag();
    dir = fs::temp_directory_path() / ("peer-netns-" + tag);
    fs::create_directories(dir);
    net.emplace(dir / "ip.log");
  }

  void TearDown() override {
    underlays.clear();
    net.reset();
    fs::remove_all(dir);
  }

  // Builds `n`'s endpoint on a socket bound inside `ns`, with `host_ips` (at the socket's port) as
  // its host candidates. With `follow_underlay`, the endpoint runs under the peer transport and
  // follows an underlay read inside `ns` instead: its host candidates and the socket's pin come
  // from there.
  void start(Node& n, const std::string& ns, const std::vector<std::string>& host_ips,
             bool follow_underlay = false) {
    std::optional<BoundUdpSocket> bound;
    {
      quorel::testing::InNetns inside(ns);
      ASSERT_TRUE(inside.entered());
      auto b = bind_endpoint_socket(*binding, 0, false);
      ASSERT_TRUE(b) << b.error().to_string();
      bound.emplace(std::move(*b));
    }
    tavrine_p2p_proto::node::NodeOpts opts;
    opts.id = n.id;
    auto tls = tls::node::build_tls_configs(opts);
    ASSERT_TRUE(tls);
    auto server = std::make_shared<quorel_proto::ServerConfig>(
        quorel_proto::ServerConfig::with_crypto(tls->node_peer_server.crypto));
    server->set_transport(tls->node_peer_server.transport);
    auto config = std::make_shared<quorel_proto::EndpointConfig>(
        quorel_proto::EndpointConfig::with_random_reset_key());
    std::shared_ptr<transport::TransportState> transport_state;
    std::unique_ptr<quorel::RuntimeUdpSocket> socket = std::move(bound->socket);
    if (follow_underlay) {
      auto t = transport::build_endpoint_transport(std::move(socket), ::dup(bound->duplicate_fd),
                                                   binding, false);
      transport_state = t->state();
      socket = std::move(t);
      auto in_ns = [ns](auto f) {
        return [ns, f]() {
          quorel::testing::InNetns inside(ns);
          return f();
        };
      };
      auto sys = underlay::UnderlaySources::system();
      underlay::UnderlaySources sources{in_ns(sys.enumerate), in_ns(sys.temporary_addresses),
                                        in_ns(sys.primary), in_ns(sys.monitor)};
      auto entered = rt.handle().enter();
      underlays.push_back(
          std::make_unique<underlay::Underlay>(underlay::Underlay::create(std::move(sources))));
    }
    auto quic = quorel::Endpoint::create(config, server, std::move(socket), binding);
    ASSERT_TRUE(quic);
    n.hosts.clear();
    for (const auto& text : host_ips) {
      base::Ipv4Addr ip;
      ASSERT_EQ(::inet_pton(AF_INET, text.c_str(), ip.octets.data()), 1);
      n.hosts.insert(SocketAddr{ip, bound->bound_port});
    }
    PeerEndpoint::Parts parts{opts,
                              *tls,
                              *quic,
                              rt.handle(),
                              bound->bindings,
                              bound->bound_port,
                              bound->mode,
                              bound->duplicate_fd};
    if (follow_underlay) {
      parts.transport = transport_state;
      parts.underlay = underlays.back()->receiver();
    }
    n.endpoint.emplace(PeerEndpoint::create(std::move(parts)));
    n.events = n.endpoint->event_sender();
    if (!follow_underlay) n.endpoint->set_host_candidates(n.hosts);
    n.endpoint->set_super_peers(
        {url}, [&](const SuperPeerUrl& u, auto) { return std::make_shared<Relay>(&nodes, u); });
    nodes.push_back(&n);
    n.driver = spawn_endpoint_driver(*n.endpoint);
  }

  void stop(Node& n) {
    n.held.clear();
    n.endpoint->close(0, {});
    rt.block_on(bounded_shutdown(&*n.endpoint));
  }

  std::string tag;
  std::vector<std::unique_ptr<underlay::Underlay>> underlays;
  fs::path dir;
  std::optional<TestNetns> net;
  runtime::Runtime rt = runtime::Runtime::multi_thread(2);
  std::shared_ptr<quorel::Runtime> binding = std::make_shared<quorel::DefaultRuntime>(rt.handle());
  SuperPeerUrl url = *SuperPeerUrl::parse("https://relay.test/");
  std::vector<Node*> nodes;
};

// a 10.79.1.2 -- 10.79.1.1 nat 10.79.2.1 -- 10.79.2.2 b. The NAT rewrites a's address to its own
// on b's side, and b has no route into 10.79.1.0/24: only a's dials can reach b. A second link,
// a 10.79.3.2 -- 10.79.3.1 nat, carries a's default route of the higher metric.
class PeerNat : public PeerNetns {
 protected:
  void SetUp() override {
    PeerNetns::SetUp();
    if (HasFatalFailure()) return;
    a_ns = "pea" + tag;
    nat_ns = "pen" + tag;
    b_ns = "peb" + tag;
    an = "an" + tag;
    an2 = "ao" + tag;
    const std::string na = "na" + tag, na2 = "no" + tag, nb = "nb" + tag, bn = "bn" + tag;
    for (const auto& n : {a_ns, nat_ns, b_ns}) ASSERT_EQ(net->add(n, true), "");
    ASSERT_EQ(net->veth({a_ns, an, "10.79.1.2/24"}, {nat_ns, na, "10.79.1.1/24"}), "");
    ASSERT_EQ(net->veth({b_ns, bn, "10.79.2.2/24"}, {nat_ns, nb, "10.79.2.1/24"}), "");
    ASSERT_EQ(net->veth({a_ns, an2, "10.79.3.2/24"}, {nat_ns, na2, "10.79.3.1/24"}), "");
    ASSERT_EQ(net->step({quorel::testing::kIp, "-n", a_ns, "route", "add", "default", "via",
                         "10.79.1.1", "metric", "100"}),
              "");
    ASSERT_EQ(net->step({quorel::testing::kIp, "-n", a_ns, "route", "add", "default", "via",
                         "10.79.3.1", "metric", "200"}),
              "");
    ASSERT_EQ(net->step(TestNetns::exec(nat_ns, {kSysctl, "-q", "-w", "net.ipv4.ip_forward=1"})),
              "");
    {
      std::ofstream rules(dir / "rules.nft");
      rules << "table ip pnat {\n"
               "  chain masq {\n"
               "    type nat hook postrouting priority srcnat; policy accept;\n"
               "    oifname \""
            << nb
            << "\" ip saddr { 10.79.1.0/24, 10.79.3.0/24 } masquerade\n"
               "  }\n"
               "}\n";
    }
    auto [rc, out] = net->run(TestNetns::exec(nat_ns, {kNft, "-f", (dir / "rules.nft").string()}));
    ASSERT_EQ(rc, 0) << out;
  }

  void primary_route_moves(const std::vector<std::string>& change);

  std::string a_ns, nat_ns, b_ns, an, an2;
};

// Waits (bounded) for the peer's selected connection.
runtime::Task<std::optional<SelectedConnection>> selected_of(std::shared_ptr<PeerRecord> peer) {
  struct Lookup {
    std::shared_ptr<PeerRecord> peer;
    runtime::Poll<SelectedConnection> poll(runtime::Context& cx) {
      return p2p_peer_connection_lookup(peer, cx);
    }
  };
  auto wait = runtime::timeout(20s, Lookup{peer});
  auto r = co_await wait;
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

// Sends `n` numbered datagrams on `from`, at most 64 ahead of what `to` has read, and reads them
// on `to`'s receiver. Returns the distinct intact datagrams read, or -1 on a corrupt or repeated
// one.
runtime::Task<int> carry(SelectedConnection from, std::shared_ptr<PeerRecord> to, int n) {
  PeerDatagramReceiver rx(to);
  std::set<int> seen;
  int sent = 0, given_up = 0;  // given up: sent, not seen when a wait ran dry
  auto& conn = const_cast<quorel::Connection&>(from.connection.connection());
  while (static_cast<int>(seen.size()) + given_up < n) {
    while (sent < n && sent - static_cast<int>(seen.size()) - given_up < 64) {
      std::string text = "datagram " + std::to_string(sent) + " " + std::string(1000, 'x');
      if (!conn.send_datagram(quorel::Bytes::copy_from(text))) co_return -1;
      ++sent;
    }
    struct Next {
      PeerDatagramReceiver* rx;
      runtime::Poll<std::optional<quorel::Bytes>> poll(runtime::Context& cx) {
        return rx->poll_recv(cx);
      }
    };
    auto wait = runtime::timeout(2s, Next{&rx});
    auto d = co_await wait;
    if (!d) {
      given_up = sent - static_cast<int>(seen.size());
      continue;
    }
    if (!*d) co_return -1;
    auto s = (*d)->span();
    std::string text(s.begin(), s.end());
    int index = std::atoi(text.c_str() + 9);
    if (text != "datagram " + std::to_string(index) + " " + std::string(1000, 'x')) co_return -1;
    if (!seen.insert(index).second) co_return -1;
  }
  co_return static_cast<int>(seen.size());
}

TEST_F(PeerNat, NodesConnectThroughTheNatAndKeepOneConnection) {
  Node a, b;
  // Only a can dial; with the smaller key it does not wait for the offer exchange to settle.
  while (!(a.id.pk.bytes() < b.id.pk.bytes()))
    a.id = tavrine_p2p_proto::identity::Identity::generate();
  start(a, a_ns, {"10.79.1.2"});
  start(b, b_ns, {"10.79.2.2"});
  auto ab = a.endpoint->add_peer(b.id.pk);
  auto ba = b.endpoint->add_peer(a.id.pk);
  const auto t0 = std::chrono::steady_clock::now();
  a.held.emplace_back(ab);
  b.held.emplace_back(ba);
  auto sa = rt.block_on(selected_of(ab));
  auto sb = rt.block_on(selected_of(ba));
  ASSERT_TRUE(sa && sb);
  const auto took = std::chrono::steady_clock::now() - t0;
  std::fprintf(
      stderr, "connected after %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // a dialled b through the NAT; b's dials towards a's private address go nowhere.
  EXPECT_FALSE(sa->connection.is_server_side());
  EXPECT_TRUE(sb->connection.is_server_side());
  {
    auto g = ab->connections.lock();
    EXPECT_EQ((*g)->open_count(), 1u);
  }
  {
    auto g = ba->connections.lock();
    EXPECT_EQ((*g)->open_count(), 1u);
  }
  constexpr int kDatagrams = 10000;
  const int ab_count = rt.block_on(carry(*sa, ba, kDatagrams));
  const int ba_count = rt.block_on(carry(*sb, ab, kDatagrams));
  std::fprintf(stderr, "datagrams a->b %d, b->a %d of %d\n", ab_count, ba_count, kDatagrams);
  EXPECT_GT(ab_count, 0);
  EXPECT_GT(ba_count, 0);
  sa.reset();
  sb.reset();
  ab.reset();
  ba.reset();
  stop(a);
  stop(b);
}

// a follows its underlay. `change` (run in a's namespace) moves a's primary route to the second
// link: the endpoint re-pins its socket there, hands QUIC a network-change hint, and the
// connection carries traffic on through the other link.
void PeerNat::primary_route_moves(const std::vector<std::string>& change) {
  tavrine_p2p_proto::testing::LogCapture log("debug");
  Node a, b;
  while (!(a.id.pk.bytes() < b.id.pk.bytes()))
    a.id = tavrine_p2p_proto::identity::Identity::generate();
  start(a, a_ns, {"10.79.1.2"}, true);
  start(b, b_ns, {"10.79.2.2"});
  auto ab = a.endpoint->add_peer(b.id.pk);
  auto ba = b.endpoint->add_peer(a.id.pk);
  a.held.emplace_back(ab);
  b.held.emplace_back(ba);
  auto sa = rt.block_on(selected_of(ab));
  auto sb = rt.block_on(selected_of(ba));
  ASSERT_TRUE(sa && sb);
  ASSERT_GT(rt.block_on(carry(*sa, ba, 500)), 0);
  ASSERT_GT(rt.block_on(carry(*sb, ab, 500)), 0);
  const std::string rebound = "UDP socket interface binding updated after primary interface change";
  auto pinned_to = [&](const std::string& name) {
    for (const auto& l : log.matching(rebound)) {
      const auto at = l.find("new_udp_interface_bindings");
      if (at != std::string::npos && l.find(name, at) != std::string::npos) return true;
    }
    return false;
  };
  // The first reading already pinned the socket to the preferred link, and the binding watch
  // names it.
  EXPECT_TRUE(pinned_to(an));
  auto watch = a.endpoint->interface_binding_watch();
  auto watched_v4 = [&]() -> std::string {
    auto v = watch.borrow();
    return v->ipv4 ? v->ipv4->name : std::string("none");
  };
  EXPECT_EQ(watched_v4(), an);
  const auto hints_before = log.matching("network changed").size();

  std::vector<std::string> argv{quorel::testing::kIp, "-n", a_ns};
  argv.insert(argv.end(), change.begin(), change.end());
  ASSERT_EQ(net->step(argv), "");
  bool moved = false;
  for (int i = 0; i < 150 && !moved; ++i) {
    std::this_thread::sleep_for(100ms);
    moved = pinned_to(an2);
  }
  ASSERT_TRUE(moved) << "the socket was not re-pinned to " << an2;
  EXPECT_EQ(watched_v4(), an2);
  EXPECT_GT(log.matching("network changed").size(), hints_before);

  // The same peers go on exchanging datagrams, now through the second link.
  constexpr int kDatagrams = 2000;
  int ab_count = 0, ba_count = 0;
  for (int round = 0; round < 10 && (ab_count == 0 || ba_count == 0); ++round) {
    sa = rt.block_on(selected_of(ab));
    sb = rt.block_on(selected_of(ba));
    ASSERT_TRUE(sa && sb);
    ab_count = rt.block_on(carry(*sa, ba, kDatagrams));
    ba_count = rt.block_on(carry(*sb, ab, kDatagrams));
  }
  std::fprintf(stderr, "after the change: datagrams a->b %d, b->a %d of %d\n", ab_count, ba_count,
               kDatagrams);
  EXPECT_GT(ab_count, 0);
  EXPECT_GT(ba_count, 0);
  sa.reset();
  sb.reset();
  ab.reset();
  ba.reset();
  stop(a);
  stop(b);
}

// The address on the preferred link goes, and the default route through it with it.
TEST_F(PeerNat, AnAddressRemovedRebindsTheSocketAndTrafficContinues) {
  primary_route_moves({"addr", "del", "10.79.1.2/24", "dev", an});
}

// The addresses stay; a default route of a lower metric through the second link takes over.
TEST_F(PeerNat, ARouteChangeRebindsTheSocketAndTrafficContinues) {
  primary_route_moves({"route", "add", "default", "via", "10.79.3.1", "metric", "50"});
}

const std::string kTc = "/usr/sbin/tc";

// a 10.83.1.1 -- 10.83.1.2 b and a 10.83.2.1 -- 10.83.2.2 b: two links between the same two
// nodes, link 0 and link 1. The sockets are not pinned, and each node offers both its addresses,
// so a's connection to b can hold a direct path over each link.
class PeerTwoLinks : public PeerNetns {
 protected:
  void SetUp() override {
    PeerNetns::SetUp();
    if (HasFatalFailure()) return;
    a_ns = "pta" + tag;
    b_ns = "ptb" + tag;
    for (const auto& n : {a_ns, b_ns}) ASSERT_EQ(net->add(n, true), "");
    for (int l = 0; l < 2; ++l) {
      const std::string net_prefix = "10.83." + std::to_string(l + 1) + ".";
      a_dev[l] = "t" + std::to_string(l) + "a" + tag;
      const std::string b_dev = "t" + std::to_string(l) + "b" + tag;
      ASSERT_EQ(
          net->veth({a_ns, a_dev[l], net_prefix + "1/24"}, {b_ns, b_dev, net_prefix + "2/24"}), "");
    }
  }

  // Shapes what a sends on link `l` with a token bucket filter of these parameters.
  void shape(int l, const std::vector<std::string>& tbf) {
    std::vector<std::string> argv{kTc,   "-n",     a_ns,   "qdisc", "replace",
                                  "dev", a_dev[l], "root", "tbf"};
    argv.insert(argv.end(), tbf.begin(), tbf.end());
    ASSERT_EQ(net->step(argv), "");
  }

  // a and b connected, a's connection holding a path over each link (a dials: its key is the
  // smaller).
  void connect(Node& a, Node& b) {
    while (!(a.id.pk.bytes() < b.id.pk.bytes()))
      a.id = tavrine_p2p_proto::identity::Identity::generate();
    start(a, a_ns, {"10.83.1.1", "10.83.2.1"});
    start(b, b_ns, {"10.83.1.2", "10.83.2.2"});
    ab = a.endpoint->add_peer(b.id.pk);
    ba = b.endpoint->add_peer(a.id.pk);
    a.held.emplace_back(ab);
    b.held.emplace_back(ba);
    std::set<int> links;
    for (int i = 0; i < 200 && links.size() < 2; ++i) {
      auto sa = rt.block_on(selected_of(ab));
      ASSERT_TRUE(sa);
      links.clear();
      for (const auto& [id, link] : paths_of(sa->connection)) links.insert(link);
      if (links.size() < 2) std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(links, (std::set<int>{0, 1})) << "a's connection did not open a path over each link";
  }

  // The links of the connection's paths, by path id (10.83.<link + 1>.2 is b's end of a link).
  static std::map<std::uint32_t, int> paths_of(const WatchedConnection& c) {
    std::map<std::uint32_t, int> links;
    for (std::uint32_t id = 0; id < 16; ++id) {
      auto path = c.connection().path(quorel_proto::PathId{id});
      if (!path) continue;
      auto remote = path->remote_address();
      if (!remote) continue;
      // The socket may be dual-stack.
      const auto v4 = nat_traversal_state::normalize_nat_addr(*remote);
      if (v4.ip.is_v4()) links[id] = v4.ip.v4().octets[2] - 1;
    }
    return links;
  }

  // The link of a's selected path, or -1.
  int selected_link() {
    auto sa = rt.block_on(selected_of(ab));
    if (!sa) return -1;
    const auto id = sa->connection.selected_path();
    if (!id) return -1;
    const auto links = paths_of(sa->connection);
    const auto at = links.find(*id);
    return at == links.end() ? -1 : at->second;
  }

  // a sends `n` datagrams to b on its selected connection; how many arrived.
  int a_sends(int n) {
    auto sa = rt.block_on(selected_of(ab));
    if (!sa) return 0;
    return rt.block_on(carry(*sa, ba, n));
  }

  // The RTT of a's path over each link.
  std::map<int, std::chrono::nanoseconds> link_rtts() {
    auto sa = rt.block_on(selected_of(ab));
    std::map<int, std::chrono::nanoseconds> out;
    if (!sa) return out;
    for (const auto& [id, link] : paths_of(sa->connection))
      out[link] = sa->connection.connection().path(quorel_proto::PathId{id})->stats().rtt;
    return out;
  }

  // The same, for the log.
  std::string rtts() {
    std::string out;
    for (const auto& [link, rtt] : link_rtts())
      out += " link " + std::to_string(link) + ": " + us(rtt);
    return out;
  }

  static std::string us(std::chrono::nanoseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) + " us";
  }

  void finish(Node& a, Node& b) {
    ab.reset();
    ba.reset();
    stop(a);
    stop(b);
  }

  std::string a_ns, b_ns, a_dev[2];
  std::shared_ptr<PeerRecord> ab, ba;
};

// Traffic fills the shaped queue of the selected link, tens of milliseconds deep: the selection
// moves to the other link, and traffic goes on there.
TEST_F(PeerTwoLinks, ASelectedLinkThatSlowsDownGivesWayToTheFasterOne) {
  Node a, b;
  connect(a, b);
  if (HasFatalFailure()) return;
  const int first = selected_link();
  ASSERT_NE(first, -1);
  shape(first, {"rate", "2mbit", "burst", "4kb", "latency", "80ms"});
  int now_on = first;
  for (int round = 0; round < 40 && now_on == first; ++round) {
    (void)a_sends(300);
    now_on = selected_link();
  }
  std::fprintf(stderr, "selected link %d, then %d;%s\n", first, now_on, rtts().c_str());
  EXPECT_EQ(now_on, 1 - first) << "the selection stayed on the slowed link";
  EXPECT_GT(a_sends(2000), 0);
  // The traffic on the faster link leaves the selection there.
  EXPECT_EQ(selected_link(), 1 - first);
  finish(a, b);
}

// The selected link's queue may hold a couple of milliseconds: less than the margin a better path
// needs, so the selection stays through several re-evaluations. A loaded host adds its own delay
// to the busy link's RTT, or holds its acknowledgements past the stale limit, between the rounds'
// looks: a move is sound when the rule's own inputs at that moment called for it, as its log line
// tells.
TEST_F(PeerTwoLinks, ASmallSlowdownKeepsTheSelection) {
  constexpr std::chrono::microseconds kMargin = 5ms;  // the hysteresis against the selected path
  tavrine_p2p_proto::testing::LogCapture log("tavrine_p2p::endpoint::path_state=debug");
  Node a, b;
  connect(a, b);
  if (HasFatalFailure()) return;
  const int first = selected_link();
  ASSERT_NE(first, -1);
  const auto ours = [&] {
    std::vector<std::string> out;
    for (auto& l : log.matching("Path selection moved"))
      if (l.find(b.id.pk.to_string()) != std::string::npos) out.push_back(std::move(l));
    return out;
  };
  const std::size_t moves_before = ours().size();
  shape(first, {"rate", "20mbit", "burst", "3000", "latency", "1ms"});
  const auto until = std::chrono::steady_clock::now() + 12s;
  int rounds = 0, now_on = first;
  std::chrono::nanoseconds widest_lead{};  // of the other link over the selected one, as sampled
  while (std::chrono::steady_clock::now() < until && now_on == first) {
    EXPECT_GT(a_sends(100), 0);
    now_on = selected_link();
    const auto rtt = link_rtts();
    if (rtt.size() == 2) widest_lead = std::max(widest_lead, rtt.at(first) - rtt.at(1 - first));
    ++rounds;
  }
  std::fprintf(stderr, "%d rounds on link %d, widest sampled lead %s;%s\n", rounds, first,
               us(widest_lead).c_str(), rtts().c_str());
  const auto moves = ours();
  for (std::size_t i = moves_before; i < moves.size(); ++i) {
    const std::string& line = moves[i];
    std::fprintf(stderr, "%s\n", line.c_str());
    if (line.find("previous path stale") != std::string::npos) continue;
    const auto at = line.find("rtt_lead_us=");
    ASSERT_NE(at, std::string::npos) << line;
    const long lead = std::stol(line.substr(at + std::string_view("rtt_lead_us=").size()));
    EXPECT_GE(lead, kMargin.count()) << "the selection moved on a lead under the margin: " << line;
  }
  finish(a, b);
}

}  // namespace
}  // namespace tavrine_p2p::endpoint
