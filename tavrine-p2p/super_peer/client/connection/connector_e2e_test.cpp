// The super-peer client with the production connection steps against the real test-super-peer
// program on loopback: the driver brings a tunnel up over HTTP/3 when QUIC gets through (the test
// plays the endpoint's QUIC connect), and over HTTP/2 when the super peer's UDP is dead.
#include <gtest/gtest.h>

#include "tavrine-p2p/endpoint/transport/transport.hpp"
#include "tavrine-p2p/super_peer/client/client.hpp"
#include "tavrine-p2p/super_peer/client/connection/connector.hpp"
#include "tools/test-super-peer/testing_client.hpp"

namespace tavrine_p2p::super_peer::client::connection {
namespace {

using namespace std::chrono_literals;
using test_super_peer::testing::Node;
using test_super_peer::testing::SuperPeerProcess;

struct Brought {
  bool tunnel_up = false;
  SuperPeerStatus status;
};

runtime::Task<Brought> bring_up(const SuperPeerProcess& sp) {
  Node node;
  auto rt = runtime::Handle::current();
  auto binding = std::make_shared<quorel::DefaultRuntime>(rt);
  quorel_proto::crypto::TlsSettings tls;
  tls.alpn = {"h3"};
  tls.identity = node.identity();
  tls.peer_kind = quorel_proto::crypto::TlsIdentity::Kind::X509;
  tls.extra_ca_pem = sp.ca_pem;
  auto crypto = quorel_proto::crypto::QuicClientConfig::try_from(std::move(tls));
  auto config = quorel_proto::ClientConfig::create(*crypto);
  config.set_transport(std::make_shared<quorel_proto::TransportConfig>(
      quorel_proto::TransportConfig::make_default()));
  auto fd = quorel::bind_udp_socket(SocketAddr{base::Ipv4Addr{}, 0});
  auto endpoint = *quorel::Endpoint::create(
      std::make_shared<quorel_proto::EndpointConfig>(
          quorel_proto::EndpointConfig::with_random_reset_key()),
      nullptr, std::move(*binding->wrap_udp_socket(*fd)), binding);
  auto ffd = quorel::bind_udp_socket(SocketAddr{base::Ipv4Addr{{127, 0, 0, 1}}, 0});
  auto faces = endpoint::transport::TransportState::create(
      std::move(*binding->wrap_udp_socket(*ffd)), std::nullopt, binding);
  auto h2_tls = tls::super_peer::SuperPeerTlsConfig::build(node.identity(), "h2", false, sp.ca_pem);
  if (!h2_tls) co_return Brought{};

  auto [etx, erx] = runtime::mpsc::unbounded_channel<StateEvent>();
  auto [dtx, drx] = runtime::mpsc::unbounded_channel<EndpointDriverEvent>();
  ClientResources r{std::move(etx), rt, production_connector(*h2_tls, std::nullopt),
                    faces->state(), nullptr, NodeSocketMode::Ipv4Only, false, false, false,
                    nullptr, nullptr};
  auto handle = SuperPeerHandle::spawn(
      *SuperPeerUrl::parse("https://localhost:" + std::to_string(sp.addr.port) + "/"),
      std::move(r), std::move(drx));
  Brought run;
  auto events = std::move(erx);
  (void)co_await runtime::timeout(40s, runtime::poll_fn([&](runtime::Context& cx) -> runtime::Poll<void> {
    for (;;) {
      auto e = events.poll_recv(cx);
      if (e.is_pending()) return runtime::pending;
      if (!e.value()) return runtime::ready;
      StateEvent& ev = *e.value();
      if (auto* q = std::get_if<StateEvent::SuperPeerQuicConnect>(&ev.v)) {
        auto connecting = endpoint.connect_with(config, q->address, "localhost");
        if (connecting) {
          (void)dtx.send(EndpointDriverEvent{
              EndpointDriverEvent::QuicConnecting{std::move(*connecting), q->address}});
        }
      } else if (std::holds_alternative<StateEvent::RelayTargets>(ev.v)) {
        run.tunnel_up = true;
        return runtime::ready;
      }
    }
  }));
  run.status = handle.read_status();
  co_return run;
}

TEST(SuperPeerConnector, TheTunnelComesUpOverHttp3WhenQuicGetsThrough) {
  SuperPeerProcess sp({});
  ASSERT_TRUE(sp.running());
  auto rt = runtime::Runtime::current_thread();
  const Brought r = rt.block_on(bring_up(sp));
  EXPECT_TRUE(r.tunnel_up);
  EXPECT_TRUE(r.status.h3_tunnel_up);
}

TEST(SuperPeerConnector, TheTunnelComesUpOverHttp2WhenUdpIsDead) {
  SuperPeerProcess sp({"--drop-udp"});
  ASSERT_TRUE(sp.running());
  auto rt = runtime::Runtime::current_thread();
  const Brought r = rt.block_on(bring_up(sp));
  EXPECT_TRUE(r.tunnel_up);
  EXPECT_TRUE(r.status.h2_tunnel_up);
  EXPECT_FALSE(r.status.h3_tunnel_up);
}

}  // namespace
}  // namespace tavrine_p2p::super_peer::client::connection
