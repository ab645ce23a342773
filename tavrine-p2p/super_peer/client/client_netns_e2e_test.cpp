// The super-peer client as the agent composes it (the production connection steps, the node's
// QUIC endpoint over its transport, the agent's TLS configurations) against the real
// test-super-peer program in a network namespace of its own. The test plays the peer endpoint's
// part: it dials the QUIC connections the client asks for and records what the client reports.
// And two such nodes in namespaces that cannot reach each other, relayed by it. Needs root.
//
//   s (super peer) 10.94.1.1/24, fd94::1/64  --veth--  n (nodes) 10.94.1.2/24, fd94::2/64
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>

#include <fstream>
#include <mutex>

#include "base/log/log.hpp"
#include "masque-proto/response.hpp"
#include "quorel/testing_transfer.hpp"
#include "tavrine-p2p/endpoint/transport/transport.hpp"
#include "tavrine-p2p/endpoint/underlay.hpp"
#include "tavrine-p2p/super_peer/client/client.hpp"
#include "tavrine-p2p/super_peer/client/connection/connector.hpp"
#include "tavrine-p2p/super_peer/client/connection/h2/connect.hpp"
#include "tavrine-p2p/tls/node.hpp"
#include "tools/test-super-peer/testing_client.hpp"
#include "tools/test-super-peer/testing_tunnel_socket.hpp"

namespace tavrine_p2p::super_peer::client {
namespace {

using namespace std::chrono_literals;
using quorel::testing::InNetns;
using quorel::testing::kIp;
using quorel::testing::TestNetns;
using test_super_peer::testing::SuperPeerProcess;

const std::string kNft = "/usr/sbin/nft";

struct Topology {
  std::string tag = quorel::testing::process_tag();
  std::string s = "spc" + tag + "s", n = "spc" + tag + "n";
  std::filesystem::path log =
      std::filesystem::temp_directory_path() / ("spc-netns-" + tag + ".log");
  TestNetns netns{log};
  std::string error;

  Topology() {
    for (const auto& ns : {s, n}) {
      if (error.empty()) error = netns.add(ns, true);
    }
    if (error.empty())
      error = netns.veth({s, "cs" + tag, "10.94.1.1/24"}, {n, "cn" + tag, "10.94.1.2/24"});
    const std::vector<std::vector<std::string>> v6 = {
        {kIp, "-n", s, "addr", "add", "fd94::1/64", "dev", "cs" + tag, "nodad"},
        {kIp, "-n", n, "addr", "add", "fd94::2/64", "dev", "cn" + tag, "nodad"},
    };
    for (const auto& st : v6) {
      if (error.empty()) error = netns.step(st);
    }
  }
  ~Topology() { std::filesystem::remove(log); }

  // Drops the first SYN of every TCP connection that reaches the super peer's namespace.
  std::string drop_first_syns() {
    return nft("spcsyn",
               "  set seen {\n"
               "    type ipv4_addr . inet_service; flags dynamic; timeout 5m;\n"
               "  }\n"
               "  chain in {\n"
               "    type filter hook input priority 0; policy accept;\n"
               "    iifname != \"lo\" tcp flags & (syn | ack) == syn ip saddr . tcp sport @seen "
               "accept\n"
               "    iifname != \"lo\" tcp flags & (syn | ack) == syn add @seen { ip saddr . tcp "
               "sport } drop\n"
               "  }\n");
  }

  // Drops (or lets through again) every UDP datagram that reaches the super peer's namespace.
  std::string drop_udp(bool on) {
    if (!on) return netns.step(TestNetns::exec(s, {kNft, "delete", "table", "inet", "spcudp"}));
    return nft("spcudp",
               "  chain in {\n"
               "    type filter hook input priority 0; policy accept;\n"
               "    iifname != \"lo\" meta l4proto udp drop\n"
               "  }\n");
  }

  // Loads `table` with `body` into the super peer's namespace.
  std::string nft(const std::string& table, const std::string& body) {
    const auto file = std::filesystem::temp_directory_path() / ("spc-" + table + tag + ".nft");
    std::ofstream(file) << "table inet " << table << " {\n" << body << "}\n";
    auto e = netns.step(TestNetns::exec(s, {kNft, "-f", file.string()}));
    std::filesystem::remove(file);
    return e;
  }
};

// Over the production connector: when the driver started each attempt, on the runtime's clock.
struct RecordingConnector final : SuperPeerConnector {
  std::shared_ptr<SuperPeerConnector> inner;
  runtime::Handle rt;
  std::vector<Instant> h2_connects;
  std::size_t early_attempts = 0;
  RecordingConnector(std::shared_ptr<SuperPeerConnector> i, runtime::Handle h)
      : inner(std::move(i)), rt(std::move(h)) {}
  std::unique_ptr<H3Attempt> h3_attempt(quorel::Connecting c, SocketAddr remote,
                                        const AttemptInputs& in) override {
    return inner->h3_attempt(std::move(c), remote, in);
  }
  std::unique_ptr<H3Attempt> h3_attempt_early_data(quorel::Connection c,
                                                   quorel::ZeroRttAcceptance a, SocketAddr remote,
                                                   const AttemptInputs& in) override {
    ++early_attempts;
    return inner->h3_attempt_early_data(std::move(c), std::move(a), remote, in);
  }
  std::unique_ptr<H2ConnectOp> h2_connect(const SocketAddr& addr, std::size_t number,
                                          std::size_t total, const std::string& connect_addr,
                                          const std::string& server_name) override {
    h2_connects.push_back(rt.now());
    return inner->h2_connect(addr, number, total, connect_addr, server_name);
  }
  std::unique_ptr<H2HandshakeOp> h2_exchange(std::unique_ptr<H2Connection> conn,
                                             const AttemptInputs& in) override {
    return inner->h2_exchange(std::move(conn), in);
  }
};

// Answers every lookup with the same addresses (both families of a dual-stack super peer).
struct StaticResolver final : HostResolver {
  AddressSet addrs;
  ResolveOutcome lookup_blocking(const std::string&) override { return addrs; }
};

// The messages logged under one target, for the steps no event reports.
class CapturingWriter final : public base::log::Writer {
 public:
  void write(std::string_view line) noexcept override {
    std::lock_guard g(m_);
    text_.append(line);
  }
  bool contains(std::string_view s) {
    std::lock_guard g(m_);
    return text_.find(s) != std::string::npos;
  }

