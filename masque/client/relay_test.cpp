// Whole tunnels against an in-process super peer built from the protocol codecs: the CONNECT-UDP
// exchange (HTTP/2 on nghttp2), the compression handshake, and the pumps carrying datagrams both
// ways, on the virtual clock.
#include <gtest/gtest.h>

#include "masque-proto/client/handshake.hpp"
#include "masque-proto/request.hpp"
#include "masque-proto/response.hpp"
#include "masque/client/handshake.hpp"
#include "masque/client/tunnel_stream.hpp"
#include "masque/h2/pipe.hpp"
#include "masque/h2/tcp.hpp"
#include "masque/testing/h2_proxy.hpp"
#include "masque/testing/memory_h3.hpp"
#include "masque/testing/poll_fn.hpp"
#include "masque/testing/test_proxy.hpp"
#include "runtime/manual.hpp"
#include "runtime/runtime.hpp"

namespace masque {
namespace {

namespace mc = masque_proto::client;
namespace mp = masque_proto;
using std::chrono::seconds;
using testing::poll_fn;
using testing::TestProxy;

base::SocketAddr target(std::uint8_t last, std::uint16_t port) {
  return base::SocketAddr{base::Ipv4Addr{{198, 51, 100, last}}, port};
}

// ---- the HTTP/2 world -----------------------------------------------------------------------

// A client connection and the in-process super peer over one byte stream pair, on `Rt`
// (ManualRuntime with an in-memory pipe, or a real runtime with loopback TCP).
template <typename Rt>
struct H2WorldOn {
  H2WorldOn(TestProxy::Options options, mp::ResponseHead response = testing::bound_response(),
            bool tcp = false) {
    auto [a, b] = tcp ? loopback_pair() : h2::memory_pipe();
    const h2::Settings client_settings{1048576, 2097152, false};
    const h2::Settings server_settings{1048576, 2097152, true};
    client.emplace(*h2::Connection::client(std::move(a), client_settings));
    proxy = std::make_unique<testing::H2Proxy>(
        *h2::Connection::server(std::move(b), server_settings), std::move(response), options);
    driver = rt.spawn(poll_fn([c = &*client](runtime::Context& cx) -> runtime::Poll<void> {
      if (c->poll_drive(cx).is_ready()) return runtime::ready;
      return runtime::pending;
    }));
    server = rt.spawn(poll_fn([p = proxy.get()](runtime::Context& cx) { return p->poll(cx); }));
  }

  using Ends = std::pair<std::unique_ptr<h2::ByteStream>, std::unique_ptr<h2::ByteStream>>;
  Ends loopback_pair() {
    return rt.block_on(poll_fn([&, listener = std::optional<h2::TcpListener>(),
                                connect = std::optional<h2::TcpConnect>(),
                                client_end = std::unique_ptr<h2::ByteStream>()](
                                   runtime::Context& cx) mutable -> runtime::Poll<Ends> {
      if (!listener) {
        listener.emplace(*h2::TcpListener::bind({base::Ipv4Addr{{127, 0, 0, 1}}, 0}));
        connect.emplace(listener->local_addr());
      }
      if (!client_end) {
        auto c = connect->poll(cx);
        if (c.is_pending()) return runtime::pending;
        client_end = std::move(*c.value());
      }
      auto s = listener->poll_accept(cx);
      if (s.is_pending()) return runtime::pending;
      return Ends{std::move(client_end), std::move(*s.value())};
    }));
  }

  // The CONNECT-UDP exchange; the response head and the request's streams.
  struct Opened {
    mp::ResponseHead response;
    std::int32_t stream_id;
    std::unique_ptr<h2::SendStream> send;
    std::unique_ptr<h2::RecvStream> recv;
  };
  Opened open() {
    EXPECT_TRUE(rt.block_on(
        poll_fn([&](runtime::Context& cx) { return client->poll_extended_connect(cx); })));
    auto head = mp::build_connect_udp_request("sp.example:443");
    head->protocol = "connect-udp";
    auto req = client->send_request(*head);
    EXPECT_TRUE(req);
    auto resp = rt.block_on(poll_fn([&](runtime::Context& cx) { return req->poll_response(cx); }));
    EXPECT_TRUE(resp);
    return Opened{std::move(resp->first), req->stream_id, std::move(req->send),
                  std::move(resp->second)};
  }

