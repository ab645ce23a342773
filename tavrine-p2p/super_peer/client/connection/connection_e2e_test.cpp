// The super-peer connection steps against the real test-super-peer program on loopback: the
// HTTP/3 attempt (plain and with early data) and the HTTP/2 connect and exchange, with each of the
// super peer's answer switches as the client sees it.
#include <gtest/gtest.h>

#include "tavrine-p2p/endpoint/transport/transport.hpp"
#include "tavrine-p2p/super_peer/client/connection/h2/connect.hpp"
#include "tavrine-p2p/super_peer/client/connection/h2/exchange.hpp"
#include "tavrine-p2p/super_peer/client/connection/h3.hpp"
#include "tools/test-super-peer/testing_client.hpp"

namespace tavrine_p2p::super_peer::client::connection {
namespace {

using namespace std::chrono_literals;
using test_super_peer::testing::Node;
using test_super_peer::testing::SuperPeerProcess;
using K = SuperPeerClientError::Kind;
using tavrine_p2p_proto::node::SuperPeerUrl;
namespace ex = h2::exchange;
namespace cn = h2::connect;

// The node's side: a QUIC endpoint with a resumable client configuration, and a transport whose
// tunnel faces the outcomes open.
struct NodeSide {
  Node node;
  std::shared_ptr<quorel::Runtime> binding;
  std::shared_ptr<quorel_proto::ClientConfig> config;
  std::optional<quorel::Endpoint> endpoint;
  std::unique_ptr<endpoint::transport::TransportSocket> transport_socket;
  std::shared_ptr<endpoint::transport::TransportState> transport;

  NodeSide(const runtime::Handle& rt, const std::string& ca_pem)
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
    auto fd = quorel::bind_udp_socket(base::SocketAddr{base::Ipv4Addr{}, 0});
    endpoint.emplace(*quorel::Endpoint::create(
        std::make_shared<quorel_proto::EndpointConfig>(
            quorel_proto::EndpointConfig::with_random_reset_key()),
        nullptr, std::move(*binding->wrap_udp_socket(*fd)), binding));
    auto faces_fd = quorel::bind_udp_socket(base::SocketAddr{base::Ipv4Addr{{127, 0, 0, 1}}, 0});
    transport_socket = endpoint::transport::TransportState::create(
        std::move(*binding->wrap_udp_socket(*faces_fd)), std::nullopt, binding);
    transport = transport_socket->state();
  }
};

struct AttemptRun {
  std::optional<h3::H3HandshakeOutcome> outcome;
  int established = 0;
};

// Polls `attempt` like the driver does: starts its handshake when its QUIC connection is up.
runtime::Task<AttemptRun> run_attempt(h3::H3ConnectAttempt& attempt) {
  AttemptRun run;
  (void)co_await runtime::timeout(30s, runtime::poll_fn([&](runtime::Context& cx) -> runtime::Poll<void> {
    for (int i = 0; i < 8; ++i) {
      auto p = h3::poll_h3_handshake_outcome(attempt, cx);
      if (std::holds_alternative<h3::H3AttemptPoll::QuicEstablished>(p.v)) {
        ++run.established;
        h3::start_h3_handshake(attempt);
        continue;
      }
      if (auto* f = std::get_if<h3::H3AttemptPoll::Finished>(&p.v)) {
        run.outcome.emplace(std::move(f->outcome));
        return runtime::ready;
      }
      return runtime::pending;
    }
    cx.waker().wake_by_ref();
    return runtime::pending;
  }));
  co_return run;
}

SuperPeerUrl url_of(const SuperPeerProcess& sp) {
  return *SuperPeerUrl::parse("https://localhost:" + std::to_string(sp.addr.port) + "/");
}

// A plain attempt, or with `early` an early-data one when the configuration holds a ticket.
runtime::Task<AttemptRun> h3_attempt(NodeSide& side, const SuperPeerProcess& sp, bool early) {
  auto connecting = side.endpoint->connect_with(*side.config, sp.addr, "localhost");
  if (!connecting) co_return AttemptRun{};
  const SuperPeerUrl url = url_of(sp);
  const std::string authority = url.authority();
  std::optional<h3::H3ConnectAttempt> attempt;
  if (early) {
    auto zero = std::move(*connecting).into_0rtt();
    if (!zero) co_return AttemptRun{};
    attempt.emplace(h3::H3ConnectAttempt::create_early_data(
        authority, sp.addr, url, side.transport, std::move(zero->first), std::move(zero->second),
        {}, false));
  } else {
    attempt.emplace(h3::H3ConnectAttempt::create(authority, sp.addr, url, side.transport,
                                                 std::move(*connecting), {}, false));
  }
  auto run = co_await run_attempt(*attempt);
  // A finished attempt only answers pending.
  if (run.outcome) {
    auto again = co_await runtime::poll_fn([&](runtime::Context& cx) {
      return runtime::Poll<bool>(
          std::holds_alternative<h3::H3AttemptPoll::Pending>(h3::poll_h3_handshake_outcome(*attempt, cx).v));
    });
    if (!again) co_return AttemptRun{};
  }
  co_return run;
}

struct Expectation {
  std::vector<std::string> switches;
  enum class Kind { Tunnel, SignalOnly, Failed } kind;
  std::optional<K> error;  // the cause of SignalOnly, the error of Failed
  std::string text;        // its display text, when it matters
};

const std::vector<Expectation> kAnswerCases = {
    {{}, Expectation::Kind::Tunnel, {}, {}},
    {{"--no-tunneling"}, Expectation::Kind::SignalOnly, K::MasqueTunnelingDisabled,
     "masque tunneling disabled by server"},
    {{"--connect-udp-status", "404"}, Expectation::Kind::SignalOnly, K::MasqueUnsupported, {}},
    {{"--connect-udp-status", "403"}, Expectation::Kind::SignalOnly, K::MasqueTunnelRefused, {}},
    {{"--connect-udp-status", "503"}, Expectation::Kind::Failed, K::MasqueServiceUnavailable, {}},
    {{"--connect-udp-status", "204"}, Expectation::Kind::Failed, K::InvalidConnectUdpResponse, {}},
    {{"--signal-status", "204"}, Expectation::Kind::Failed, K::SignalNotAccepted, {}},
    {{"--omit-header", "proxy-public-address"}, Expectation::Kind::Failed,
     K::InvalidConnectUdpResponse, {}},
    {{"--omit-header", "connect-udp-bind"}, Expectation::Kind::Failed,
     K::InvalidConnectUdpResponse, {}},
    {{"--compression", "close"}, Expectation::Kind::Failed, K::CompressionContextRefused, {}},
};

class SuperPeerConnection : public ::testing::Test {
 protected:
  runtime::Runtime rt = runtime::Runtime::current_thread();
  template <typename T>
  T run(runtime::Task<T> t) {
    return rt.block_on(std::move(t));
  }