 private:
  std::mutex m_;
  std::string text_;
};

struct CapturedLog {
  std::shared_ptr<CapturingWriter> log = std::make_shared<CapturingWriter>();
  std::shared_ptr<base::log::Dispatcher> previous;
  explicit CapturedLog(const std::string& target) {
    auto filter =
        std::make_shared<base::log::FilterCell>(base::log::Filter::parse_lenient("off," + target));
    previous = base::log::swap_dispatcher_for_testing(
        std::make_shared<base::log::Dispatcher>(std::vector<base::log::Output>{{filter, log}}));
    base::log::rebuild_interest();
  }
  ~CapturedLog() {
    base::log::swap_dispatcher_for_testing(previous);
    base::log::rebuild_interest();
  }
};

// One node: its QUIC endpoint over the transport (with the forwarding shim when forwarding is
// on), one super-peer client, and the endpoint's part played by `pump`.
struct NodeClient {
  test_super_peer::testing::Node node;
  std::shared_ptr<quorel::Runtime> binding;
  std::optional<tls::node::NodeTlsConfigs> tls;
  std::optional<quorel::Endpoint> endpoint;
  std::shared_ptr<TransportState> transport;
  std::shared_ptr<RecordingConnector> connector;
  std::optional<SuperPeerHandle> handle;
  std::optional<runtime::mpsc::Receiver<StateEvent>> events;
  std::optional<runtime::mpsc::UnboundedSender<EndpointDriverEvent>> to_driver;
  std::string server_name;
  bool early_data = false;  // the node's super-peer early-data switch
  struct Seen {
    Instant at;
    StateEvent event;
  };
  std::vector<Seen> seen;

  // Binds in the calling thread's namespace; `bind` is the node socket's address. With `server`
  // the endpoint also accepts connections from peers.
  std::string start(const std::string& url, const std::string& name, const std::string& ca_pem,
                    const SocketAddr& bind, NodeSocketMode mode, bool forwarding,
                    std::shared_ptr<HostResolver> resolver,
                    std::shared_ptr<const quorel_proto::ServerConfig> server = nullptr) {
    auto rt = runtime::Handle::current();
    binding = std::make_shared<quorel::DefaultRuntime>(rt);
    server_name = name;
    tavrine_p2p_proto::node::NodeOpts opts;
    opts.id = tavrine_p2p_proto::identity::Identity::generate();
    opts.node_quic_forwarding = forwarding;
    opts.super_peer_early_data = early_data;
    auto t = tls::node::build_tls_configs(opts, nullptr, ca_pem);
    if (!t) return "tls: " + t.error().message();
    tls.emplace(std::move(*t));
    auto fd = quorel::bind_udp_socket(bind);
    if (!fd) return "bind: " + fd.error().message();
    auto wrapped = binding->wrap_udp_socket(*fd);
    if (!wrapped) return "wrap: " + wrapped.error().message();
    auto socket = endpoint::transport::build_endpoint_transport(std::move(*wrapped), std::nullopt,
                                                                binding, forwarding);
    transport = socket->state();
    auto ep = quorel::Endpoint::create(std::make_shared<quorel_proto::EndpointConfig>(
                                           quorel_proto::EndpointConfig::with_random_reset_key()),
                                       std::move(server), std::move(socket), binding);
    if (!ep) return "endpoint: " + ep.error().message();
    endpoint.emplace(std::move(*ep));
    connector = std::make_shared<RecordingConnector>(
        connection::production_connector(tls->super_peer_h2, std::nullopt), rt);
    return spawn(url, mode, forwarding, std::move(resolver));
  }

  // A client on this node's endpoint, in place of the one before (whose driver then ends).
  std::string spawn(const std::string& url, NodeSocketMode mode, bool forwarding,
                    std::shared_ptr<HostResolver> resolver) {
    auto rt = runtime::Handle::current();
    handle.reset();
    auto [etx, erx] = runtime::mpsc::unbounded_channel<StateEvent>();
    auto [dtx, drx] = runtime::mpsc::unbounded_channel<EndpointDriverEvent>();
    events.emplace(std::move(erx));
    to_driver.emplace(std::move(dtx));
    auto parsed = SuperPeerUrl::parse(url);
    if (!parsed) return "url";
    ClientResources r{std::move(etx), rt,    connector,  transport, nullptr, mode,
                      false,          false, forwarding, nullptr,   resolver};
    if (forwarding) r.fixed_target = connection::fixed_targets(*parsed, transport);
    handle.emplace(SuperPeerHandle::spawn(*parsed, std::move(r), std::move(drx)));
    return "";
  }

  quorel_proto::ClientConfig super_peer_config() const {
    auto c = quorel_proto::ClientConfig::create(tls->super_peer_h3.crypto);
    c.set_transport(tls->super_peer_h3.transport);
    return c;
  }

  // Takes the client's events: dials what it asks for, records the rest.
  void pump(runtime::Context& cx) {
    for (;;) {
      auto e = events->poll_recv(cx);
      if (e.is_pending() || !e.value()) return;
      StateEvent& ev = *e.value();
      if (auto* q = std::get_if<StateEvent::SuperPeerQuicConnect>(&ev.v)) {
        auto c = endpoint->connect_with(super_peer_config(), q->address, server_name);
        if (c && q->allow_early_data && early_data) {
          auto zero = std::move(*c).into_0rtt();
          if (zero) {
            (void)to_driver->send(EndpointDriverEvent{EndpointDriverEvent::QuicConnectingEarly{
                std::move(zero->first), std::move(zero->second), q->address}});
          } else {
            (void)to_driver->send(EndpointDriverEvent{
                EndpointDriverEvent::QuicConnecting{std::move(zero.error()), q->address}});
          }
          continue;
        }
        if (c) {
          (void)to_driver->send(
              EndpointDriverEvent{EndpointDriverEvent::QuicConnecting{std::move(*c), q->address}});
        } else {
          (void)to_driver->send(
              EndpointDriverEvent{EndpointDriverEvent::QuicConnectFailed{c.error().to_string()}});
        }
        continue;
      }
      if (auto* f = std::get_if<StateEvent::FixedTargetQuicConnect>(&ev.v)) {
        auto c = endpoint->connect_with(super_peer_config(), f->address, server_name);
        if (c) {
          (void)to_driver->send(EndpointDriverEvent{
              EndpointDriverEvent::FixedTargetConnecting{std::move(*c), f->address, f->target}});
        } else {
          (void)to_driver->send(
              EndpointDriverEvent{EndpointDriverEvent::FixedTargetConnectFailed{f->target}});
        }
        continue;
      }
      if (auto* r = std::get_if<StateEvent::RelayTargets>(&ev.v)) {
        (void)transport->set_masque_relay_targets(
            {endpoint::transport::SuperPeerAddresses{std::string(ev.url.as_str()), r->addresses}});
      }
      seen.push_back({runtime::Handle::current().now(), ev});
    }
  }

