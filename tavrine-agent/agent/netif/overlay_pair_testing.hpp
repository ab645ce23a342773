// Test and benchmark helper: two datapaths in two network namespaces joined by a veth pair, each
// with a real TUN device (overlay 100.64.0.1/24 in the first, 100.64.0.2/24 in the second) and one
// real QUIC connection between them over the veth. Needs root. Names carry the process tag, so
// runs of other processes never meet; everything goes when the pair does.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "quorel/endpoint.hpp"
#include "quorel/socket.hpp"
#include "quorel/testing.hpp"
#include "quorel/testing_netns.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "tavrine-agent/agent/components/datapath_fakes.hpp"
#include "tavrine-agent/agent/components/fakes.hpp"
#include "tavrine-agent/agent/netif/ipv4.hpp"
#include "tavrine-agent/agent/netif/node_peer.hpp"
#include "tavrine-agent/agent/netif/quic_link.hpp"
#include "tavrine-agent/agent/netif/tun_device.hpp"
#include "tavrine-p2p/udp_buffers.hpp"
#include "tunkit/builder.hpp"

namespace tavrine_agent::agent::netif::testing {

// Wraps a real device for the datapath, which reaches it through `async_device`. `tun_in` sets the
// address when it builds the device, so the address calls here do nothing and report success or an
// empty list.
class TunkitDevice : public TunDevice {
 public:
  explicit TunkitDevice(tunkit::AsyncDevice d) : device_(std::move(d)) {}
  // Points into this object, so it is valid only as long as the wrapper lives.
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
  // Returns null until `connection` is set and does not keep the context's waker, so setting it
  // later wakes nobody. That is why `OverlayPair::up` fills it in before it starts the nodes.
  SharedConnection lookup_connection(const components::PeerHandle&, runtime::Context&) override {
    return connection;
  }
  SharedConnection current_connection(const components::PeerHandle&) override { return connection; }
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
  TwoNodeFirewall(std::uint32_t peer_addr, components::PubKey peer)
      : peer_addr_(peer_addr), peer_(peer) {}
  std::optional<firewall::OutboundRoute> evaluate_outbound(const firewall::RouteTable&,
                                                           std::span<const std::uint8_t> p,
                                                           std::size_t, runtime::Instant) override {
    if (ipv4::destination(p) != peer_addr_) return std::nullopt;
    return firewall::OutboundRoute{nullptr, nullptr, std::nullopt, peer_};
  }
  firewall::InboundVerdict evaluate_inbound(const firewall::RouteTable&,
                                            std::span<const std::uint8_t> p, std::size_t,
                                            const components::PubKey& sender,
                                            runtime::Instant) override {
    // Both the sender's key and the source address have to match, so the right peer with a wrong
    // inner source is denied as well.
    if (sender != peer_ || ipv4::source(p) != peer_addr_)
      return {firewall::InboundVerdict::Kind::Deny};
    return {firewall::InboundVerdict::Kind::Allow};
  }

 private:
  std::uint32_t peer_addr_;
  components::PubKey peer_;
};

// One node's datapath: its TUN device driver and its worker for the other node.
struct OverlayNode {
  SharedTunDevice device;
  std::shared_ptr<OneConnection> endpoint = std::make_shared<OneConnection>();
  // When set, what the datapath reaches its peer through instead of the one connection.
  std::shared_ptr<DatapathEndpoint> through;
  std::optional<runtime::mpsc::UnboundedSender<components::TunDeviceEvent>> tun_events;
  std::optional<TunDeviceHandle> driver;
  std::shared_ptr<components::NodePeer> worker;