  std::expected<EstablishedTunnel, CompressionHandshakeError> handshake(Opened& o) {
    auto started = mc::start_compressed_tunnel(false, static_cast<std::uint64_t>(o.stream_id),
                                               seconds(5), rt.handle().now());
    HandshakeDriverState state(std::move(started->first), std::move(started->second));
    return rt.block_on(poll_fn([&](runtime::Context& cx) {
      return drive_tunnel_handshake_h2(state, *o.send, *o.recv, cx);
    }));
  }

  Rt rt = make_runtime();
  static Rt make_runtime() {
    if constexpr (std::is_same_v<Rt, runtime::Runtime>) {
      return runtime::Runtime::current_thread();
    } else {
      return Rt();
    }
  }
  std::optional<h2::Connection> client;
  std::unique_ptr<testing::H2Proxy> proxy;
  runtime::JoinHandle<void> driver, server;
};
using H2World = H2WorldOn<runtime::ManualRuntime>;

TEST(RelayOverHttp2, TheSuperPeerAcceptsTheBoundRequestWithItsHeaders) {
  H2World w({});
  auto o = w.open();
  auto addresses = mp::parse_connect_udp_response_headers(o.response);
  ASSERT_TRUE(addresses);
  EXPECT_EQ(base::to_string(addresses->front()), "192.0.2.200:4433");
  ASSERT_EQ(w.proxy->streams().size(), 1u);
  const auto& req = w.proxy->streams()[0]->request.head;
  EXPECT_EQ(req.method, "CONNECT");
  EXPECT_EQ(req.protocol, "connect-udp");
  EXPECT_EQ(req.path, "/.well-known/masque/udp/%2A/%2A/");
  EXPECT_EQ(req.authority, "sp.example:443");
  EXPECT_EQ(req.headers.first("connect-udp-bind"), "?1");

  H2World refused({}, testing::bound_response(201));
  auto o2 = refused.open();
  EXPECT_FALSE(mp::parse_connect_udp_response_headers(o2.response));
}

TEST(RelayOverHttp2, HandshakeOutcomes) {
  {
    H2World w({TestProxy::Answer::Ack, false});
    auto o = w.open();
    auto r = w.handshake(o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->client.tunnel(static_cast<std::uint64_t>(o.stream_id))->state,
              mc::TunnelState::Active);
  }
  {
    H2World w({TestProxy::Answer::Close, false});
    auto o = w.open();
    auto r = w.handshake(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CompressionHandshakeError::Kind::Refused);
  }
  {
    H2World w({TestProxy::Answer::Silence, false});
    auto o = w.open();
    const auto start = w.rt.now();
    auto r = w.handshake(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CompressionHandshakeError::Kind::TimedOut);
    EXPECT_EQ(w.rt.now() - start, seconds(5));
  }
}

// ---- the datagram run -----------------------------------------------------------------------

// Pushes `total` numbered datagrams to two targets, alternating, and checks what comes back: each
// either byte-exact from its target, or counted as dropped by the client. Halfway, the client
// retires its compressed context for `a` and the proxy closes its own context for `b`.
struct DatagramRun {
  std::uint64_t total;
  TunnelStream* tunnel;
  TestProxy* proxy;
  std::uint64_t b_context = 0;
  std::uint64_t sent = 0, received = 0, mismatched = 0;
  bool closed_halfway = false;
  const base::SocketAddr a = target(1, 5000), b = target(2, 6000);

  static std::vector<std::uint8_t> bytes_of(std::uint64_t seq) {
    std::vector<std::uint8_t> p(64 + seq % 1100);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(seq * 31 + i);
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(seq >> (8 * i));
    return p;
  }

  // Drops the client counted, and datagrams the proxy could not read (one sent under a context
  // whose close overtook it).
  std::uint64_t dropped() const {
    const auto* t = tunnel->client.tunnel(tunnel->tunnel_id);
    return (t ? t->dropped_relayed : 0) + proxy->datagrams_unreadable;
  }