  runtime::Task<bool> until(std::function<bool()> done, Duration limit);

  template <typename T>
  std::size_t count() const {
    return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [](const Seen& s) {
      return std::holds_alternative<T>(s.event.v);
    }));
  }
  // The kinds seen from index `from` on, TunnelUp as 'U' and TunnelDown as 'D'.
  std::string tunnel_events(std::size_t from = 0) const {
    std::string out;
    for (std::size_t i = from; i < seen.size(); ++i) {
      if (std::holds_alternative<StateEvent::RelayTargets>(seen[i].event.v)) out += 'U';
      if (std::holds_alternative<StateEvent::SuperPeerLost>(seen[i].event.v)) out += 'D';
    }
    return out;
  }
  SuperPeerStatus status() const { return handle->read_status(); }
  // The relay address the super peer gave this node's bound tunnel, once it came.
  std::optional<SocketAddr> relay_address() const {
    for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
      if (auto* r = std::get_if<StateEvent::RelayTargets>(&it->event.v)) {
        if (!r->addresses.empty()) return r->addresses.front();
      }
    }
    return std::nullopt;
  }
};

// Pumps every client until `done` holds, checking at least every 100 ms; false when `limit`
// passed first.
runtime::Task<bool> pump_until(std::vector<NodeClient*> clients, std::function<bool()> done,
                               Duration limit) {
  const Instant end = runtime::Handle::current().now() + limit;
  while (runtime::Handle::current().now() < end) {
    auto step =
        runtime::timeout(100ms, runtime::poll_fn([&](runtime::Context& cx) -> runtime::Poll<bool> {
                           for (NodeClient* c : clients) c->pump(cx);
                           if (done()) return true;
                           return runtime::pending;
                         }));
    if (auto r = co_await step; r) co_return true;
  }
  co_return done();
}

runtime::Task<bool> NodeClient::until(std::function<bool()> done, Duration limit) {
  return pump_until({this}, std::move(done), limit);
}

class SuperPeerClientNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_FAIL() << "needs root to make network namespaces";
    ASSERT_TRUE(topo.error.empty()) << topo.error;
  }
  template <typename T>
  T run(runtime::Task<T> t) {
    return rt.block_on(std::move(t));
  }
  template <typename... A>
  std::string start(NodeClient& c, A&&... a) {
    auto guard = rt.handle().enter();
    return c.start(std::forward<A>(a)...);
  }

  Topology topo;
  runtime::Runtime rt = runtime::Runtime::current_thread();
};

SocketAddr v4(const char* text, std::uint16_t port = 0) {
  base::Ipv4Addr a;
  ::inet_pton(AF_INET, text, a.octets.data());
  return SocketAddr{a, port, 0, 0};
}
SocketAddr v6(const char* text, std::uint16_t port = 0) {
  base::Ipv6Addr a;
  ::inet_pton(AF_INET6, text, a.octets.data());
  return SocketAddr{a, port, 0, 0};
}

TEST_F(SuperPeerClientNetns, BlockedUdpGivesHttp2ThenTheUpgradeAndRestartsBackOff) {
  ASSERT_EQ(topo.drop_udp(true), "");
  SuperPeerProcess sp({}, "10.94.1.1", topo.s);
  ASSERT_TRUE(sp.running()) << test_super_peer::testing::read_text(sp.dir / "log");
  const std::string url = "https://10.94.1.1:" + std::to_string(sp.addr.port) + "/";
  InNetns in(topo.n);
  ASSERT_TRUE(in.entered());
  NodeClient c;
  ASSERT_EQ(start(c, url, "10.94.1.1", sp.ca_pem, v4("0.0.0.0"), NodeSocketMode::Ipv4Only, false,
                  nullptr),
            "");

  // QUIC never gets through: the tunnel comes up over HTTP/2, which advertises HTTP/3.
  ASSERT_TRUE(run(c.until([&] { return c.status().h2_tunnel_up; }, 30s)))
      << test_super_peer::testing::read_text(sp.dir / "log");
  EXPECT_EQ(c.tunnel_events(), "U");
  EXPECT_FALSE(c.status().h3_tunnel_up);
  EXPECT_EQ(c.status().advertised_h3_port, sp.addr.port);

  // UDP passes again: the next upgrade attempt replaces the HTTP/2 tunnel.
  ASSERT_EQ(topo.drop_udp(false), "");
  const std::size_t before_upgrade = c.seen.size();
  ASSERT_TRUE(run(c.until([&] { return c.status().h3_tunnel_up; }, 60s)));
  EXPECT_EQ(c.status().h2_note, "upgraded to H3");
  ASSERT_TRUE(run(c.until([&] { return c.tunnel_events(before_upgrade) == "DU"; }, 5s)))
      << "events after the upgrade: " << c.tunnel_events(before_upgrade);

  // The super peer goes away: once the client sees the path gone, HTTP/2 connects are refused
  // and retried after 0.5, 1, 2, 4, 8 and then 10 s.
  sp.stop();
  const std::size_t before_loss = c.seen.size();
  ASSERT_TRUE(run(
      c.until([&] { return c.tunnel_events(before_loss).find('D') != std::string::npos; }, 90s)));
  const std::size_t first = c.connector->h2_connects.size();
  ASSERT_TRUE(run(c.until([&] { return c.connector->h2_connects.size() >= first + 7; }, 90s)))
      << "connects after the loss: " << c.connector->h2_connects.size() - first;
  const std::vector<Duration> backoffs = {500ms, 1s, 2s, 4s, 8s, 10s};
  std::vector<Duration> gaps;
  for (std::size_t i = 0; i < backoffs.size(); ++i) {
    gaps.push_back(c.connector->h2_connects[first + i + 1] - c.connector->h2_connects[first + i]);
  }
  std::string shown;
  for (auto g : gaps)
    shown +=
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(g).count()) + " ms ";
  std::fprintf(stderr, "HTTP/2 connect gaps after the loss: %s\n", shown.c_str());
  for (std::size_t i = 0; i < backoffs.size(); ++i) {
    // The next connect starts no earlier than its backoff after the one before started.
    EXPECT_GE(gaps[i], backoffs[i]) << "gap " << i;
  }
  // The schedule grows: the first wait is far below the last ones.
  EXPECT_LT(gaps[0], 5s);
  EXPECT_LT(gaps[0] + gaps[1] + gaps[2], gaps[4] + gaps[5]);

  // Back on the same port: the client reconnects.
  ASSERT_TRUE(sp.start_again());
  const std::size_t before_return = c.seen.size();
  ASSERT_TRUE(run(
      c.until([&] { return c.tunnel_events(before_return).find('U') != std::string::npos; }, 60s)));
}