  void check_h3(const Expectation& c, const h3::H3HandshakeOutcome& o) {
    const std::string what = c.switches.empty() ? "defaults" : c.switches.front();
    switch (c.kind) {
      case Expectation::Kind::Tunnel: {
        auto* t = std::get_if<h3::H3HandshakeOutcome::Tunnel>(&o.v);
        ASSERT_NE(t, nullptr) << what;
        EXPECT_FALSE(t->relay_public_addresses.empty());
        EXPECT_FALSE(t->parts.h3_connection);
        EXPECT_TRUE(t->parts.masque_tunnel);
        EXPECT_TRUE(t->parts.tunnel_face);
        EXPECT_TRUE(t->parts.signal_stream && t->parts.signal_stream_id && t->parts.request_sender);
        break;
      }
      case Expectation::Kind::SignalOnly: {
        auto* s = std::get_if<h3::H3HandshakeOutcome::SignalOnly>(&o.v);
        ASSERT_NE(s, nullptr) << what;
        EXPECT_EQ(s->cause.kind, *c.error) << what;
        if (!c.text.empty()) {
          EXPECT_EQ(s->cause.message(), c.text);
        }
        EXPECT_TRUE(s->parts.h3_connection && s->parts.signal_stream);
        EXPECT_FALSE(s->parts.masque_tunnel);
        EXPECT_FALSE(s->parts.tunnel_face);
        break;
      }
      case Expectation::Kind::Failed: {
        auto* f = std::get_if<h3::H3HandshakeOutcome::Failed>(&o.v);
        ASSERT_NE(f, nullptr) << what;
        EXPECT_EQ(f->error.kind, *c.error) << what << ": " << f->error.message();
        if (!c.text.empty()) {
          EXPECT_EQ(f->error.message(), c.text);
        }
        EXPECT_FALSE(f->parts.signal_stream || f->parts.tunnel_face);
        break;
      }
    }
  }