  runtime::Poll<void> poll(runtime::Context& cx) {
    const std::uint64_t id = tunnel->tunnel_id;
    if (!closed_halfway && sent >= total / 2) {
      closed_halfway = true;
      tunnel->client.retire_compressed_context(id, a);
      proxy->close_context(b_context);
    }
    // A window of datagrams in flight, as the QUIC connection inside would keep.
    while (sent < total && sent - received - dropped() < 512) {
      const auto& to = sent % 2 == 0 ? a : b;
      auto pushed =
          tunnel->client.push_datagram(id, {to, base::Bytes::copy_from(bytes_of(sent)), 0});
      if (!pushed) break;
      ++sent;
    }
    const bool progress = poll_tunnel_capsule_stream(*tunnel, cx);
    if (tunnel->error) {
      ADD_FAILURE() << tunnel->error->message();
      return runtime::ready;
    }
    while (auto d = tunnel->client.pop_received(id)) {
      std::uint64_t seq = 0;
      for (int i = 0; i < 8 && i < static_cast<int>(d->payload.size()); ++i) {
        seq |= std::uint64_t{d->payload[i]} << (8 * i);
      }
      const auto want = bytes_of(seq);
      const auto& from = seq % 2 == 0 ? a : b;
      if (d->addr != from || d->payload != std::span<const std::uint8_t>(want)) ++mismatched;
      ++received;
    }
    if (sent == total && received + dropped() == total) return runtime::ready;
    // Waking on progress only: the awaited future runs before the other tasks when woken.
    if (progress) cx.waker().wake_by_ref();
    return runtime::pending;
  }
};

void expect_complete(const DatagramRun& run) {
  EXPECT_EQ(run.sent, run.total);
  EXPECT_EQ(run.mismatched, 0u);
  EXPECT_EQ(run.received + run.dropped(), run.total);
}

template <typename World>
void relay_capsules(World& w, std::uint64_t total) {
  auto o = w.open();
  auto established = w.handshake(o);
  ASSERT_TRUE(established);
  const std::size_t credit = established->leftover.size();
  const auto id = static_cast<std::uint64_t>(o.stream_id);
  auto tunnel =
      TunnelStream::h2(std::move(*established), id, std::move(o.send), std::move(o.recv), credit);
  auto& proxy = w.proxy->streams()[0]->proxy;
  DatagramRun run{total, &tunnel, &proxy};
  // Contexts on both sides: ours for `a`, the proxy's for `b`.
  ASSERT_EQ(tunnel.client.register_compressed_context(id, run.a),
            mc::RegisterContextOutcome::ContextRegistered);
  run.b_context = proxy.assign_context(run.b);
  w.rt.block_on(run);
  expect_complete(run);
  EXPECT_GT(proxy.datagrams_by_context[4], 0u) << "sent under our own context before it retired";
  EXPECT_GT(proxy.datagrams_by_context[2], 0u);
  EXPECT_EQ(run.dropped(), 0u) << "one ordered stream loses nothing";
}

TEST(RelayOverHttp2, AHundredThousandDatagramsAsCapsules) {
  H2World w({TestProxy::Answer::Ack, false});
  relay_capsules(w, 100000);
}

TEST(RelayOverHttp2, TwentyThousandDatagramsOverLoopbackTcp) {
  H2WorldOn<runtime::Runtime> w({TestProxy::Answer::Ack, false}, testing::bound_response(), true);
  relay_capsules(w, 20000);
}

TEST(RelayOverHttp3, AHundredThousandDatagramsAsHttpDatagrams) {
  runtime::ManualRuntime rt;
  auto link = std::make_shared<testing::MemoryH3Link>();
  link->max_datagram = 1400;
  TestProxy proxy({TestProxy::Answer::Ack, true});
  auto served = rt.spawn(testing::ProxyOverH3{link, &proxy});
  auto io = testing::memory_h3_client(link);
  auto started = mc::start_compressed_tunnel(true, link->stream_id, seconds(5), rt.now());
  HandshakeDriverState state(std::move(started->first), std::move(started->second));
  auto established = rt.run_until(
      poll_fn([&](runtime::Context& cx) { return drive_tunnel_handshake_h3(state, *io, cx); }));
  ASSERT_TRUE(established);
  auto tunnel = TunnelStream::h3(std::move(*established), link->stream_id, std::move(io));
  DatagramRun run{100000, &tunnel, &proxy};
  ASSERT_EQ(tunnel.client.register_compressed_context(link->stream_id, run.a),
            mc::RegisterContextOutcome::ContextRegistered);
  run.b_context = proxy.assign_context(run.b);
  rt.run_until(run);
  expect_complete(run);
  EXPECT_GT(proxy.datagrams_by_context[4], 0u);
  EXPECT_EQ(link->datagrams_dropped_too_large, 0u);
}

}  // namespace
}  // namespace masque