// With each first SYN lost, the answer comes a retransmission after the connect call: a refusal
// fails the TCP stage (not the TLS stage after it), and an accepted connect still goes on to a
// connection. The test client's plain connect waits the same way.
TEST_F(SuperPeerClientNetns, TcpConnectsWaitForTheHandshakeWhenTheFirstSynIsLost) {
  SuperPeerProcess sp({}, "10.94.1.1", topo.s);
  ASSERT_TRUE(sp.running()) << test_super_peer::testing::read_text(sp.dir / "log");
  ASSERT_EQ(topo.drop_first_syns(), "");
  InNetns in(topo.n);
  ASSERT_TRUE(in.entered());
  test_super_peer::testing::Node node;
  auto tls = tls::super_peer::SuperPeerTlsConfig::build(node.identity(), "h2", false, sp.ca_pem);
  ASSERT_TRUE(tls);
  namespace cn = connection::h2::connect;
  struct Case {
    std::uint16_t port;
    std::string stage_error, plain_error;  // empty: connected
  };
  for (const auto& c :
       std::vector<Case>{{9, "signal connect failed: tcp connect failed: Connection refused",
                          "Connection refused"},
                         {sp.addr.port, "", ""}}) {
    const SocketAddr to = v4("10.94.1.1", c.port);
    SCOPED_TRACE(base::to_string(to));
    cn::H2ConnectContext ctx{"10.94.1.1:" + std::to_string(c.port), "10.94.1.1", *tls,
                             std::nullopt};
    auto [who, conn] = run(cn::h2_connect({to, 1, 1}, ctx.connect_to(to)));
    EXPECT_EQ(conn ? std::string() : conn.error().message(), c.stage_error);
    auto plain = run([](SocketAddr remote) -> runtime::Task<std::string> {
      masque::h2::TcpConnect tcp(remote);
      auto r = co_await runtime::poll_fn([&](runtime::Context& cx) { return tcp.poll(cx); });
      co_return r ? std::string() : r.error().message;
    }(to));
    EXPECT_EQ(plain, c.plain_error);
  }
}

// A more specific route, as an exit node's default route through the overlay would be, takes
// the super peer's address off the primary interface: an HTTP/2 connect pinned to the primary
// interface the underlay names still reaches the super peer, where an unpinned one runs into the
// decoy that the route leads to (which refuses it).
TEST_F(SuperPeerClientNetns, AnHttp2ConnectStaysOnThePrimaryInterfaceUnderAMoreSpecificRoute) {
  SuperPeerProcess sp({}, "10.94.1.1", topo.s);
  ASSERT_TRUE(sp.running()) << test_super_peer::testing::read_text(sp.dir / "log");
  const std::string decoy = "spc" + topo.tag + "d";
  ASSERT_EQ(topo.netns.add(decoy, true), "");
  ASSERT_EQ(topo.netns.veth({topo.n, "dn" + topo.tag, "10.95.1.2/24"},
                            {decoy, "dd" + topo.tag, "10.95.1.1/24"}),
            "");
  ASSERT_EQ(
      topo.netns.step({kIp, "-n", decoy, "addr", "add", "10.94.1.1/32", "dev", "dd" + topo.tag}),
      "");
  ASSERT_EQ(topo.netns.step({kIp, "-n", topo.n, "route", "add", "10.94.1.1/32", "via", "10.95.1.1",
                             "dev", "dn" + topo.tag}),
            "");
  InNetns in(topo.n);
  ASSERT_TRUE(in.entered());
  const unsigned index = ::if_nametoindex(("cn" + topo.tag).c_str());
  ASSERT_NE(index, 0u);
  endpoint::underlay::UnderlaySnapshot snapshot;
  snapshot.primary.ipv4 = endpoint::windows::UdpInterfaceBinding{"cn" + topo.tag, index};
  auto [publisher, underlay] = runtime::watch::channel<endpoint::underlay::UnderlayWatch>(snapshot);
  namespace cn = connection::h2::connect;
  const SocketAddr to = v4("10.94.1.1", sp.addr.port);
  auto pinned = run(cn::pinned_tcp_connect(to, underlay));
  ASSERT_TRUE(pinned) << pinned.error().message;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(::getsockname(pinned->native_handle(), reinterpret_cast<sockaddr*>(&local), &len), 0);
  char text[INET_ADDRSTRLEN] = {};
  EXPECT_STREQ(::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text), "10.94.1.2");
  auto unpinned = run(cn::pinned_tcp_connect(to, std::nullopt));
  ASSERT_FALSE(unpinned) << "the decoy route was not taken: the test shows nothing";
  EXPECT_EQ(unpinned.error().code, ECONNREFUSED);
}

