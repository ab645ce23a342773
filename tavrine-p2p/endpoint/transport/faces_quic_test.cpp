// Two QUIC endpoints, each on its own transport, whose tunnel faces are wired to each other in
// memory, as a super peer would carry them: through tunnel-mapped addresses the handshake
// completes and data arrives byte-exact, also with 1% of the datagrams dropped, also from a node
// whose socket is IPv4 only; a relayed connection of such a node opens direct IPv4 paths beside
// its relayed one and the other way round. Virtual time, fixed seeds.
#include <gtest/gtest.h>

#include <random>

#include "quorel/path.hpp"
#include "quorel/testing.hpp"
#include "tavrine-p2p/endpoint/transport/transport.hpp"

namespace tavrine_p2p::endpoint::transport {
namespace faces_quic_test {

using namespace std::chrono_literals;

const std::string kUrl = "https://sp.test";

// Carries what QUIC sends through one face into the other face, as a super peer would, tagged
// with the sending node's address as the super peer sees it. Drops one datagram in
// `drop_one_in` (none when 0).
struct Relay {
  std::shared_ptr<TunnelFace> from;
  std::shared_ptr<TunnelFace> to;
  SocketAddr as_source;
  std::mt19937 rng;
  std::uint32_t drop_one_in = 0;
  std::shared_ptr<std::uint64_t> dropped;
  std::optional<TunnelRecvDatagram> held;

  bool offer() {
    auto out = to->deliver_datagram(std::move(*held));
    held.reset();
    if (out.kind != DeliveryKind::ReceiveQueueFull) return true;
    held = std::move(out.returned);
    return false;
  }

  runtime::Poll<void> poll(runtime::Context& cx) {
    for (int budget = 0; budget < 256; ++budget) {
      if (held && !offer()) {
        to->register_waker(cx);
        if (!offer()) return runtime::pending;
      }
      auto r = from->poll_next_transmit(cx);
      if (r.is_pending()) return runtime::pending;
      if (!r.value() || !*r.value()) return runtime::ready;
      TunnelTransmit t = std::move(**r.value());
      if (drop_one_in != 0 && rng() % drop_one_in == 0) {
        ++*dropped;
        continue;
      }
      held = TunnelRecvDatagram{as_source, base::Bytes::copy_from(t.payload.span()), 0};
    }
    cx.waker().wake_by_ref();
    return runtime::pending;
  }
};

std::shared_ptr<const quorel_proto::TransportConfig> multipath_transport() {
  auto t = std::make_shared<quorel_proto::TransportConfig>(
      quorel_proto::TransportConfig::make_default());
  t->max_concurrent_multipath_paths = 4;
  t->max_remote_nat_traversal_addresses = 4;
  return t;
}

// A client and a server endpoint on sockets at the given addresses (port 4000 both) of one
// simulated network, each over its own transport with one face of the same super peer, the two
// faces relayed to each other.
struct FacedPair {
  runtime::ManualRuntime rt;
  runtime::detail::CurrentGuard entered = rt.handle().enter();
  runtime::SimNetwork net{rt.handle(), 3};
  std::shared_ptr<quorel::DefaultRuntime> binding =
      std::make_shared<quorel::DefaultRuntime>(rt.handle());
  std::shared_ptr<const quorel_proto::TransportConfig> transport_config;
  SocketAddr client_real, server_real;
  const SocketAddr client_seen{base::Ipv4Addr{{198, 51, 100, 1}}, 5000};
  const SocketAddr server_seen{base::Ipv4Addr{{198, 51, 100, 2}}, 6000};
  std::shared_ptr<TransportState> client_state, server_state;
  std::shared_ptr<TunnelFace> client_face, server_face;
  std::shared_ptr<std::uint64_t> dropped = std::make_shared<std::uint64_t>(0);
  std::optional<quorel::Endpoint> client, server;
  quorel_proto::ClientConfig client_config;

