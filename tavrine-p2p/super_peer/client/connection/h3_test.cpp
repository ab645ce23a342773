// The HTTP/3 handshake's response limits on virtual time, against a scripted HTTP/3 server that
// holds back its answers.
#include "tavrine-p2p/super_peer/client/connection/h3.hpp"

#include <gtest/gtest.h>

#include "h3-quorel/connection.hpp"
#include "h3-quorel/testing.hpp"
#include "h3/server.hpp"

namespace tavrine_p2p::super_peer::client::connection::h3 {
namespace {

using namespace std::chrono_literals;

// Accepts every request; answers /signal with 200 when `answer_signal`, nothing else ever.
runtime::Task<void> silent_server(quorel::Connection conn, bool answer_signal) {
  auto built = co_await ::h3::server::build(std::make_unique<h3_quorel::H3Connection>(conn));
  if (!built) co_return;
  ::h3::server::Connection server = std::move(*built);
  std::vector<::h3::server::RequestStream> held;
  for (;;) {
    auto next = co_await server.accept();
    if (!next || !*next) co_return;
    auto& [request, stream] = **next;
    if (request.path == "/signal" && answer_signal) {
      (void)co_await stream.send_response(::h3::Response{200, {}});
    }
    held.push_back(std::move(stream));
  }
}

TEST(H3Handshake, UnansweredResponsesEndAfterTenSeconds) {
  struct Case {
    bool answer_signal;
    SuperPeerClientError::Kind kind;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {false, SuperPeerClientError::Kind::SignalConnect,
            "signal connect failed: /signal response timed out after 10s"},
           {true, SuperPeerClientError::Kind::MasqueConnect,
            "masque connect failed: CONNECT-UDP response timed out after 10s"}}) {
    h3_quorel::testing::QuicPair p;
    p.sim.rt.spawn(silent_server(*p.server, c.answer_signal));
    const auto start = p.sim.rt.now();
    auto result = p.sim.rt.run_until(h3_handshake("server.test", *p.client, false));
    const auto waited = p.sim.rt.now() - start;
    auto* f = std::get_if<H3HandshakeResult::Failed>(&result.v);
    ASSERT_NE(f, nullptr) << c.text;
    EXPECT_EQ(f->error.kind, c.kind);
    EXPECT_EQ(f->error.message(), c.text);
    EXPECT_GE(waited, 10s);
    EXPECT_LT(waited, 11s);
    p.sim.rt.shutdown();
  }
}

// A super peer that keeps the connection alive but never lets the handshake on: it grants no
// request stream, or never speaks HTTP/3 (no SETTINGS, so no extended CONNECT may go). The
// attempt fails at the handshake's limit instead of holding the race for good.
TEST(H3Handshake, AStalledHandshakeEndsAtItsLimit) {
  struct Case {
    const char* name;
    bool grants_streams;
    bool speaks_h3;
  } cases[] = {{"no request stream granted", false, true}, {"no SETTINGS", true, false}};
  for (const auto& c : cases) {
    auto server = std::make_shared<quorel_proto::TransportConfig>(
        quorel_proto::TransportConfig::make_default());
    server->keep_alive_interval = 5s;
    if (!c.grants_streams) server->max_bidi_streams = quorel_proto::VarInt::from_u32(0);
    auto client = std::make_shared<quorel_proto::TransportConfig>(*server);
    client->max_bidi_streams = quorel_proto::VarInt::from_u32(100);
    h3_quorel::testing::QuicPair p(server, client);
    if (c.speaks_h3) p.sim.rt.spawn(silent_server(*p.server, true));
    const auto start = p.sim.rt.now();
    auto result =
        p.sim.rt.run_until(runtime::timeout(5min, h3_handshake("server.test", *p.client, false)));
    const auto waited = p.sim.rt.now() - start;
    ASSERT_TRUE(result) << c.name << ": the handshake never ended";
    auto* f = std::get_if<H3HandshakeResult::Failed>(&result->v);
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->error.message(),
              "signal connect failed: the HTTP/3 handshake timed out after 30s waiting for "
              "/signal send")
        << c.name;
    EXPECT_GE(waited, kHandshakeLimit) << c.name;
    EXPECT_LT(waited, kHandshakeLimit + 1s) << c.name;
    p.sim.rt.shutdown();
  }
}

}  // namespace
}  // namespace tavrine_p2p::super_peer::client::connection::h3