TEST_F(SuperPeerClientNetns, ADualStackSuperPeerGivesAnExtraPathAndItsObservedAddresses) {
  SuperPeerProcess sp({}, "::", topo.s);
  ASSERT_TRUE(sp.running()) << test_super_peer::testing::read_text(sp.dir / "log");
  const std::string url = "https://localhost:" + std::to_string(sp.addr.port) + "/";
  auto resolver = std::make_shared<StaticResolver>();
  resolver->addrs = {v4("10.94.1.1", sp.addr.port), v6("fd94::1", sp.addr.port)};
  InNetns in(topo.n);
  ASSERT_TRUE(in.entered());
  NodeClient c;
  ASSERT_EQ(
      start(c, url, "localhost", sp.ca_pem, v6("::"), NodeSocketMode::DualStack, false, resolver),
      "");
  ASSERT_TRUE(run(c.until([&] { return c.status().h3_tunnel_up; }, 30s)))
      << test_super_peer::testing::read_text(sp.dir / "log");
  // Path 0 over IPv6 (tried first), one more over IPv4, each with its observed address.
  auto both_paths = [&] {
    auto st = c.status();
    return st.h3_connection && st.h3_connection->paths.size() == 2;
  };
  ASSERT_TRUE(run(c.until(both_paths, 30s)));
  std::set<SocketAddr> remotes;
  std::string listed;
  const auto st = c.status();
  for (const auto& p : st.h3_connection->paths) {
    remotes.insert(p.remote_addr);
    listed += base::to_string(p.remote_addr) + " ";
    // The status shows each path's statistics.
    EXPECT_GT(p.stats.udp_tx.datagrams, 0u);
    EXPECT_GT(p.stats.cwnd, 0u);
    EXPECT_GT(p.stats.current_mtu, 0u);
  }
  SCOPED_TRACE("paths to " + listed);
  EXPECT_TRUE(remotes.contains(v6("fd94::1", sp.addr.port)));
  EXPECT_TRUE(remotes.contains(base::v4_mapped(v4("10.94.1.1", sp.addr.port))) ||
              remotes.contains(v4("10.94.1.1", sp.addr.port)));
  auto observed_both = [&] {
    for (auto it = c.seen.rbegin(); it != c.seen.rend(); ++it) {
      if (auto* o = std::get_if<StateEvent::ObservedAddresses>(&it->event.v)) {
        return o->addresses.size() == 2;
      }
    }
    return false;
  };
  ASSERT_TRUE(run(c.until(observed_both, 30s)));
  std::set<base::IpAddr> ips;
  for (auto it = c.seen.rbegin(); it != c.seen.rend(); ++it) {
    if (auto* o = std::get_if<StateEvent::ObservedAddresses>(&it->event.v)) {
      for (const auto& a : o->addresses) ips.insert(a.ip);
      break;
    }
  }
  EXPECT_TRUE(ips.contains(v6("fd94::2").ip));
  EXPECT_TRUE(ips.contains(base::v4_mapped(v4("10.94.1.2")).ip) ||
              ips.contains(v4("10.94.1.2").ip));
}

// A node's next client resumes its session with the super peer: the first connect goes out with
// 0-RTT keys, its attempt runs the handshake on them, and the tunnel comes up, whether the super
// peer takes the early data or refuses it.
TEST_F(SuperPeerClientNetns, AResumedConnectionRidesEarlyDataToATunnel) {
  for (bool reject : {false, true}) {
    SCOPED_TRACE(reject ? "rejecting" : "accepting");
    SuperPeerProcess sp(
        reject ? std::vector<std::string>{"--reject-0rtt"} : std::vector<std::string>{},
        "10.94.1.1", topo.s);
    ASSERT_TRUE(sp.running()) << test_super_peer::testing::read_text(sp.dir / "log");
    const std::string url = "https://10.94.1.1:" + std::to_string(sp.addr.port) + "/";
    CapturedLog log("tavrine_p2p::super_peer::client::connection::h3=debug");
    InNetns in(topo.n);
    ASSERT_TRUE(in.entered());
    NodeClient c;
    c.early_data = true;
    ASSERT_EQ(start(c, url, "10.94.1.1", sp.ca_pem, v4("0.0.0.0"), NodeSocketMode::Ipv4Only, false,
                    nullptr),
              "");
    ASSERT_TRUE(run(c.until([&] { return c.status().h3_tunnel_up; }, 30s)));
    EXPECT_EQ(c.connector->early_attempts, 0u) << "no ticket yet";
    // The ticket came with the first flights after the handshake, well before the tunnel.
    {
      auto guard = rt.handle().enter();
      ASSERT_EQ(c.spawn(url, NodeSocketMode::Ipv4Only, false, nullptr), "");
    }
    const std::size_t before = c.seen.size();
    ASSERT_TRUE(run(c.until(
        [&] {
          return c.status().h3_tunnel_up && c.tunnel_events(before).find('U') != std::string::npos;
        },
        30s)))
        << test_super_peer::testing::read_text(sp.dir / "log");
    EXPECT_EQ(c.connector->early_attempts, 1u);
    EXPECT_EQ(log.log->contains("super peer rejected early data"), reject);
    ASSERT_TRUE(run(c.until([&] { return sp.counter("tunnels") >= 2; }, 10s)));
  }
}

// The peer behind its own bound tunnel: a QUIC server that echoes one stream, on the relay
// address the super peer gave its tunnel.
struct RelayedPeer {
  test_super_peer::testing::NodeLink link{test_super_peer::testing::Transport::H3};
  test_super_peer::testing::BoundTunnel bound;
  std::shared_ptr<masque::TunnelStream> tunnel;
  SocketAddr relay;
  std::optional<quorel::Endpoint> endpoint;
  std::shared_ptr<std::optional<quorel::Connection>> conn =
      std::make_shared<std::optional<quorel::Connection>>();

  runtime::Task<std::string> start(const SuperPeerProcess& sp,
                                   std::shared_ptr<const quorel_proto::ServerConfig> config) {
    if (!co_await link.connect(sp)) co_return "connect: " + link.error();
    co_await bound.open(link);
    if (!bound.response) co_return "no CONNECT-UDP response";
    auto relays = masque_proto::parse_connect_udp_response_headers(*bound.response);
    if (!relays || relays->empty()) co_return "no relay address";
    relay = relays->front();
    if (!co_await bound.handshake()) co_return "compression handshake";
    tunnel = std::make_shared<masque::TunnelStream>(std::move(*bound.tunnel));
    auto pipe = std::make_shared<test_super_peer::testing::TunnelPipe>();
    pipe->local = relay;
    runtime::spawn(test_super_peer::testing::pump_tunnel(tunnel, pipe));
    auto binding = std::make_shared<quorel::DefaultRuntime>(runtime::Handle::current());
    auto ep = quorel::Endpoint::create(
        std::make_shared<quorel_proto::EndpointConfig>(
            quorel_proto::EndpointConfig::with_random_reset_key()),
        std::move(config), std::make_unique<test_super_peer::testing::TunnelSocket>(pipe), binding);
    if (!ep) co_return "endpoint";
    endpoint.emplace(std::move(*ep));
    runtime::spawn(echo(*endpoint, conn));
    co_return "";
  }

