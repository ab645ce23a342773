// Two datapaths in two network namespaces joined by a veth pair, each with a real TUN device: over
// one real QUIC connection, and over two nodes' peer endpoints that find each other through offers,
// the kernel's own ping crosses the overlay both ways. Needs root; the namespaces are made and
// removed by the test.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "quorel/endpoint.hpp"
#include "quorel/socket.hpp"
#include "quorel/testing.hpp"
#include "quorel/testing_netns.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "tavrine-agent/agent/components/datapath_fakes.hpp"
#include "tavrine-agent/agent/components/fakes.hpp"
#include "tavrine-agent/agent/netif/ipv4.hpp"
#include "tavrine-agent/agent/endpoint_bind.hpp"
#include "tavrine-agent/agent/netif/node_peer.hpp"
#include "tavrine-agent/agent/netif/p2p_endpoint.hpp"
#include "tavrine-agent/agent/netif/quic_link.hpp"
#include "tavrine-agent/agent/netif/tun_device.hpp"
#include "tavrine-p2p-proto/identity/identity.hpp"
#include "tunkit/builder.hpp"

namespace tavrine_agent::agent::netif {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using components::PubKey;
using components::test_key;
using quorel::testing::InNetns;
using quorel::testing::TestNetns;

class TunkitDevice : public TunDevice {
 public:
  explicit TunkitDevice(tunkit::AsyncDevice d) : device_(std::move(d)) {}
  tunkit::async_device::AsyncDevice* async_device() override { return &device_; }
  std::expected<std::string, IoError> name() const override { return device_.device().name(); }
  std::optional<std::uint32_t> if_index() const override { return std::nullopt; }
  std::expected<std::vector<base::IpAddr>, IoError> addresses() const override { return {}; }
  std::expected<void, IoError> add_address_v4(base::Ipv4Addr, std::uint8_t) override { return {}; }
  std::expected<void, IoError> remove_address(const base::IpAddr&) override { return {}; }

 private:
  tunkit::AsyncDevice device_;
};

// Every peer is reached over the one connection.
class OneConnection : public DatapathEndpoint {
 public:
  SharedConnection lookup_connection(const components::PeerHandle&, runtime::Context&) override {
    return connection;
  }
  SharedConnection current_connection(const components::PeerHandle&) override {
    return connection;
  }
  ActivityHold hold_outgoing(const std::shared_ptr<components::PeerHandle>&) override {
    return nullptr;
  }
  ActivityHold hold_incoming(const std::shared_ptr<components::PeerHandle>&) override {
    return nullptr;
  }
  SharedConnection connection;
};

// The overlay of two nodes: the peer's address is routed to the peer, and only the peer's
// address is admitted from it.
class TwoNodeFirewall : public components::NullFirewall {
 public:
  TwoNodeFirewall(std::uint32_t peer_addr, PubKey peer) : peer_addr_(peer_addr), peer_(peer) {}
  std::optional<firewall::OutboundRoute> evaluate_outbound(const firewall::RouteTable&,
                                                           std::span<const std::uint8_t> p,
                                                           std::size_t, runtime::Instant) override {
    if (ipv4::destination(p) != peer_addr_) return std::nullopt;
    return firewall::OutboundRoute{nullptr, nullptr, std::nullopt, peer_};
  }
  firewall::InboundVerdict evaluate_inbound(const firewall::RouteTable&,
                                            std::span<const std::uint8_t> p, std::size_t,
                                            const PubKey& sender, runtime::Instant) override {
    if (sender != peer_ || ipv4::source(p) != peer_addr_) return {firewall::InboundVerdict::Kind::Deny};
    return {firewall::InboundVerdict::Kind::Allow};
  }

 private:
  std::uint32_t peer_addr_;
  PubKey peer_;
};

// One node's datapath: its TUN device driver and its worker for the other node.
struct Node {
  SharedTunDevice device;
  std::shared_ptr<DatapathEndpoint> endpoint = std::make_shared<OneConnection>();
  std::optional<runtime::mpsc::UnboundedSender<components::TunDeviceEvent>> tun_events;
  std::optional<TunDeviceHandle> driver;
  std::shared_ptr<components::NodePeer> worker;

