// Whole tunnels over our HTTP/3 client and server on a QUIC connection over the in-memory
// network, on virtual time: the CONNECT-UDP exchange, the compression handshake and the pump,
// against the in-process proxy on the server's end.
#include <gtest/gtest.h>

#include "h3-quorel/testing.hpp"
#include "masque-proto/client/handshake.hpp"
#include "masque-proto/request.hpp"
#include "masque-proto/response.hpp"
#include "masque-proto/test_util.hpp"
#include "masque/client/h3/stream.hpp"
#include "masque/client/handshake.hpp"
#include "masque/client/tunnel_stream.hpp"
#include "masque/testing/h2_proxy.hpp"
#include "masque/testing/test_proxy.hpp"
#include "runtime/sync_testing.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace masque {
namespace {

namespace mc = masque_proto::client;
namespace mp = masque_proto;
using namespace std::chrono_literals;
using testing::TestProxy;

// The proxy's end of one accepted tunnel: its stream's capsules and its HTTP datagrams through
// the test proxy, and what the proxy answers back. Never ready.
struct ProxyEnd {
  h3::server::RequestStream stream;
  h3::DatagramReader reader;
  h3::DatagramSender sender;
  TestProxy* proxy;
  std::optional<h3::Bytes> sending;

  runtime::Poll<void> poll(runtime::Context& cx) {
    const std::uint64_t id = stream.id();
    for (int i = 0; i < 64 && !stream.sending(); ++i) {
      auto d = stream.poll_recv_data(cx);
      if (d.is_pending() || !*d || !**d) break;
      proxy->feed_stream(base::Bytes::copy_from((***d).span()));
    }
    for (int i = 0; i < 256; ++i) {
      auto d = reader.poll_read(cx);
      if (d.is_pending() || !*d) break;
      if ((*d)->stream_id == id) proxy->feed_datagram(base::Bytes::copy_from((*d)->payload.span()));
    }
    for (;;) {
      if (!sending) {
        base::Bytes out = proxy->take_stream_output();
        if (out.empty()) break;
        sending = h3::Bytes::copy_from(out.span());
      }
      auto w = stream.poll_send_data(cx, *sending);
      if (w.is_pending()) break;
      sending.reset();
    }
    auto& out = proxy->datagram_output();
    while (!out.empty()) {
      (void)sender.send(id, out.front());
      out.pop_front();
    }
    return runtime::pending;
  }
};

struct H3World {
  explicit H3World(TestProxy::Options options) : proxy(options) {
    auto response = testing::bound_response();
    p.sim.rt.spawn([](H3World* w, mp::ResponseHead response) -> runtime::Task<void> {
      auto a = co_await w->p.server_h3->accept();
      if (!a || !*a) co_return;
      w->request = (*a)->request;
      if (!co_await (*a)->stream.send_response(response)) co_return;
      w->end.emplace(ProxyEnd{std::move((*a)->stream), w->p.server_h3->datagram_reader(),
                              w->p.server_h3->datagram_sender(), &w->proxy, std::nullopt});
      co_await runtime::poll_fn([w](runtime::Context& cx) { return w->end->poll(cx); });
    }(this, std::move(response)));
  }

  // Sends the bound request; the response head and the tunnel's I/O.
  std::pair<mp::ResponseHead, std::unique_ptr<H3TunnelIo>> open() {
    auto head = *mp::build_connect_udp_request("server.test");
    head.protocol = "connect-udp";
    auto got = p.sim.rt.run_until(
        [](H3World* w, mp::RequestHead head)
            -> runtime::Task<
                std::optional<std::pair<mp::ResponseHead, h3::client::RequestStream>>> {
          auto s = co_await w->p.sender->send_request(std::move(head));
          if (!s) co_return std::nullopt;
          auto r = co_await s->recv_response();
          if (!r) co_return std::nullopt;
          co_return std::pair{std::move(*r), std::move(*s)};
        }(this, std::move(head)));
    EXPECT_TRUE(got);
    return {std::move(got->first),
            h3_tunnel_io(std::move(got->second), p.client_h3->datagram_reader(),
                         p.client_h3->datagram_sender())};
  }

  std::expected<EstablishedTunnel, CompressionHandshakeError> handshake(
      H3TunnelIo& io, bool http_datagrams = true) {
    auto started = mc::start_compressed_tunnel(http_datagrams, io.stream_id(), 5s, p.sim.rt.now());
    HandshakeDriverState state(std::move(started->first), std::move(started->second));
    return p.sim.rt.run_until(runtime::poll_fn(
        [&](runtime::Context& cx) { return drive_tunnel_handshake_h3(state, io, cx); }));
  }