  static runtime::Task<void> echo(quorel::Endpoint server,
                                  std::shared_ptr<std::optional<quorel::Connection>> out) {
    auto incoming = co_await server.accept();
    if (!incoming) co_return;
    auto connecting = std::move(*incoming).accept();
    if (!connecting) co_return;
    auto conn = co_await *connecting;
    if (!conn) co_return;
    *out = *conn;
    auto streams = co_await conn->accept_bi();
    if (!streams) co_return;
    for (;;) {
      auto chunk = co_await streams->second.read_chunk(4096);
      if (!chunk || !*chunk) co_return;
      auto w = co_await streams->first.write((*chunk)->bytes.span());
      if (!w) co_return;
    }
  }
};

// The node's side of the inner connection: one stream, a 64-byte message every 20 ms, each
// echoed back before the next goes.
struct Exchange {
  std::optional<quorel::Connection> conn;
  std::uint64_t echoed = 0;
  bool stop = false;
  std::string error;
};

runtime::Task<void> exchange(quorel::Endpoint endpoint, quorel_proto::ClientConfig config,
                             SocketAddr to, std::shared_ptr<Exchange> x) {
  auto connecting = endpoint.connect_with(config, to, "server.test");
  if (!connecting) {
    x->error = connecting.error().to_string();
    co_return;
  }
  auto wait = runtime::timeout(30s, std::move(*connecting));
  auto conn = co_await std::move(wait);
  if (!conn || !*conn) {
    x->error = conn ? (*conn).error().to_string() : "the inner handshake timed out";
    co_return;
  }
  x->conn = **conn;
  auto streams = co_await (*conn)->open_bi();
  if (!streams) co_return;
  const std::vector<std::uint8_t> message(64, 0x5a);
  while (!x->stop) {
    auto w = co_await streams->first.write(std::span<const std::uint8_t>(message));
    if (!w) {
      x->error = "write failed";
      co_return;
    }
    std::size_t got = 0;
    while (got < message.size()) {
      auto read = runtime::timeout(30s, streams->second.read_chunk(message.size() - got));
      auto chunk = co_await std::move(read);
      if (!chunk || !*chunk || !**chunk) {
        x->error = "no echo";
        co_return;
      }
      got += (**chunk)->bytes.size();
    }
    ++x->echoed;
    auto pause = runtime::sleep(20ms);
    co_await std::move(pause);
  }
  (*conn)->close(quorel::VarInt::from_u32(0), {});
}

TEST_F(SuperPeerClientNetns, AForwardedTunnelToARelayAddressGoesRawAndFallsBackWhenItCloses) {
  CapturedLog log("tavrine_p2p::super_peer::client::forwarding=debug");
  SuperPeerProcess sp({}, "10.94.1.1", topo.s);
  ASSERT_TRUE(sp.running()) << test_super_peer::testing::read_text(sp.dir / "log");
  const std::string url = "https://10.94.1.1:" + std::to_string(sp.addr.port) + "/";
  InNetns in(topo.n);
  ASSERT_TRUE(in.entered());
  NodeClient c;
  // Dual-stack, as the agent binds it: tunnel-mapped addresses are IPv6.
  ASSERT_EQ(
      start(c, url, "10.94.1.1", sp.ca_pem, v6("::"), NodeSocketMode::DualStack, true, nullptr),
      "");
  ASSERT_TRUE(run(c.until([&] { return c.status().h3_tunnel_up; }, 30s)));

  auto server_key = quorel::testing::make_ed25519();
  auto client_key = quorel::testing::make_ed25519();
  auto server_config = quorel::testing::server_config(server_key);
  auto client_crypto = quorel::testing::client_crypto(client_key);
  RelayedPeer peer;
  ASSERT_EQ(run(peer.start(sp, server_config)), "");

  // The peer's candidate at its relay address gets a fixed-target tunnel that negotiates.
  c.handle->request_fixed_target_tunnel(peer.relay);
  ASSERT_TRUE(
      run(c.until([&] { return log.log->contains("fixed-target tunnel established"); }, 30s)))
      << test_super_peer::testing::read_text(sp.dir / "log");
  EXPECT_TRUE(log.log->contains("negotiated=true"));
  EXPECT_TRUE(log.log->contains("armed the forwarded mode"));
  // The super peer writes its counters file on its own time, behind the client's log line.
  ASSERT_TRUE(run(c.until([&] { return sp.counter("forwarded_tunnels") >= 1; }, 10s)));
  EXPECT_EQ(sp.counter("forwarded_tunnels"), 1);

  // The inner connection to the peer's relay address rides the tunnel; once both registrations
  // stand, its short headers pass the super peer raw.
  auto mapped = c.transport->faces_for_super_peer(std::string(SuperPeerUrl::parse(url)->as_str()),
                                                  peer.relay);
  ASSERT_TRUE(mapped);
  auto x = std::make_shared<Exchange>();
  rt.handle().spawn(
      exchange(*c.endpoint, quorel_proto::ClientConfig::create(client_crypto), *mapped, x));
  ASSERT_TRUE(run(c.until([&] { return log.log->contains("registrations settled"); }, 30s)))
      << "echoed " << x->echoed << " " << x->error << "\n"
      << test_super_peer::testing::read_text(sp.dir / "log");
  const long long raw_at_settling = sp.counter("raw_to_targets");
  const std::uint64_t echoed_at_settling = x->echoed;
  ASSERT_TRUE(run(c.until(
      [&] {
        return sp.counter("raw_to_targets") > raw_at_settling + 20 &&
               sp.counter("raw_to_clients") > 20 && x->echoed > echoed_at_settling + 20;
      },
      30s)))
      << "raw to targets " << sp.counter("raw_to_targets") << ", to clients "
      << sp.counter("raw_to_clients") << ", echoed " << x->echoed << " " << x->error;

  // The super peer ends the tunnel's stream: the node's packets for the peer leave through the
  // bound tunnel again and reach it there, and nothing more passes raw. (Whether the inner
  // connection lives on is the inner QUIC stacks' business: the peer sees it arrive from the
  // node's relay address now and must validate that path.)
  const long long bound_before = sp.counter("datagrams_to_targets");
  ASSERT_EQ(::kill(sp.child->pid(), SIGUSR1), 0);
  ASSERT_TRUE(run(c.until([&] { return log.log->contains("falls back to the bound path"); }, 30s)));
  // The two bound tunnels stay; once the counters show the fixed one gone, nothing of it counts.
  ASSERT_TRUE(run(c.until([&] { return sp.counter("tunnels_active") == 2; }, 10s)));
  const long long raw_after_end = sp.counter("raw_to_targets");
  ASSERT_TRUE(*peer.conn);
  const auto peer_rx = (*peer.conn)->stats().udp_rx.datagrams;
  ASSERT_TRUE(run(c.until(
      [&] {
        return (*peer.conn)->stats().udp_rx.datagrams > peer_rx + 5 &&
               sp.counter("datagrams_to_targets") > bound_before + 5;
      },
      30s)))
      << "bound relays to targets " << bound_before << " -> " << sp.counter("datagrams_to_targets")
      << ", the peer received " << peer_rx << " -> " << (*peer.conn)->stats().udp_rx.datagrams;
  EXPECT_EQ(sp.counter("raw_to_targets"), raw_after_end);
  x->stop = true;
}