  void start(const runtime::Handle& rt, std::uint16_t mtu, std::uint16_t port,
             std::uint32_t peer_addr, PubKey peer) {
    auto firewall = std::make_shared<TwoNodeFirewall>(peer_addr, peer);
    auto [tx, rx] = runtime::mpsc::unbounded_channel<components::TunDeviceEvent>();
    tun_events = tx;
    TunDeviceDriverConfig config;
    config.firewall = firewall;
    config.outbound_routes = std::make_shared<firewall::RouteTable>();
    config.mtu = mtu;
    config.control_port = port;
    config.events = std::move(rx);
    config.endpoint = endpoint;
    driver = TunDeviceDriver::create(rt, std::move(config));
    auto [dtx, drx] = runtime::mpsc::unbounded_channel<components::PeerDatapathEvent>();
    auto [ctx, crx] = runtime::mpsc::unbounded_channel<components::NodePeerCommand>();
    auto handle = std::make_shared<components::PeerHandle>(peer);
    (void)ctx.send(components::NodePeerCommand(components::ForwardTunDevice{device}));
    worker = NodePeerWorkers(rt, endpoint)
                 .spawn(NodePeerSpec{peer, 1, std::move(drx), dtx, std::move(crx), ctx, nullptr,
                                     tx, handle, mtu, port, firewall,
                                     std::make_shared<firewall::RouteTable>()});
    (void)tx.send(components::TunDeviceEvent(components::SetTunDevice{device}));
    (void)tx.send(components::TunDeviceEvent(std::in_place_index<2>,
                                             components::RoutePeer{peer, worker}));
  }
  void stop() {
    if (tun_events) (void)tun_events->send(components::TunDeviceEvent(components::ReleaseTunDevice{}));
    worker.reset();
    if (driver) driver->drop();
  }
};

class OverlayDatapath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_FAIL() << "needs root to make network namespaces";
    tag = quorel::testing::process_tag();
    a = "dpa" + tag;
    b = "dpb" + tag;
    dir = fs::temp_directory_path() / ("datapath-e2e-" + tag);
    fs::create_directories(dir);
    net.emplace(dir / "ip.log");
    ASSERT_EQ(net->add(a, true), "");
    ASSERT_EQ(net->add(b, true), "");
    ASSERT_EQ(net->veth({a, "da" + tag, "10.78.0.1/24"}, {b, "db" + tag, "10.78.0.2/24"}), "");
  }
  void TearDown() override {
    net.reset();
    fs::remove_all(dir);
  }

  // A TUN device inside namespace `ns` with its overlay address.
  SharedTunDevice tun_in(const std::string& ns, const char* addr, std::uint16_t mtu) {
    InNetns inside(ns);
    EXPECT_TRUE(inside.entered());
    auto d = tunkit::DeviceBuilder().name("tvdp").mtu(mtu).ipv4(addr, "24").enabled(true).build_async();
    EXPECT_TRUE(d) << (d ? "" : d.error().to_string());
    if (!d) return nullptr;
    return std::make_shared<TunkitDevice>(std::move(*d));
  }

  std::string tag, a, b;
  fs::path dir;
  std::optional<TestNetns> net;
};