  // `device` and the connection must be in place before this is called, and `port` is the node's
  // own control port. The driver gets the packets that leave through the device, and the worker
  // gets those that arrive from the peer. Both share one firewall and one endpoint, and each has a
  // route table of its own.
  void start(const runtime::Handle& rt, std::uint16_t mtu, std::uint16_t port,
             std::uint32_t peer_addr, components::PubKey peer) {
    auto firewall = std::make_shared<TwoNodeFirewall>(peer_addr, peer);
    auto [tx, rx] = runtime::mpsc::unbounded_channel<components::TunDeviceEvent>();
    tun_events = tx;
    TunDeviceDriverConfig config;
    config.firewall = firewall;
    config.outbound_routes = std::make_shared<firewall::RouteTable>();
    config.mtu = mtu;
    config.control_port = port;
    config.events = std::move(rx);
    // Chosen once, here, so `through` has no effect when it is set after the start.
    std::shared_ptr<DatapathEndpoint> reach = through ? through : endpoint;
    config.endpoint = reach;
    driver = TunDeviceDriver::create(rt, std::move(config));
    auto [dtx, drx] = runtime::mpsc::unbounded_channel<components::PeerDatapathEvent>();
    auto [ctx, crx] = runtime::mpsc::unbounded_channel<components::NodePeerCommand>();
    auto handle = std::make_shared<components::PeerHandle>(peer);
    (void)ctx.send(components::NodePeerCommand(components::ForwardTunDevice{device}));
    // The worker's device command is already in its queue at this point. The driver learns of the
    // device and of the worker through the two events sent next, the device first.
    worker = NodePeerWorkers(rt, reach).spawn(
        NodePeerSpec{peer, 1, std::move(drx), dtx, std::move(crx), ctx, nullptr, tx, handle, mtu,
                     port, firewall, std::make_shared<firewall::RouteTable>()});
    (void)tx.send(components::TunDeviceEvent(components::SetTunDevice{device}));
    (void)tx.send(
        components::TunDeviceEvent(std::in_place_index<2>, components::RoutePeer{peer, worker}));
  }
  // For a node that was never started the optionals are empty and the worker is null, so nothing
  // happens. `OverlayPair` relies on this when `up` fails half way.
  void stop() {
    if (tun_events)
      (void)tun_events->send(components::TunDeviceEvent(components::ReleaseTunDevice{}));
    worker.reset();
    if (driver) driver->drop();
  }
};

// The namespaces `a` and `b` (veth 10.78.0.1/24 and 10.78.0.2/24), both datapaths and the
// connection. `up` says what failed, empty on success.
class OverlayPair {
  // First, so that it outlives everything that runs on it.
  runtime::Runtime rt_;

 public:
  // Only names, the directory and the namespace helper are made here; `up` does the rest. With
  // prefix "x" and tag "7" the namespaces are xa7 and xb7 and the veth ends xva7 and xvb7. Linux
  // allows 15 characters in an interface name, so the prefix has to be short.
  OverlayPair(std::string prefix, std::size_t threads)
      : rt_(runtime::Runtime::multi_thread(threads)) {
    tag = quorel::testing::process_tag();
    a = prefix + "a" + tag;
    b = prefix + "b" + tag;
    veth_a = prefix + "va" + tag;
    veth_b = prefix + "vb" + tag;
    dir = std::filesystem::temp_directory_path() / (prefix + "-overlay-" + tag);
    std::filesystem::create_directories(dir);
    // The log file lies in `dir`, so the directory has to be created first.
    net.emplace(dir / "ip.log");
  }
  // Takes things down in the reverse order of their use: the datapaths, then the connections and
  // endpoints they run over, then the namespaces, and the directory with the log last. The runtime
  // is the first member and is destroyed after all of them.
  ~OverlayPair() {
    node_a.stop();
    node_b.stop();
    connections_.reset();
    client_.reset();
    server_.reset();
    net.reset();
    std::error_code ec;
    // The form with an error code is used because a destructor must not throw when a file cannot
    // be removed.
    std::filesystem::remove_all(dir, ec);
  }

