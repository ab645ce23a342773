// Two QUIC endpoints, each on its own transport, whose tunnel faces are wired to each other in
// memory with 1% of the datagrams dropped: the handshake completes and a 10 MB stream arrives
// byte-exact through tunnel-mapped addresses. Virtual time, fixed seeds.
#include <gtest/gtest.h>

#include <random>

#include "quorel/testing.hpp"
#include "tavrine-p2p/endpoint/transport/transport.hpp"

namespace tavrine_p2p::endpoint::transport {
namespace faces_quic_test {

const std::string kUrl = "https://sp.test";

// Carries what QUIC sends through one face into the other face, as a super peer would, tagged
// with the sending node's address as the super peer sees it.
struct Relay {
  std::shared_ptr<TunnelFace> from;
  std::shared_ptr<TunnelFace> to;
  SocketAddr as_source;
  std::mt19937 rng;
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
      if (rng() % 100 == 0) {
        ++*dropped;
        continue;
      }
      held = TunnelRecvDatagram{as_source, base::Bytes::copy_from(t.payload.span()), 0};
    }
    cx.waker().wake_by_ref();
    return runtime::pending;
  }
};

TEST(TunnelFacesOverQuic, HandshakeAndTenMegabytesWithOnePercentDrop) {
  runtime::ManualRuntime rt;
  auto entered = rt.handle().enter();
  runtime::SimNetwork net(rt.handle(), 3);
  auto binding = std::make_shared<quorel::DefaultRuntime>(rt.handle());
  auto client_key = quorel::testing::make_ed25519();
  auto server_key = quorel::testing::make_ed25519();
  auto transport_config = std::make_shared<const quorel_proto::TransportConfig>(
      quorel_proto::TransportConfig::make_default());

  auto make_socket = [&](const char* ip) {
    auto s = net.bind(runtime::SimEndpoint(asio::ip::make_address(ip), 4000));
    return TransportState::create(quorel::wrap_sim_socket(std::move(*s)), std::nullopt, binding);
  };
  auto client_socket = make_socket("fd00::1");
  auto server_socket = make_socket("fd00::2");
  auto client_state = client_socket->state();
  auto server_state = server_socket->state();

  const SocketAddr client_seen{base::Ipv4Addr{{198, 51, 100, 1}}, 5000};
  const SocketAddr server_seen{base::Ipv4Addr{{198, 51, 100, 2}}, 6000};
  auto client_face = std::make_shared<TunnelFace>(client_state->open_tunnel_face(kUrl));
  auto server_face = std::make_shared<TunnelFace>(server_state->open_tunnel_face(kUrl));
  auto dropped = std::make_shared<std::uint64_t>(0);
  rt.spawn(Relay{client_face, server_face, client_seen, std::mt19937(11), dropped, {}});
  rt.spawn(Relay{server_face, client_face, server_seen, std::mt19937(12), dropped, {}});

  auto sc =
      quorel_proto::crypto::QuicServerConfig::try_from(quorel::testing::tls_settings(server_key));
  auto server_config =
      std::make_shared<quorel_proto::ServerConfig>(quorel_proto::ServerConfig::with_crypto(*sc));
  server_config->transport = transport_config;
  auto client = *quorel::Endpoint::create(quorel::testing::endpoint_config(1), nullptr,
                                          std::move(client_socket), binding);
  auto server = *quorel::Endpoint::create(quorel::testing::endpoint_config(2), server_config,
                                          std::move(server_socket), binding);

  const auto server_mapped = client_state->faces_for_super_peer(kUrl, server_seen);
  ASSERT_TRUE(server_mapped);
  auto cc =
      quorel_proto::crypto::QuicClientConfig::try_from(quorel::testing::tls_settings(client_key));
  auto client_config = quorel_proto::ClientConfig::create(*cc);
  client_config.set_transport(transport_config);
  auto connecting = client.connect_with(client_config, *server_mapped, "server.test");
  ASSERT_TRUE(connecting);

  constexpr std::size_t kBytes = 10'000'000;
  std::vector<std::uint8_t> data(kBytes);
  std::mt19937 fill(5);
  for (auto& b : data) b = static_cast<std::uint8_t>(fill());

  struct Outcome {
    bool connected = false;
    std::optional<std::vector<std::uint8_t>> received;
    std::optional<SocketAddr> server_saw;
  };
  Outcome out = rt.run_until([](quorel::Endpoint& server, quorel::Connecting connecting,
                                const std::vector<std::uint8_t>& data) -> runtime::Task<Outcome> {
    Outcome o;
    auto incoming = co_await server.accept();
    if (!incoming) co_return o;
    auto accepting = std::move(*incoming).accept();
    if (!accepting) co_return o;
    auto s = co_await *accepting;
    auto c = co_await connecting;
    if (!s || !c) co_return o;
    o.connected = true;
    o.server_saw = s->remote_address();
    auto client_streams = co_await c->open_bi();
    if (!client_streams) co_return o;
    runtime::spawn(quorel::testing::write_all(client_streams->first, data));
    auto server_streams = co_await s->accept_bi();
    if (!server_streams) co_return o;
    o.received = co_await quorel::testing::read_all(server_streams->second);
    co_return o;
  }(server, std::move(*connecting), data));

  ASSERT_TRUE(out.connected);
  ASSERT_TRUE(out.received);
  EXPECT_TRUE(*out.received == data);
  EXPECT_GT(*dropped, 0u);
  // The server knows the client only by its tunnel-mapped address, which maps back to it.
  ASSERT_TRUE(out.server_saw);
  auto back = server_state->lookup_mapped_address(*out.server_saw);
  ASSERT_TRUE(std::holds_alternative<MappedLive>(back));
  EXPECT_EQ(std::get<MappedLive>(back).peer_addr, client_seen);
}

}  // namespace faces_quic_test
}  // namespace tavrine_p2p::endpoint::transport