TEST_F(OverlayDatapath, PingCrossesTheOverlayBothWays) {
  runtime::Runtime rt = runtime::Runtime::multi_thread(2);
  auto binding = std::make_shared<quorel::DefaultRuntime>(rt.handle());
  auto key_a = quorel::testing::make_ed25519(), key_b = quorel::testing::make_ed25519();
  std::optional<quorel::Endpoint> client, server;
  quorel_proto::SocketAddr server_addr;
  Node node_a, node_b;
  {
  auto entered = rt.handle().enter();
  {
    InNetns inside(a);
    auto s = binding->wrap_udp_socket(*quorel::bind_udp_socket({quorel_udp::Ipv4Addr{{10, 78, 0, 1}}, 0}));
    client.emplace(*quorel::Endpoint::create(quorel::testing::endpoint_config(1), nullptr,
                                             std::move(*s), binding));
  }
  {
    InNetns inside(b);
    auto s = binding->wrap_udp_socket(*quorel::bind_udp_socket({quorel_udp::Ipv4Addr{{10, 78, 0, 2}}, 0}));
    server_addr = *(*s)->local_addr();
    auto sc = quorel_proto::crypto::QuicServerConfig::try_from(quorel::testing::tls_settings(key_b));
    auto config =
        std::make_shared<quorel_proto::ServerConfig>(quorel_proto::ServerConfig::with_crypto(*sc));
    server.emplace(*quorel::Endpoint::create(quorel::testing::endpoint_config(2), config,
                                             std::move(*s), binding));
  }
  node_a.device = tun_in(a, "100.64.0.1", 1400);
  node_b.device = tun_in(b, "100.64.0.2", 1400);
  }
  ASSERT_TRUE(node_a.device && node_b.device);

  auto pair = rt.block_on([&]() -> runtime::Task<std::optional<std::pair<quorel::Connection, quorel::Connection>>> {
    auto cc = quorel_proto::crypto::QuicClientConfig::try_from(quorel::testing::tls_settings(key_a));
    auto connecting = client->connect_with(quorel_proto::ClientConfig::create(*cc), server_addr, "node-b");
    if (!connecting) co_return std::nullopt;
    auto incoming = co_await server->accept();
    if (!incoming) co_return std::nullopt;
    auto accepted = std::move(*incoming).accept();
    if (!accepted) co_return std::nullopt;
    auto s = co_await *accepted;
    auto c = co_await *connecting;
    if (!c || !s) co_return std::nullopt;
    co_return std::make_pair(std::move(*c), std::move(*s));
  }());
  ASSERT_TRUE(pair) << "the QUIC connection between the namespaces came up";
  std::static_pointer_cast<OneConnection>(node_a.endpoint)->connection =
      std::make_shared<QuicDatapathConnection>(pair->first, 1);
  std::static_pointer_cast<OneConnection>(node_b.endpoint)->connection =
      std::make_shared<QuicDatapathConnection>(pair->second, 2);
  node_a.start(rt.handle(), 1400, 4000, 0x64400002, test_key(2));
  node_b.start(rt.handle(), 1400, 4001, 0x64400001, test_key(1));

  auto [rc, out] = net->run(TestNetns::exec(
      a, {"/usr/bin/ping", "-n", "-q", "-c", "100", "-i", "0.01", "-W", "5", "100.64.0.2"}));
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find(" 0% packet loss"), std::string::npos) << out;
  auto [rc2, out2] = net->run(TestNetns::exec(
      b, {"/usr/bin/ping", "-n", "-q", "-c", "20", "-i", "0.01", "-W", "5", "100.64.0.1"}));
  EXPECT_EQ(rc2, 0) << out2;
  // An address nobody has is answered by the driver, as the kernel shows.
  auto [rc3, out3] = net->run(TestNetns::exec(
      a, {"/usr/bin/ping", "-n", "-c", "1", "-W", "2", "100.64.0.77"}));
  EXPECT_NE(rc3, 0);
  EXPECT_NE(out3.find("Destination Host Unreachable"), std::string::npos) << out3;

  node_a.stop();
  node_b.stop();
  pair.reset();
  client.reset();
  server.reset();
}

namespace ep = tavrine_p2p::endpoint;

// Offers go straight to the endpoint they are addressed to, as a super peer would carry them.
struct OfferRelay {
  std::mutex mutex;
  std::map<PubKey, ep::StateEventSender> nodes;

  class Handle final : public ep::SuperPeerHandle {
   public:
    Handle(OfferRelay* relay, ep::SuperPeerUrl url) : relay_(relay), url_(std::move(url)) {}
    void send_offer(ep::OfferRequest offer) override {
      std::lock_guard lock(relay_->mutex);
      auto to = relay_->nodes.find(offer.dst);
      if (to == relay_->nodes.end()) return;
      (void)to->second.send(ep::StateEvent{
          url_, ep::StateEvent::SignalOffer{offer.candidates, offer.session_id, offer.src, offer.dst}});
    }
    void request_fixed_target_tunnel(const ep::SocketAddr&) override {}

   private:
    OfferRelay* relay_;
    ep::SuperPeerUrl url_;
  };

  SuperPeerClients clients(const PubKey& self) {
    return [this, self](const SuperPeerEnvironment& env) -> ep::SuperPeerFactory {
      {
        std::lock_guard lock(mutex);
        nodes.insert_or_assign(self, env.events);
      }
      return [this](const ep::SuperPeerUrl& url, runtime::mpsc::Receiver<ep::SuperPeerDriverEvent>) {
        return std::make_shared<Handle>(this, url);
      };
    };
  }
};