  std::optional<ex::H2HandshakeOutcome> h2_path(NodeSide& side, const SuperPeerProcess& sp,
                                                std::string* connect_error = nullptr) {
    auto tls = tls::super_peer::SuperPeerTlsConfig::build(side.node.identity(), "h2", false,
                                                          sp.ca_pem);
    if (!tls) return std::nullopt;
    cn::H2ConnectContext ctx{"localhost:" + std::to_string(sp.addr.port), "localhost", *tls,
                             std::nullopt};
    auto [who, conn] = run(cn::h2_connect({sp.addr, 1, 1}, ctx.connect_to(sp.addr)));
    EXPECT_EQ(who.addr, sp.addr);
    if (!conn) {
      if (connect_error) *connect_error = conn.error().message();
      return std::nullopt;
    }
    return run(ex::h2_exchange(std::move(*conn), url_of(sp).authority(), url_of(sp),
                               side.transport, false));
  }

  void check_h2(const Expectation& c, const ex::H2HandshakeOutcome& o) {
    const std::string what = c.switches.empty() ? "defaults" : c.switches.front();
    switch (c.kind) {
      case Expectation::Kind::Tunnel: {
        auto* t = std::get_if<ex::H2HandshakeOutcome::Tunnel>(&o.v);
        ASSERT_NE(t, nullptr) << what;
        EXPECT_FALSE(t->relay_public_addresses.empty());
        EXPECT_TRUE(t->h2_masque && t->h2_signal_send_stream && t->h2_signal_recv_stream);
        break;
      }
      case Expectation::Kind::SignalOnly: {
        auto* s = std::get_if<ex::H2HandshakeOutcome::SignalOnly>(&o.v);
        ASSERT_NE(s, nullptr) << what;
        EXPECT_EQ(s->cause.kind, *c.error) << what;
        EXPECT_TRUE(s->h2_signal_send_stream && s->h2_signal_recv_stream);
        break;
      }
      case Expectation::Kind::Failed: {
        auto* f = std::get_if<ex::H2HandshakeOutcome::Failed>(&o.v);
        ASSERT_NE(f, nullptr) << what;
        EXPECT_EQ(f->error.kind, *c.error) << what << ": " << f->error.message();
        break;
      }
    }
  }
};

TEST_F(SuperPeerConnection, H3AttemptsSortTheSuperPeersAnswers) {
  for (const auto& c : kAnswerCases) {
    SuperPeerProcess sp(c.switches);
    ASSERT_TRUE(sp.running());
    NodeSide side(rt.handle(), sp.ca_pem);
    auto r = run(h3_attempt(side, sp, false));
    ASSERT_TRUE(r.outcome) << (c.switches.empty() ? "defaults" : c.switches.front());
    EXPECT_EQ(r.established, 1);
    check_h3(c, *r.outcome);
    if (c.kind == Expectation::Kind::SignalOnly) {
      EXPECT_EQ(sp.counter("tunnels"), 0);
    }
  }
}

TEST_F(SuperPeerConnection, H2ExchangesSortTheSuperPeersAnswers) {
  for (const auto& c : kAnswerCases) {
    SuperPeerProcess sp(c.switches);
    ASSERT_TRUE(sp.running());
    NodeSide side(rt.handle(), sp.ca_pem);
    auto o = h2_path(side, sp);
    ASSERT_TRUE(o) << (c.switches.empty() ? "defaults" : c.switches.front());
    check_h2(c, *o);
  }
}

TEST_F(SuperPeerConnection, H3AttemptWithoutCompressionAckFailsAtItsDeadline) {
  SuperPeerProcess sp({"--compression", "silence"});
  ASSERT_TRUE(sp.running());
  NodeSide side(rt.handle(), sp.ca_pem);
  auto r = run(h3_attempt(side, sp, false));
  ASSERT_TRUE(r.outcome);
  check_h3({{"silence"}, Expectation::Kind::Failed, K::CompressionAckMissing,
            "compression ack missing"},
           *r.outcome);
}

TEST_F(SuperPeerConnection, H2ExchangeWithoutCompressionAckFailsAtItsDeadline) {
  SuperPeerProcess sp({"--compression", "silence"});
  ASSERT_TRUE(sp.running());
  NodeSide side(rt.handle(), sp.ca_pem);
  auto o = h2_path(side, sp);
  ASSERT_TRUE(o);
  check_h2({{"silence"}, Expectation::Kind::Failed, K::CompressionAckMissing, {}}, *o);
}

// Early data goes out with the /signal request; a super peer that refuses it leaves the
// connection in 1-RTT, and the attempt starts its handshake over on it.
TEST_F(SuperPeerConnection, H3EarlyDataAcceptedOrRejectedEndsInATunnel) {
  for (bool reject : {false, true}) {
    SuperPeerProcess sp(reject ? std::vector<std::string>{"--reject-0rtt"}
                               : std::vector<std::string>{});
    ASSERT_TRUE(sp.running());
    NodeSide side(rt.handle(), sp.ca_pem);
    auto first = run(h3_attempt(side, sp, false));
    ASSERT_TRUE(first.outcome);
    ASSERT_TRUE(std::holds_alternative<h3::H3HandshakeOutcome::Tunnel>(first.outcome->v));
    // The ticket arrives after the handshake; wait (bounded) until 0-RTT is possible.
    std::optional<AttemptRun> early;
    for (int i = 0; i < 50 && !(early && early->outcome); ++i) {
      run([]() -> runtime::Task<void> { co_await runtime::sleep(20ms); }());
      early.reset();
      early.emplace(run(h3_attempt(side, sp, true)));
    }
    ASSERT_TRUE(early && early->outcome) << "no 0-RTT keys";
    EXPECT_EQ(early->established, 1) << (reject ? "rejected" : "accepted");
    auto* t = std::get_if<h3::H3HandshakeOutcome::Tunnel>(&early->outcome->v);
    ASSERT_NE(t, nullptr) << (reject ? "rejected" : "accepted");
    EXPECT_TRUE(t->parts.tunnel_face);
  }
}

TEST_F(SuperPeerConnection, H2AltSvcAdvertisesTheH3PortButNeverPortZero) {
  struct Case {
    std::vector<std::string> switches;
    std::optional<std::uint16_t> port;  // none: the super peer's own
    bool expect_port;
  };
  for (const auto& c : std::vector<Case>{{{}, std::nullopt, true},
                                         {{"--alt-svc-port", "4443"}, 4443, true},
                                         {{"--alt-svc-port", "0"}, std::nullopt, false},
                                         {{"--no-alt-svc"}, std::nullopt, false}}) {
    SuperPeerProcess sp(c.switches);
    ASSERT_TRUE(sp.running());
    NodeSide side(rt.handle(), sp.ca_pem);
    auto o = h2_path(side, sp);
    ASSERT_TRUE(o);
    auto* t = std::get_if<ex::H2HandshakeOutcome::Tunnel>(&o->v);
    ASSERT_NE(t, nullptr);
    if (c.expect_port) {
      EXPECT_EQ(t->advertised_h3_port, c.port.value_or(sp.addr.port));
    } else {
      EXPECT_EQ(t->advertised_h3_port, std::nullopt);
    }
  }
}

TEST_F(SuperPeerConnection, H2ConnectFailuresNameTheirStage) {
  struct Case {
    std::vector<std::string> switches;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {{"--no-extended-connect"},
            "signal connect failed: extended CONNECT enablement timed out after 10s"},
           {{"--h2-alpn", "http/1.1"},
            "signal connect failed: tls handshake failed: no application protocol"}}) {
    SuperPeerProcess sp(c.switches);
    ASSERT_TRUE(sp.running());
    NodeSide side(rt.handle(), sp.ca_pem);
    std::string error;
    EXPECT_FALSE(h2_path(side, sp, &error));
    EXPECT_EQ(error, c.text);
  }
  // Nothing listens on this port: the TCP stage fails at once.
  NodeSide side(rt.handle(), "");
  auto tls = tls::super_peer::SuperPeerTlsConfig::build(side.node.identity(), "h2", false);
  ASSERT_TRUE(tls);
  const base::SocketAddr nowhere{base::Ipv4Addr{{127, 0, 0, 1}}, 9};
  cn::H2ConnectContext ctx{"localhost:9", "localhost", *tls, std::nullopt};
  auto [who, conn] = run(cn::h2_connect({nowhere, 2, 3}, ctx.connect_to(nowhere)));
  EXPECT_EQ(who.attempt, 2u);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "signal connect failed: tcp connect failed: Connection refused");
}

}  // namespace
}  // namespace tavrine_p2p::super_peer::client::connection