  FacedPair(const char* client_ip, const char* server_ip, std::uint32_t drop_one_in,
            std::shared_ptr<const quorel_proto::TransportConfig> transport)
      : transport_config(std::move(transport)),
        client_config(
            quorel_proto::ClientConfig::create(*quorel_proto::crypto::QuicClientConfig::try_from(
                quorel::testing::tls_settings(quorel::testing::make_ed25519())))) {
    auto make_socket = [&](const char* ip, SocketAddr& real) {
      const runtime::SimEndpoint at(asio::ip::make_address(ip), 4000);
      real = quorel::from_sim(at);
      auto s = net.bind(at);
      return TransportState::create(quorel::wrap_sim_socket(std::move(*s)), std::nullopt, binding);
    };
    auto client_socket = make_socket(client_ip, client_real);
    auto server_socket = make_socket(server_ip, server_real);
    client_state = client_socket->state();
    server_state = server_socket->state();
    client_face = std::make_shared<TunnelFace>(client_state->open_tunnel_face(kUrl));
    server_face = std::make_shared<TunnelFace>(server_state->open_tunnel_face(kUrl));
    rt.spawn(
        Relay{client_face, server_face, client_seen, std::mt19937(11), drop_one_in, dropped, {}});
    rt.spawn(
        Relay{server_face, client_face, server_seen, std::mt19937(12), drop_one_in, dropped, {}});

    auto sc = quorel_proto::crypto::QuicServerConfig::try_from(
        quorel::testing::tls_settings(quorel::testing::make_ed25519()));
    auto server_config =
        std::make_shared<quorel_proto::ServerConfig>(quorel_proto::ServerConfig::with_crypto(*sc));
    server_config->transport = transport_config;
    client.emplace(*quorel::Endpoint::create(quorel::testing::endpoint_config(1), nullptr,
                                             std::move(client_socket), binding));
    server.emplace(*quorel::Endpoint::create(quorel::testing::endpoint_config(2), server_config,
                                             std::move(server_socket), binding));
    client_config.set_transport(transport_config);
  }

  // The server's address through the client's face.
  SocketAddr server_mapped() { return *client_state->faces_for_super_peer(kUrl, server_seen); }

  // Both ends of a connection the client dials at `to`; none when the handshake fails.
  std::optional<std::pair<quorel::Connection, quorel::Connection>> connect(const SocketAddr& to) {
    auto connecting = client->connect_with(client_config, to, "server.test");
    if (!connecting) {
      ADD_FAILURE() << "connect to " << base::to_string(to) << " refused";
      return std::nullopt;
    }
    using Both = std::optional<std::pair<quorel::Connection, quorel::Connection>>;
    return rt.run_until(
        [](quorel::Endpoint& server, quorel::Connecting connecting) -> runtime::Task<Both> {
          auto incoming = co_await server.accept();
          if (!incoming) co_return std::nullopt;
          auto accepting = std::move(*incoming).accept();
          if (!accepting) co_return std::nullopt;
          auto s = co_await *accepting;
          auto c = co_await connecting;
          if (!s || !c) co_return std::nullopt;
          co_return std::pair{std::move(*c), std::move(*s)};
        }(*server, std::move(*connecting)));
  }

  // Sends `data` on a new stream of `c`; what `s` reads of the stream it accepts.
  std::optional<std::vector<std::uint8_t>> carry(quorel::Connection c, quorel::Connection s,
                                                 const std::vector<std::uint8_t>& data) {
    return rt.run_until(
        [](quorel::Connection c, quorel::Connection s, const std::vector<std::uint8_t>& data)
            -> runtime::Task<std::optional<std::vector<std::uint8_t>>> {
          auto client_streams = co_await c.open_bi();
          if (!client_streams) co_return std::nullopt;
          runtime::spawn(quorel::testing::write_all(client_streams->first, data));
          auto server_streams = co_await s.accept_bi();
          if (!server_streams) co_return std::nullopt;
          co_return co_await quorel::testing::read_all(server_streams->second);
        }(std::move(c), std::move(s), data));
  }
};

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> data(n);
  std::mt19937 fill(seed);
  for (auto& b : data) b = static_cast<std::uint8_t>(fill());
  return data;
}

TEST(TunnelFacesOverQuic, HandshakeAndTenMegabytesWithOnePercentDrop) {
  FacedPair p("fd00::1", "fd00::2", 100,
              std::make_shared<const quorel_proto::TransportConfig>(
                  quorel_proto::TransportConfig::make_default()));
  auto both = p.connect(p.server_mapped());
  ASSERT_TRUE(both);
  const auto server_saw = both->second.remote_address();
  const auto data = random_bytes(10'000'000, 5);
  auto received = p.carry(both->first, both->second, data);
  ASSERT_TRUE(received);
  EXPECT_TRUE(*received == data);
  EXPECT_GT(*p.dropped, 0u);
  // The server knows the client only by its tunnel-mapped address, which maps back to it.
  ASSERT_TRUE(server_saw);
  auto back = p.server_state->lookup_mapped_address(*server_saw);
  ASSERT_TRUE(std::holds_alternative<MappedLive>(back));
  EXPECT_EQ(std::get<MappedLive>(back).peer_addr, p.client_seen);
}

// A node whose socket could only be bound for IPv4 still reaches tunnel-mapped addresses, as
// client and as server.
TEST(TunnelFacesOverQuic, AnIpv4OnlyNodeDialsAndAnswersThroughTheFaces) {
  struct Case {
    const char* client_ip;
    const char* server_ip;
  };
  for (const Case& c :
       {Case{"10.0.0.1", "10.0.0.2"}, Case{"10.0.0.1", "fd00::2"}, Case{"fd00::1", "10.0.0.2"}}) {
    SCOPED_TRACE(std::string(c.client_ip) + " to " + c.server_ip);
    FacedPair p(c.client_ip, c.server_ip, 0, multipath_transport());
    auto both = p.connect(p.server_mapped());
    ASSERT_TRUE(both);
    EXPECT_EQ(both->first.remote_address(), p.server_mapped());
    const auto data = random_bytes(200'000, 6);
    auto received = p.carry(both->first, both->second, data);
    ASSERT_TRUE(received);
    EXPECT_TRUE(*received == data);
    // Other IPv6 addresses stay out of reach of an IPv4 socket.
    if (std::string(c.client_ip) == "10.0.0.1") {
      const SocketAddr native{
          base::Ipv6Addr{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}, 4000};
      auto refused = p.client->connect_with(p.client_config, native, "server.test");
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind, quorel::ConnectError::Kind::InvalidRemoteAddress);
      auto opening = both->first.open_path(native, quorel_proto::PathStatus::Backup);
      auto r = p.rt.run_until(std::move(opening));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), quorel::PathError::Kind::InvalidRemoteAddress);
    }
  }
}