// One node's peer endpoint, made as the agent start makes it, on a runtime whose threads live in
// the node's namespace (the endpoint reads its interfaces from there).
struct EndpointNode {
  std::optional<runtime::Runtime> rt;
  tavrine_p2p_proto::identity::Identity id = tavrine_p2p_proto::identity::Identity::generate();
  std::shared_ptr<components::PeerEndpoint> endpoint;
  std::shared_ptr<components::PeerHandle> peer;

  std::string start(const std::string& ns, const char* ip, OfferRelay& relay) {
    InNetns inside(ns);
    if (!inside.entered()) return "could not enter " + ns;
    rt.emplace(runtime::Runtime::multi_thread(2));
    tavrine_p2p_proto::node::NodeOpts opts;
    opts.id = id;
    tavrine_p2p_proto::node::IpAddr addr;
    if (::inet_pton(AF_INET, ip, addr.bytes.data()) != 1) return "bad address";
    auto socket = endpoint_bind::bind_udp_port({addr}, 0, true);
    if (!socket) return socket.error().to_string();
    auto made = rt->block_on([&]() -> runtime::Task<std::expected<std::shared_ptr<components::PeerEndpoint>, std::string>> {
      co_return create_p2p_endpoint(opts, std::move(*socket), {relay.clients(id.pk)});
    }());
    if (!made) return made.error();
    endpoint = *made;
    return "";
  }
};

TEST_F(OverlayDatapath, PingCrossesTwoPeerEndpointsThatMetThroughOffers) {
  OfferRelay relay;
  EndpointNode ea, eb;
  ASSERT_EQ(ea.start(a, "10.78.0.1", relay), "");
  ASSERT_EQ(eb.start(b, "10.78.0.2", relay), "");
  ea.peer = ea.endpoint->add_peer(eb.id.pk);
  eb.peer = eb.endpoint->add_peer(ea.id.pk);
  const std::vector<std::string> super_peers{"https://relay.test/"};
  EXPECT_TRUE(ea.endpoint->set_super_peers(super_peers));
  EXPECT_TRUE(eb.endpoint->set_super_peers(super_peers));
  auto da = ea.endpoint->datapath(), db = eb.endpoint->datapath();
  ASSERT_TRUE(da && db);
  bool connected = false;
  for (int i = 0; i < 200 && !connected; ++i) {
    connected = da->current_connection(*ea.peer) && db->current_connection(*eb.peer);
    if (!connected) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(connected) << "the endpoints selected a connection to each other";
  EXPECT_EQ(ea.endpoint->connected_peers(*ea.peer).size(), 1u);

  Node node_a, node_b;
  node_a.device = tun_in(a, "100.64.0.1", 1400);
  node_b.device = tun_in(b, "100.64.0.2", 1400);
  ASSERT_TRUE(node_a.device && node_b.device);
  node_a.endpoint = da;
  node_b.endpoint = db;
  node_a.start(ea.rt->handle(), 1400, ea.endpoint->local_port(), 0x64400002, eb.id.pk);
  node_b.start(eb.rt->handle(), 1400, eb.endpoint->local_port(), 0x64400001, ea.id.pk);

  auto [rc, out] = net->run(TestNetns::exec(
      a, {"/usr/bin/ping", "-n", "-q", "-c", "100", "-i", "0.01", "-W", "5", "100.64.0.2"}));
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find(" 0% packet loss"), std::string::npos) << out;
  auto [rc2, out2] = net->run(TestNetns::exec(
      b, {"/usr/bin/ping", "-n", "-q", "-c", "20", "-i", "0.01", "-W", "5", "100.64.0.1"}));
  EXPECT_EQ(rc2, 0) << out2;

  node_a.stop();
  node_b.stop();
  for (auto* n : {&ea, &eb}) {
    n->peer.reset();
    n->endpoint->close(0, "shutting down");
    auto endpoint = n->endpoint;
    n->rt->block_on([endpoint]() -> runtime::Task<void> {
      auto done = runtime::timeout(std::chrono::seconds(1), endpoint->shutdown());
      (void)co_await std::move(done);
    }());
    n->endpoint.reset();
  }
}

}  // namespace
}  // namespace tavrine_agent::agent::netif
