// Fixed-target tunnels against the real test-super-peer program on loopback: a request goes
// through the dial and the CONNECT-UDP exchange to an established tunnel that relays to its
// target and back into the bound tunnel face, and a refusing super peer leaves the target refused.
// (The super peer here leaves the forwarded-QUIC offer unanswered, so every tunnel stands
// unnegotiated.)
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "tavrine-p2p/endpoint/transport/transport.hpp"
#include "tavrine-p2p/super_peer/client/forwarding.hpp"
#include "tools/test-super-peer/testing_client.hpp"

namespace tavrine_p2p::super_peer::client::forwarding {
namespace {

using namespace std::chrono_literals;
using test_super_peer::testing::Node;
using test_super_peer::testing::SuperPeerProcess;

// A UDP socket on loopback that answers every datagram with the same bytes.
class Echo {
 public:
  Echo() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr = SocketAddr{base::Ipv4Addr{{127, 0, 0, 1}}, ntohs(a.sin_port), 0, 0};
    timeval tv{0, 50000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      std::vector<std::uint8_t> buf(2048);
      while (!stop_) {
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) {
          ::sendto(fd_, buf.data(), static_cast<std::size_t>(n), 0,
                   reinterpret_cast<sockaddr*>(&from), fl);
        }
      }
    });
  }
  ~Echo() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  SocketAddr addr;

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Node2 {
  Node node;
  std::shared_ptr<quorel::Runtime> binding;
  std::shared_ptr<quorel_proto::ClientConfig> config;
  std::optional<quorel::Endpoint> endpoint;
  std::unique_ptr<endpoint::transport::TransportSocket> socket;

  Node2(const runtime::Handle& rt, const std::string& ca_pem)
      : binding(std::make_shared<quorel::DefaultRuntime>(rt)) {
    quorel_proto::crypto::TlsSettings tls;
    tls.alpn = {"h3"};
    tls.identity = node.identity();
    tls.peer_kind = quorel_proto::crypto::TlsIdentity::Kind::X509;
    tls.extra_ca_pem = ca_pem;
    auto crypto = quorel_proto::crypto::QuicClientConfig::try_from(std::move(tls));
    config = std::make_shared<quorel_proto::ClientConfig>(quorel_proto::ClientConfig::create(*crypto));
    config->set_transport(std::make_shared<quorel_proto::TransportConfig>(
        quorel_proto::TransportConfig::make_default()));
    auto fd = quorel::bind_udp_socket(SocketAddr{base::Ipv4Addr{}, 0});
    endpoint.emplace(*quorel::Endpoint::create(
        std::make_shared<quorel_proto::EndpointConfig>(
            quorel_proto::EndpointConfig::with_random_reset_key()),
        nullptr, std::move(*binding->wrap_udp_socket(*fd)), binding));
    auto ffd = quorel::bind_udp_socket(SocketAddr{base::Ipv4Addr{{127, 0, 0, 1}}, 0});
    socket = endpoint::transport::TransportState::create(std::move(*binding->wrap_udp_socket(*ffd)),
                                                         std::nullopt, binding);
  }
};

// Plays the endpoint for the dial, then runs the driver's steps until the session settles.
runtime::Task<std::optional<std::size_t>> establish_and_echo(Node2& n, const SuperPeerProcess& sp,
                                                             FixedTargetState& s,
                                                             const SocketAddr& target) {
  const auto url = *endpoint::SuperPeerUrl::parse("https://localhost:" +
                                                  std::to_string(sp.addr.port) + "/");
  queue_fixed_target_tunnel(s, target);
  std::vector<endpoint::StateEvent> outbox;
  if (!dial_fixed_target_tunnel(s, sp.addr, url, outbox) || outbox.size() != 1) co_return std::nullopt;
  const auto& req = std::get<endpoint::StateEvent::FixedTargetQuicConnect>(outbox[0].v);
  auto connecting = n.endpoint->connect_with(*n.config, req.address, "localhost");
  if (!connecting) co_return std::nullopt;
  if (!on_fixed_connecting(s, std::move(*connecting), req.address, req.target, url.authority(),
                           std::nullopt)) {
    co_return std::nullopt;
  }
  auto face = n.socket->state()->open_tunnel_face(std::string(url.as_str()));
  bool pushed = false;
  auto r = co_await runtime::timeout(20s, runtime::poll_fn([&](runtime::Context& cx) -> runtime::Poll<bool> {
    (void)on_fixed_target_outcome(s, cx);
    if (s.sessions.empty()) return false;  // refused or failed
    FixedTargetTunnel* t = find_fixed_target_session(s, target);
    if (!t) return runtime::pending;
    if (!pushed) {
      pushed = t->tunnel.client.push_datagram(
                   t->tunnel_id,
                   {target, base::Bytes::copy_from(std::string_view("through the super peer")), 0})
                   .has_value();
    }
    auto moved = on_fixed_target_registrations(s, &face, cx);
    if (!moved) return false;
    if ((*face.shared()->recv.lock())->queue.size() > 0) return true;
    if (*moved) cx.waker().wake_by_ref();
    return runtime::pending;
  }));
  if (!r || !*r) co_return std::nullopt;
  const std::string received((*face.shared()->recv.lock())->queue.at(0).payload.as_string_view());
  co_return received == "through the super peer" ? std::optional<std::size_t>(received.size())
                                                 : std::nullopt;
}

class FixedTargetTunnels : public ::testing::Test {
 protected:
  runtime::Runtime rt = runtime::Runtime::current_thread();
};

TEST_F(FixedTargetTunnels, ARequestedTargetGetsATunnelThatRelaysBothWays) {
  SuperPeerProcess sp({"--no-quic-forwarding"});
  ASSERT_TRUE(sp.running());
  Echo echo;
  Node2 n(rt.handle(), sp.ca_pem);
  FixedTargetState s;
  auto echoed = rt.block_on(establish_and_echo(n, sp, s, echo.addr));
  ASSERT_TRUE(echoed);
  EXPECT_NE(find_fixed_target_session(s, echo.addr), nullptr);
  EXPECT_FALSE(s.settled.contains(echo.addr));  // nothing was negotiated to settle
  drop_fixed_target_sessions(s);
  EXPECT_TRUE(s.sessions.empty());
}

TEST_F(FixedTargetTunnels, ARefusingSuperPeerLeavesTheTargetRefused) {
  SuperPeerProcess sp({"--connect-udp-status", "403"});
  ASSERT_TRUE(sp.running());
  Echo echo;
  Node2 n(rt.handle(), sp.ca_pem);
  FixedTargetState s;
  EXPECT_FALSE(rt.block_on(establish_and_echo(n, sp, s, echo.addr)));
  EXPECT_TRUE(s.sessions.empty());
  EXPECT_TRUE(s.refused.contains(echo.addr));
  queue_fixed_target_tunnel(s, echo.addr);
  EXPECT_TRUE(s.queue.empty());
}

}  // namespace
}  // namespace tavrine_p2p::super_peer::client::forwarding