// On an IPv4-only node the families of one connection's paths mix: a relayed connection opens
// a direct IPv4 path, and a direct one a path through the face, each keeping its own form.
TEST(TunnelFacesOverQuic, AnIpv4OnlyNodeMixesDirectAndRelayedPathsInOneConnection) {
  struct Case {
    const char* name;
    bool relayed_first;
  };
  for (const Case& c : {Case{"relayed, then direct", true}, Case{"direct, then relayed", false}}) {
    SCOPED_TRACE(c.name);
    FacedPair p("10.0.0.1", "10.0.0.2", 0, multipath_transport());
    const SocketAddr first = c.relayed_first ? p.server_mapped() : p.server_real;
    const SocketAddr second = c.relayed_first ? p.server_real : p.server_mapped();
    auto both = p.connect(first);
    ASSERT_TRUE(both);
    p.rt.run_until(runtime::sleep(200ms));  // the peer's path CIDs arrive
    auto opened = p.rt.run_until(
        runtime::timeout(10s, both->first.open_path(second, quorel_proto::PathStatus::Available)));
    ASSERT_TRUE(opened);
    ASSERT_TRUE(*opened) << opened->error().to_string();
    EXPECT_EQ((*opened)->remote_address(), second);
    (void)both->first.path(quorel_proto::PathId{0})->set_status(quorel_proto::PathStatus::Backup);
    const auto data = random_bytes(100'000, 7);
    auto received = p.carry(both->first, both->second, data);
    ASSERT_TRUE(received);
    EXPECT_TRUE(*received == data);
    EXPECT_GT((*opened)->stats().udp_rx.datagrams, 0u);
  }
}

// A NAT-traversal round of a relayed connection from an IPv4-only node probes the server's IPv4
// candidate as IPv4 (not in the IPv4-mapped form an IPv6 socket would use) and opens the path.
TEST(TunnelFacesOverQuic, AnIpv4OnlyNodeRoundFromARelayedConnectionOpensAnIpv4Path) {
  FacedPair p("10.0.0.1", "10.0.0.2", 0, multipath_transport());
  auto both = p.connect(p.server_mapped());
  ASSERT_TRUE(both);
  auto& [client, server] = *both;
  auto events = client.path_events();
  ASSERT_TRUE(server.add_nat_traversal_address(p.server_real));
  ASSERT_TRUE(client.add_nat_traversal_address(p.client_real));
  for (int i = 0;
       i < 100 && client.nat_remote_addresses().value_or(std::vector<SocketAddr>{}).empty(); ++i)
    p.rt.advance(10ms);
  auto round = client.initiate_nat_traversal_round();
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, std::vector<SocketAddr>{p.server_real});
  auto established = p.rt.run_until(
      [](quorel::PathEventStream& events) -> runtime::Task<std::optional<quorel_proto::PathId>> {
        for (int i = 0; i < 16; ++i) {
          auto next = runtime::timeout(5s, events.next());
          auto e = co_await next;
          if (!e || !*e || !**e) co_return std::nullopt;
          if (auto* est = std::get_if<quorel_proto::PathEvent::Established>(&(***e).v))
            co_return est->id;
        }
        co_return std::nullopt;
      }(events));
  ASSERT_TRUE(established);
  auto path = client.path(*established);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->remote_address(), p.server_real);
}

}  // namespace faces_quic_test
}  // namespace tavrine_p2p::endpoint::transport