// Namespaces s (the super peer), a and b (one node each): a reaches s over 10.96.1.0/24, b over
// 10.96.2.0/24. s routes nothing, and its forward hook drops whatever would pass between a and b
// all the same, so the two nodes meet only through the relay.
struct RelayTopology {
  std::string tag = quorel::testing::process_tag();
  std::string s = "spr" + tag + "s", a = "spr" + tag + "a", b = "spr" + tag + "b";
  std::filesystem::path log =
      std::filesystem::temp_directory_path() / ("spr-netns-" + tag + ".log");
  TestNetns netns{log};
  std::string error;

  RelayTopology() {
    for (const auto& ns : {s, a, b}) {
      if (error.empty()) error = netns.add(ns, true);
    }
    if (error.empty())
      error = netns.veth({s, "ra" + tag, "10.96.1.1/24"}, {a, "ar" + tag, "10.96.1.2/24"});
    if (error.empty())
      error = netns.veth({s, "rb" + tag, "10.96.2.1/24"}, {b, "br" + tag, "10.96.2.2/24"});
    const std::vector<std::vector<std::string>> steps = {
        {kIp, "-n", a, "route", "add", "default", "via", "10.96.1.1"},
        {kIp, "-n", b, "route", "add", "default", "via", "10.96.2.1"},
        TestNetns::exec(s, {"/usr/sbin/sysctl", "-qw", "net.ipv4.ip_forward=0"}),
        // One datagram (or TCP segment) per packet towards s, so that the loss below takes
        // single packets, not whole segmentation batches.
        {kIp, "-n", a, "link", "set", "dev", "ar" + tag, "gso_max_segs", "1"},
        {kIp, "-n", b, "link", "set", "dev", "br" + tag, "gso_max_segs", "1"},
    };
    for (const auto& st : steps) {
      if (error.empty()) error = netns.step(st);
    }
    if (error.empty())
      error = nft(s, "sprwall",
                  "  chain between {\n"
                  "    type filter hook forward priority 0; policy drop;\n"
                  "  }\n");
  }
  ~RelayTopology() { std::filesystem::remove(log); }

  // Each node's firewall refuses UDP out, so that only TCP reaches the super peer.
  std::string block_udp_from_nodes() {
    std::string e;
    for (const auto& ns : {a, b}) {
      if (e.empty())
        e = nft(ns, "sprnoudp",
                "  chain out {\n"
                "    type filter hook output priority 0; policy accept;\n"
                "    oifname != \"lo\" meta l4proto udp counter drop\n"
                "  }\n");
    }
    return e;
  }

  // Drops `percent` of what reaches s from either node: both ways of every relayed datagram.
  std::string lose(int percent) {
    return nft(s, "sprloss",
               "  chain in {\n"
               "    type filter hook input priority 0; policy accept;\n"
               "    iifname != \"lo\" numgen random mod 100 < " +
                   std::to_string(percent) +
                   " counter drop\n"
                   "  }\n");
  }

  // What the counter of `table` in `ns` took so far (-1 when it cannot be read).
  long long counted(const std::string& ns, const std::string& table) {
    const auto out = std::filesystem::temp_directory_path() / ("spr-list-" + tag + ".log");
    auto [rc, text] = quorel::testing::run_bounded(
        TestNetns::exec(ns, {kNft, "list", "table", "inet", table}), out, 30s);
    std::filesystem::remove(out);
    const auto at = text.find("counter packets ");
    if (rc != 0 || at == std::string::npos) return -1;
    return std::stoll(text.substr(at + 16));
  }
  long long lost_packets() { return counted(s, "sprloss"); }

  std::string nft(const std::string& ns, const std::string& table, const std::string& chains) {
    const auto file = std::filesystem::temp_directory_path() / ("spr-" + table + ns + tag + ".nft");
    std::ofstream(file) << "table inet " << table << " {\n" << chains << "}\n";
    auto e = netns.step(TestNetns::exec(ns, {kNft, "-f", file.string()}));
    std::filesystem::remove(file);
    return e;
  }
};

using quorel::testing::StreamTransfer;

// The road each node's client takes to the super peer.
enum class Road { Http3, Http2 };
void PrintTo(Road r, std::ostream* os) {
  *os << (r == Road::Http3 ? "HTTP/3" : "HTTP/2");
}