  // Stops at the first step that fails; whatever was built by then is left to the destructor. The
  // nodes are started last, when both devices and both connections exist.
  std::string up(std::uint16_t mtu_a, std::uint16_t mtu_b) {
    if (auto e = namespaces(); !e.empty()) return e;
    auto binding = std::make_shared<quorel::DefaultRuntime>(rt_.handle());
    auto key_a = quorel::testing::make_ed25519(), key_b = quorel::testing::make_ed25519();
    quorel_proto::SocketAddr server_addr;
    {
      auto entered = rt_.handle().enter();
      {
        // A socket belongs to the namespace its thread is in when it is created and stays there.
        // The thread therefore needs to be inside only for this block and is back outside before
        // the next one.
        quorel::testing::InNetns inside(a);
        auto s = binding->wrap_udp_socket(
            sized(*quorel::bind_udp_socket({quorel_udp::Ipv4Addr{{10, 78, 0, 1}}, 0})));
        // Without a server configuration this endpoint can only dial; the one in the other
        // namespace accepts.
        client_.emplace(*quorel::Endpoint::create(quorel::testing::endpoint_config(1), nullptr,
                                                  std::move(*s), binding));
      }
      {
        quorel::testing::InNetns inside(b);
        auto s = binding->wrap_udp_socket(
            sized(*quorel::bind_udp_socket({quorel_udp::Ipv4Addr{{10, 78, 0, 2}}, 0})));
        // The socket was bound to port 0, so the kernel chose the port. It is read back here,
        // before the socket is moved into the endpoint, because the client needs it to dial.
        server_addr = *(*s)->local_addr();
        server_.emplace(*quorel::Endpoint::create(quorel::testing::endpoint_config(2),
                                                  quorel::testing::server_config(key_b),
                                                  std::move(*s), binding));
      }
      node_a.device = tun_in(a, "100.64.0.1", mtu_a);
      node_b.device = tun_in(b, "100.64.0.2", mtu_b);
    }
    if (!node_a.device || !node_b.device) return "a TUN device could not be made";
    auto client = &*client_;
    auto server = &*server_;
    // One task plays both sides: it dials, takes the incoming connection and then waits for both
    // handshakes. The lambda captures by reference, which holds because the closure and the locals
    // outlive the blocking call.
    connections_ = rt_.block_on(
        [&]() -> runtime::Task<std::optional<std::pair<quorel::Connection, quorel::Connection>>> {
          auto connecting = client->connect_with(
              quorel_proto::ClientConfig::create(quorel::testing::client_crypto(key_a)),
              server_addr, "node-b");
          if (!connecting) co_return std::nullopt;
          auto incoming = co_await server->accept();
          if (!incoming) co_return std::nullopt;
          auto accepted = std::move(*incoming).accept();
          if (!accepted) co_return std::nullopt;
          // The client's handshake is already under way, so waiting for the server first does not
          // hold it up.
          auto s = co_await *accepted;
          auto c = co_await *connecting;
          if (!c || !s) co_return std::nullopt;
          co_return std::make_pair(std::move(*c), std::move(*s));
        }());
    if (!connections_) return "the QUIC connection between the namespaces did not come up";
    node_a.endpoint->connection = std::make_shared<QuicDatapathConnection>(connections_->first, 1);
    node_b.endpoint->connection = std::make_shared<QuicDatapathConnection>(connections_->second, 2);
    node_a.start(rt_.handle(), mtu_a, 4000, kAddrB, components::test_key(2));
    node_b.start(rt_.handle(), mtu_b, 4001, kAddrA, components::test_key(1));
    return "";
  }

  // Waits until path MTU discovery lets both connections carry datagrams of `bytes`: a test that
  // needs large packets must not race the search on a busy host. False when it did not happen.
  bool wait_for_datagram_size(std::uint64_t bytes, std::chrono::seconds limit) {
    // Call it only after `up` has succeeded, since it reads `connections_` without a check. It
    // blocks the calling thread while the runtime's own threads go on with the search.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto a_size = connections_->first.max_datagram_size();
      auto b_size = connections_->second.max_datagram_size();
      // An empty size counts as not there yet. The sizes are looked at before the clock, so even a
      // limit of zero gets one check.
      if (a_size && b_size && *a_size >= bytes && *b_size >= bytes) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  runtime::Handle handle() const { return rt_.handle(); }
  runtime::Runtime& runtime() { return rt_; }

  static constexpr std::uint32_t kAddrA = 0x64400001, kAddrB = 0x64400002;
  std::string tag, a, b, veth_a, veth_b;
  std::filesystem::path dir;
  std::optional<quorel::testing::TestNetns> net;
  OverlayNode node_a, node_b;

  // The socket buffers the agent's endpoint asks for on its node socket.
  static int sized(int fd) {
    tavrine_p2p::udp_buffers::size_udp_socket_buffers(
        fd, tavrine_p2p::udp_buffers::kEndpointBufferSize,
        tavrine_p2p::udp_buffers::kEndpointBufferSize);
    return fd;
  }

  // The namespaces and their veth, without the datapaths.
  std::string namespaces() {
    // Both namespaces must exist before the veth can be put between them. The first error text is
    // returned as it is, and empty means success.
    if (auto e = net->add(a, true); !e.empty()) return e;
    if (auto e = net->add(b, true); !e.empty()) return e;
    return net->veth({a, veth_a, "10.78.0.1/24"}, {b, veth_b, "10.78.0.2/24"});
  }
  // Both devices can have the same name because interface names are separate in each namespace.
  // Null means that the namespace could not be entered or the device could not be built; `up`
  // turns that into its message.
  SharedTunDevice tun_in(const std::string& ns, const char* addr, std::uint16_t mtu) {
    quorel::testing::InNetns inside(ns);
    if (!inside.entered()) return nullptr;
    auto d =
        tunkit::DeviceBuilder().name("tvdp").mtu(mtu).ipv4(addr, "24").enabled(true).build_async();
    if (!d) return nullptr;
    return std::make_shared<TunkitDevice>(std::move(*d));
  }

 private:
  std::optional<quorel::Endpoint> client_, server_;
  // The client's side, from the first namespace, comes first and the server's side second.
  std::optional<std::pair<quorel::Connection, quorel::Connection>> connections_;
};

}  // namespace tavrine_agent::agent::netif::testing