  h3_quorel::testing::H3Pair p;
  TestProxy proxy;
  std::optional<mp::RequestHead> request;
  // The proxy's end lives here, not in the task, and goes before the connection it uses.
  std::optional<ProxyEnd> end;
};

TEST(TunnelOverHttp3, TheBoundRequestIsAcceptedWithTheProxysAddresses) {
  H3World w({});
  auto [response, io] = w.open();
  auto addresses = mp::parse_connect_udp_response_headers(response);
  ASSERT_TRUE(addresses);
  EXPECT_EQ(base::to_string(addresses->front()), "192.0.2.200:4433");
  ASSERT_TRUE(w.request);
  EXPECT_EQ(w.request->protocol, "connect-udp");
  EXPECT_EQ(w.request->headers.first("connect-udp-bind"), "?1");
}

TEST(TunnelOverHttp3, AckEstablishesAndKeepsTheDatagramThatCameWithIt) {
  // The proxy's answer carries a DATAGRAM capsule right behind the ACK, in one write.
  base::BytesMut dg;
  mp::write_capsule(dg, mp::capsule_type::kDatagram,
                    masque_proto::testing::hex("0204c000020101bbaa"));
  H3World w({TestProxy::Answer::Ack, true, dg.freeze()});
  auto [response, io] = w.open();
  auto r = w.handshake(*io);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(masque_proto::testing::to_hex(r->leftover), "00090204c000020101bbaa");
  const auto id = io->stream_id();
  auto tunnel = TunnelStream::h3(std::move(*r), id, std::move(io));
  runtime::testing::CountingWake wake;
  runtime::Context cx(wake.waker());
  (void)poll_tunnel_capsule_stream(tunnel, cx);
  auto d = tunnel.client.pop_received(tunnel.tunnel_id);
  ASSERT_TRUE(d);
  EXPECT_EQ(masque_proto::testing::to_hex(d->payload), "aa");
}

TEST(TunnelOverHttp3, RefusalAndTimeout) {
  {
    H3World w({TestProxy::Answer::Close, true});
    auto [response, io] = w.open();
    auto r = w.handshake(*io);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the proxy refused the compression context");
  }
  H3World w({TestProxy::Answer::Silence, true});
  auto [response, io] = w.open();
  const auto start = w.p.sim.rt.now();
  auto r = w.handshake(*io);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the compression acknowledgement timed out");
  EXPECT_EQ(w.p.sim.rt.now() - start, 5s);
}

// Datagrams both ways, a window of them in flight, each echo checked byte for byte.
void relay(H3World& w, bool http_datagrams, std::uint64_t total) {
  TestProxy::Options options{TestProxy::Answer::Ack, http_datagrams};
  w.proxy = TestProxy(options);
  auto [response, io] = w.open();
  auto established = w.handshake(*io, http_datagrams);
  ASSERT_TRUE(established) << established.error().message();
  const auto stream_id = io->stream_id();
  auto tunnel = TunnelStream::h3(std::move(*established), stream_id, std::move(io));
  const base::SocketAddr to{base::Ipv4Addr{{198, 51, 100, 1}}, 5000};
  ASSERT_EQ(tunnel.client.register_compressed_context(tunnel.tunnel_id, to),
            mc::RegisterContextOutcome::ContextRegistered);
  std::uint64_t sent = 0, back = 0, wrong = 0;
  auto bytes_of = [](std::uint64_t seq) {
    std::vector<std::uint8_t> p(64 + seq % 900);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(seq * 7 + i);
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(seq >> (8 * i));
    return p;
  };
  auto done = w.p.sim.rt.run_until(runtime::timeout(
      600s, runtime::poll_fn([&](runtime::Context& cx) -> runtime::Poll<void> {
        const auto id = tunnel.tunnel_id;
        while (sent < total && sent - back < 64 &&
               tunnel.client.push_datagram(id, {to, base::Bytes::copy_from(bytes_of(sent)), 0})) {
          ++sent;
        }
        const bool progress = poll_tunnel_capsule_stream(tunnel, cx);
        while (auto d = tunnel.client.pop_received(id)) {
          std::uint64_t seq = 0;
          for (int i = 0; i < 8; ++i) seq |= std::uint64_t{d->payload[i]} << (8 * i);
          if (d->addr != to || d->payload != std::span<const std::uint8_t>(bytes_of(seq))) ++wrong;
          ++back;
        }
        const auto* t = tunnel.client.tunnel(id);
        if (tunnel.error || back + (t ? t->dropped_relayed : 0) >= total) return runtime::ready;
        if (progress) cx.waker().wake_by_ref();
        return runtime::pending;
      })));
  ASSERT_TRUE(done) << "sent " << sent << ", back " << back;
  ASSERT_FALSE(tunnel.error) << tunnel.error->message();
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(back, total);
  EXPECT_GT(w.proxy.datagrams_by_context[4], 0u) << "our compressed context carried datagrams";
}

TEST(TunnelOverHttp3, AHundredThousandHttpDatagramsByteExact) {
  H3World w({});
  relay(w, true, 100000);
}

TEST(TunnelOverHttp3, AHundredThousandDatagramsAsCapsulesByteExact) {
  H3World w({TestProxy::Answer::Ack, false});
  relay(w, false, 100000);
}

}  // namespace
}  // namespace masque