// Each node's tasks (its client's driver, its endpoint) run on a runtime whose threads started
// inside the node's namespace and stay there, so every socket the client opens later, the
// HTTP/2 road's TCP connects among them, opens there. The test itself runs on `rt`, outside.
class SuperPeerClientRelayNetns : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_FAIL() << "needs root to make network namespaces";
    ASSERT_TRUE(topo.error.empty()) << topo.error;
    for (auto [node_rt, ns] : {std::pair{&rt_a, topo.a}, std::pair{&rt_b, topo.b}}) {
      InNetns in(ns);
      ASSERT_TRUE(in.entered());
      node_rt->emplace(runtime::Runtime::multi_thread(1));
    }
  }
  template <typename T>
  T run(runtime::Task<T> t) {
    return rt.block_on(std::move(t));
  }

  RelayTopology topo;
  runtime::Runtime rt = runtime::Runtime::current_thread();
  std::optional<runtime::Runtime> rt_a, rt_b;
};

TEST_P(SuperPeerClientRelayNetns, TwoNodesThatCannotMeetMoveTenMegabytesThroughTheRelayUnderLoss) {
  const bool h2 = GetParam() == Road::Http2;
  if (h2) {
    ASSERT_EQ(topo.block_udp_from_nodes(), "");
  }
  SuperPeerProcess sp({}, "10.96.1.1", topo.s);
  ASSERT_TRUE(sp.running()) << test_super_peer::testing::read_text(sp.dir / "log");
  const std::string url = "https://10.96.1.1:" + std::to_string(sp.addr.port) + "/";
  auto server_key = quorel::testing::make_ed25519();
  auto client_key = quorel::testing::make_ed25519();
  std::shared_ptr<const quorel_proto::ServerConfig> server_config =
      quorel::testing::server_config(server_key);
  auto client_crypto = quorel::testing::client_crypto(client_key);

  // Each node binds in its own namespace, dual-stack as the agent binds it (tunnel-mapped
  // addresses are IPv6); b's endpoint also takes the peer's connection.
  NodeClient a, b;
  for (auto [node, ns, node_rt, server] :
       {std::tuple{&a, topo.a, &*rt_a, std::shared_ptr<const quorel_proto::ServerConfig>()},
        std::tuple{&b, topo.b, &*rt_b, server_config}}) {
    InNetns in(ns);
    ASSERT_TRUE(in.entered());
    auto guard = node_rt->handle().enter();
    ASSERT_EQ(node->start(url, "10.96.1.1", sp.ca_pem, v6("::"), NodeSocketMode::DualStack, false,
                          nullptr, server),
              "");
  }
  auto tunnel_up = [h2](const NodeClient& c) {
    const auto st = c.status();
    return h2 ? st.h2_tunnel_up : st.h3_tunnel_up;
  };
  ASSERT_TRUE(run(pump_until(
      {&a, &b},
      [&] { return tunnel_up(a) && tunnel_up(b) && a.relay_address() && b.relay_address(); }, 60s)))
      << "a: " << a.status().h2_error.value_or("-") << " / " << a.status().h3_error.value_or("-")
      << "\nb: " << b.status().h2_error.value_or("-") << " / " << b.status().h3_error.value_or("-")
      << "\n"
      << test_super_peer::testing::read_text(sp.dir / "log");
  const SocketAddr b_relay = *b.relay_address();
  SCOPED_TRACE("a relays from " + base::to_string(*a.relay_address()) + ", b from " +
               base::to_string(b_relay));
  EXPECT_NE(*a.relay_address(), b_relay);
  const auto expected = h2 ? SuperPeerTransportKind::Http2 : SuperPeerTransportKind::Http3;
  EXPECT_EQ(a.status().transport, expected);
  EXPECT_EQ(b.status().transport, expected);

  // a reaches b's relay address through its own tunnel face.
  auto to_b =
      a.transport->faces_for_super_peer(std::string(SuperPeerUrl::parse(url)->as_str()), b_relay);
  ASSERT_TRUE(to_b);
  ASSERT_EQ(topo.lose(1), "");
  const std::uint64_t total = 10 * 1000 * 1000;
  auto t = std::make_shared<StreamTransfer>();
  rt.handle().spawn(quorel::testing::receive_stream_transfer(*b.endpoint, t));
  rt.handle().spawn(quorel::testing::send_stream_transfer(
      *a.endpoint, quorel_proto::ClientConfig::create(client_crypto), *to_b, total, t));
  const Instant started = rt.handle().now();
  const bool finished = run(pump_until(
      {&a, &b}, [&] { return t->acked || !t->error.empty(); }, 300s));
  std::fprintf(stderr, "10 MB relayed over %s in %lld ms, %lld packets lost on the way\n",
               h2 ? "HTTP/2" : "HTTP/3",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          rt.handle().now() - started)
                                          .count()),
               topo.lost_packets());
  EXPECT_TRUE(finished) << "received " << t->received << " of " << total;
  EXPECT_EQ(t->error, "");
  EXPECT_TRUE(t->ended);
  EXPECT_EQ(t->received, total);
  EXPECT_EQ(t->wrong, 0u);
  // Every byte went through the super peer's relay (its counters file trails a little).
  EXPECT_TRUE(run(pump_until(
      {&a, &b}, [&] { return sp.counter("bytes_to_targets") >= static_cast<long long>(total); },
      10s)))
      << "relayed " << sp.counter("bytes_to_targets");
  // The loss was real: of some ten thousand packets each way, about one in a hundred went.
  EXPECT_GT(topo.lost_packets(), 0);
  // Neither tunnel fell during the transfer, nor left its road.
  const auto last_errors = [](const NodeClient& c) {
    const auto st = c.status();
    return "last errors: " + st.h3_error.value_or("-") + " / " + st.h2_error.value_or("-");
  };
  EXPECT_EQ(a.tunnel_events(), "U") << last_errors(a);
  EXPECT_EQ(b.tunnel_events(), "U") << last_errors(b);
  EXPECT_EQ(a.status().transport, expected);
  EXPECT_EQ(b.status().transport, expected);
  if (h2) {
    // The HTTP/3 road was tried and refused at each node's own firewall all along.
    EXPECT_GT(topo.counted(topo.a, "sprnoudp"), 0);
    EXPECT_GT(topo.counted(topo.b, "sprnoudp"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, SuperPeerClientRelayNetns,
                         ::testing::Values(Road::Http3, Road::Http2),
                         [](const ::testing::TestParamInfo<Road>& info) {
                           return info.param == Road::Http3 ? "Http3" : "Http2";
                         });

}  // namespace
}  // namespace tavrine_p2p::super_peer::client
