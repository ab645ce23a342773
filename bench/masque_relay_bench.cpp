// Datagrams of 1,200 bytes relayed through a MASQUE tunnel to an in-process super peer over
// 127.0.0.1, beside plain QUIC datagrams on the same kind of connection, in one run: HTTP/3 with
// HTTP datagrams, HTTP/3 with DATAGRAM capsules on the request stream, and HTTP/2 (TCP) with
// capsules. Each tunnel is set up as the node does it (CONNECT-UDP, the response check, the
// compression handshake) and then driven by its pump; the proxy end reads and counts what
// arrives. Payload Gbit/s at the proxy, heap allocations per datagram over the middle half of
// the run (both ends, every thread), and each rate against plain QUIC. A plain program:
//
//   build/default/bench/masque_relay_bench [DATAGRAMS]        (default 300000)
//
// The senders keep the QUIC datagram queue below its limit, so nothing is dropped before it
// leaves; the proxy counts what arrives (loopback may still drop under load).
#include <cstdio>
#include <cstdlib>

#include "bench/loopback_datagrams.hpp"
#include "masque-proto/client/handshake.hpp"
#include "masque-proto/request.hpp"
#include "masque-proto/response.hpp"
#include "masque/client/h3/stream.hpp"
#include "masque/client/handshake.hpp"
#include "masque/client/tunnel_stream.hpp"
#include "masque/h2/tcp.hpp"
#include "masque/testing/h2_proxy.hpp"

namespace {

namespace mc = masque_proto::client;
namespace mp = masque_proto;
using namespace bench_loopback;
using masque::testing::TestProxy;

const base::SocketAddr kPeer{base::Ipv4Addr{{198, 51, 100, 7}}, 4433};

// Pushes `n` datagrams into the tunnel and pumps it; with `quic`, keeps that connection's
// datagram queue below its limit.
runtime::Task<bool> drive(masque::TunnelStream& tunnel, std::uint64_t n,
                          const quorel::Connection* quic, AllocWindow& window) {
  // The result is true once everything has been handed to the transport and false when the tunnel
  // reports an error.
  const base::Bytes payload = base::Bytes::copy_from(std::vector<std::uint8_t>(kPayload, 0x5a));
  std::uint64_t sent = 0;
  // Kept outside the lambda so that a wait begun in one poll is continued by the next instead of
  // being started anew.
  std::optional<decltype(quic->datagram_send_space(0))> space;
  co_return co_await runtime::poll_fn([&](runtime::Context& cx) -> runtime::Poll<bool> {
    // The bound keeps a busy tunnel from holding its worker thread; after 64 rounds the task
    // yields and is polled again.
    for (int round = 0; round < 64; ++round) {
      bool room = true;
      // A wait starts below 256 KiB of free space and asks for 512 KiB, so pushes don't stop and
      // start around a single threshold. It is consulted only while space is short: with 300 KiB
      // free on a later poll, pushing resumes even though the wait isn't over.
      if (quic && quic->datagram_send_buffer_space() < 256 * 1024) {
        if (!space) space.emplace(quic->datagram_send_space(512 * 1024));
        auto s = space->poll(cx);
        if (s.is_pending()) {
          // Only new pushes stop. The pump below still runs, so queued data and incoming capsules
          // keep moving.
          room = false;
        } else {
          space.reset();
        }
      }
      while (room && sent < n &&
             tunnel.client.push_datagram(tunnel.tunnel_id, {kPeer, payload, 0})) {
        // The index passed is that of the datagram just accepted, counted from 0. With 300,000
        // datagrams the window opens at 75,000 and closes at 225,000, so 150,000 are sampled.
        window.at(sent++);
      }
      const bool progress = masque::poll_tunnel_capsule_stream(tunnel, cx);
      if (tunnel.error) return false;
      const auto* t = tunnel.client.tunnel(tunnel.tunnel_id);
      // Finished means that all datagrams were accepted, both queues are empty and no write is
      // half done. It doesn't mean they arrived, so callers still have to settle before reading
      // the count.
      if (sent == n && t->send_queue.empty() && t->control_queue.empty() && !tunnel.pending_write) {
        return true;
      }
      // Nothing moved in this round, so another would only spin; the task sleeps until something
      // polled above wakes it.
      if (!progress) return runtime::pending;
    }
    // The round limit was reached while there was still progress, so no waker need be registered.
    // Without this call the task could sleep with work left.
    cx.waker().wake_by_ref();
    return runtime::pending;
  });
}

// ---- HTTP/3 ---------------------------------------------------------------------------------

// The super peer's end of one tunnel: the proxy reads the stream's capsules and the tunnel's
// HTTP datagrams and counts the datagrams; it answers the handshake and echoes nothing.
struct ProxyEnd {
  h3::server::RequestStream stream;
  h3::DatagramReader reader;
  TestProxy proxy;
  std::shared_ptr<Counter> counter;
  // Output already taken from the proxy but not yet accepted by the stream. It is held over to the
  // next poll, since take_stream_output has given it up and dropping it would lose those bytes.
  std::optional<h3::Bytes> sending;

  runtime::Poll<void> poll(runtime::Context& cx) {
    // Remembered so that the end of the poll can report just the datagrams that arrived during it.
    const std::uint64_t before = proxy.datagrams_in;
    // Reading pauses while a send on the stream is unfinished, and the limit of 64 chunks leaves
    // time for the datagrams and the replies below.
    for (int i = 0; i < 64 && !stream.sending(); ++i) {
      auto d = stream.poll_recv_data(cx);
      if (d.is_pending()) break;
      // A read error and the end of the stream both finish the proxy's task.
      if (!*d || !**d) return runtime::ready;
      proxy.feed_stream(base::Bytes::copy_from((***d).span()));
    }
    for (int i = 0; i < 256; ++i) {
      auto d = reader.poll_read(cx);
      if (d.is_pending()) break;
      if (!*d) return runtime::ready;
      // The reader belongs to the connection and not to this request, so datagrams of other
      // streams are passed over.
      if ((*d)->stream_id == stream.id())
        proxy.feed_datagram(base::Bytes::copy_from((*d)->payload.span()));
    }
    // Sends replies, such as the handshake's answer, until the proxy has no more output or the
    // stream takes no more for now. The inputs are read first so that their replies can leave in
    // the same poll.
    for (;;) {
      if (!sending) {
        base::Bytes out = proxy.take_stream_output();
        if (out.empty()) break;
        sending = h3::Bytes::copy_from(out.span());
      }
      if (stream.poll_send_data(cx, *sending).is_pending()) break;
      sending.reset();
    }
    // A difference of zero is ignored by the counter, so polls without arrivals don't move the
    // time of the last arrival, which both settle and finish rely on.
    counter->seen(proxy.datagrams_in - before);
    // The loops above may have stopped at their limits with data still waiting and no waker
    // registered, so after any arrival the task asks to be polled again.
    if (proxy.datagrams_in != before) cx.waker().wake_by_ref();
    return runtime::pending;
  }
};

// Connection setup, request and handshake all come before the clock starts. A step that fails
// returns a default Result, whose ok is false, and main then fails the whole program.
runtime::Task<Result> masque_h3(h3_quorel::testing::LoopbackQuic& p, std::uint64_t n,
                                bool http_datagrams) {
  auto conns = co_await p.connect();
  if (!conns) co_return Result{};
  auto sides = co_await build_h3(*conns);
  if (!sides) co_return Result{};
  auto server = sides->server;
  auto client = sides->client;
  auto counter = std::make_shared<Counter>();
  // Everything is passed as a parameter and nothing captured: parameters are kept in the
  // coroutine's frame, while captures would live in the lambda object, which is gone once this
  // statement ends.
  runtime::spawn([](std::shared_ptr<h3::server::Connection> s, std::shared_ptr<Counter> c,
                    bool http_datagrams) -> runtime::Task<void> {
    auto a = co_await s->accept();
    if (!a || !*a) co_return;
    if (!co_await (*a)->stream.send_response(masque::testing::bound_response())) co_return;
    // The response has to be sent first, because the stream moves into the proxy end here.
    ProxyEnd end{std::move((*a)->stream), s->datagram_reader(),
                 TestProxy({TestProxy::Answer::Ack, http_datagrams, {}, false}), c, std::nullopt};
    // Keeps accept() awaited for as long as the connection lasts, although only one request is
    // expected; no other task here polls the server connection.
    runtime::spawn([](std::shared_ptr<h3::server::Connection> s) -> runtime::Task<void> {
      for (;;) {
        auto more = co_await s->accept();
        if (!more || !*more) co_return;
      }
    }(s));
    co_await runtime::poll_fn([&](runtime::Context& cx) { return end.poll(cx); });
  }(server, counter, http_datagrams));

  auto head = *mp::build_connect_udp_request("server.test");
  head.protocol = "connect-udp";
  auto stream = co_await client->second.send_request(std::move(head));
  if (!stream) co_return Result{};
  auto response = co_await stream->recv_response();
  if (!response || !mp::parse_connect_udp_response_headers(*response)) co_return Result{};
  auto io = masque::h3_tunnel_io(std::move(*stream), client->first.datagram_reader(),
                                 client->first.datagram_sender());
  auto started = mc::start_compressed_tunnel(http_datagrams, io->stream_id(), 5s, runtime::now());
  masque::HandshakeDriverState hs(std::move(started->first), std::move(started->second));
  auto established = co_await runtime::poll_fn(
      [&](runtime::Context& cx) { return masque::drive_tunnel_handshake_h3(hs, *io, cx); });
  if (!established) co_return Result{};
  auto& quic = conns->first;
  // Done outside the timed part. It gives up after 300 waits of 10 ms, about 3 seconds, and the
  // run then goes on regardless.
  co_await await_datagram_room(quic);
  // Read beforehand because io is moved in the next call, and the order in which a call's
  // arguments are evaluated isn't fixed.
  const auto id = io->stream_id();
  auto tunnel = masque::TunnelStream::h3(std::move(*established), id, std::move(io));
  AllocWindow window{n};
  const auto start = Clock::now();
  // Capsules travel on the request stream and don't use the QUIC datagram queue, so the check on
  // its free space is left out for them.
  if (!co_await drive(tunnel, n, http_datagrams ? &quic : nullptr, window)) co_return Result{};
  // Lost datagrams never bring the count up to n, so the wait can also end after 300 ms of
  // silence. That tail doesn't lower the rate, which runs only to the last arrival.
  co_await settle(*counter, n);
  client->first.close(h3::code::H3_NO_ERROR, "");
  co_return finish(*counter, start, window);
}

// ---- HTTP/2 ---------------------------------------------------------------------------------

Result masque_h2(std::uint64_t n) {
  auto rt = runtime::Runtime::multi_thread(2);
  return rt.block_on([](std::uint64_t n) -> runtime::Task<Result> {
    auto listener = masque::h2::TcpListener::bind({base::Ipv4Addr{{127, 0, 0, 1}}, 0});
    if (!listener) co_return Result{};
    auto connect = masque::h2::TcpConnect(listener->local_addr());
    auto client_end =
        co_await runtime::poll_fn([&](runtime::Context& cx) { return connect.poll(cx); });
    auto server_end =
        co_await runtime::poll_fn([&](runtime::Context& cx) { return listener->poll_accept(cx); });
    if (!client_end || !server_end) co_return Result{};
    // Shared with the driver task, which holds its own reference and so can go on polling the
    // connection after this coroutine has returned. The proxy and the counter are shared for the
    // same reason.
    auto conn = std::make_shared<masque::h2::Connection>(
        *masque::h2::Connection::client(std::move(*client_end), {1048576, 2097152, false}));
    auto proxy = std::make_shared<masque::testing::H2Proxy>(
        *masque::h2::Connection::server(std::move(*server_end), {1048576, 2097152, true}),
        masque::testing::bound_response(),
        TestProxy::Options{TestProxy::Answer::Ack, false, {}, false});
    auto counter = std::make_shared<Counter>();
    runtime::spawn(runtime::poll_fn([conn](runtime::Context& cx) -> runtime::Poll<void> {
      if (conn->poll_drive(cx).is_ready()) return runtime::ready;
      return runtime::pending;
    }));
    // seen keeps the total from the previous poll. If the proxy stood at 500 and now stands at
    // 620, the counter gets 120.
    runtime::spawn(runtime::poll_fn([proxy, counter, seen = std::uint64_t{0}](
                                        runtime::Context& cx) mutable -> runtime::Poll<void> {
      auto r = proxy->poll(cx);
      // The list is empty until the client's request has arrived. Only one tunnel is opened on
      // this connection, so the first stream is the one to count.
      if (!proxy->streams().empty()) {
        const std::uint64_t now = proxy->streams()[0]->proxy.datagrams_in;
        counter->seen(now - seen);
        seen = now;
      }
      // Returned only after counting, so datagrams read in the proxy's last poll are included.
      return r;
    }));
    // Extended CONNECT may be used over HTTP/2 only after the server's settings have allowed it,
    // so the request has to wait for them.
    if (!co_await runtime::poll_fn(
            [&](runtime::Context& cx) { return conn->poll_extended_connect(cx); })) {
      co_return Result{};
    }
    auto head = *mp::build_connect_udp_request("server.test");
    head.protocol = "connect-udp";
    auto req = conn->send_request(head);
    if (!req) co_return Result{};
    auto resp =
        co_await runtime::poll_fn([&](runtime::Context& cx) { return req->poll_response(cx); });
    if (!resp || !mp::parse_connect_udp_response_headers(resp->first)) co_return Result{};
    const auto id = static_cast<std::uint64_t>(req->stream_id);
    auto started = mc::start_compressed_tunnel(false, id, 5s, runtime::now());
    masque::HandshakeDriverState hs(std::move(started->first), std::move(started->second));
    auto established = co_await runtime::poll_fn([&](runtime::Context& cx) {
      return masque::drive_tunnel_handshake_h2(hs, *req->send, *resp->second, cx);
    });
    if (!established) co_return Result{};
    // The size is needed as receive credit but can't be read once established has been moved.
    const std::size_t credit = established->leftover.size();
    auto tunnel = masque::TunnelStream::h2(std::move(*established), id, std::move(req->send),
                                           std::move(resp->second), credit);
    AllocWindow window{n};
    const auto start = Clock::now();
    // No QUIC connection is involved, so there is no datagram queue to watch; TCP's own flow
    // control slows the sender.
    if (!co_await drive(tunnel, n, nullptr, window)) co_return Result{};
    co_await settle(*counter, n);
    co_return finish(*counter, start, window);
  }(n));
}

// The ratio is 0 when the anchor has no rate, which avoids a division by zero. The plain QUIC run
// is its own anchor and so shows 1.000 whenever it has a rate.
void print(const char* name, const Result& r, std::uint64_t n, const Result& anchor) {
  std::printf(
      "%-22s sent=%llu received=%llu gbit_per_s=%.3f allocs_per_datagram=%.3f "
      "ratio_to_quic=%.3f\n",
      name, static_cast<unsigned long long>(n), static_cast<unsigned long long>(r.received), r.gbit,
      r.allocs_per_datagram, anchor.gbit > 0 ? r.gbit / anchor.gbit : 0);
}

}  // namespace

int main(int argc, char** argv) {
  // strtoull yields 0 for text that doesn't start with a number.
  const std::uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300000;
  Result quic, h3d, h3c, h2c;
  {
    // Each QUIC run gets a loopback pair of its own, destroyed at the end of its block, so one
    // run's connection and tasks don't take time from the next.
    h3_quorel::testing::LoopbackQuic p(2);
    quic = p.rt.block_on(plain(p, n));
  }
  {
    h3_quorel::testing::LoopbackQuic p(2);
    h3d = p.rt.block_on(masque_h3(p, n, true));
  }
  {
    h3_quorel::testing::LoopbackQuic p(2);
    h3c = p.rt.block_on(masque_h3(p, n, false));
  }
  h2c = masque_h2(n);
  // The ratios need the plain run and the table needs the rest, so a single failure prints no
  // figures at all, only which runs succeeded (1) or failed (0).
  if (!quic.ok || !h3d.ok || !h3c.ok || !h2c.ok) {
    std::fprintf(stderr, "a run failed (quic %d, h3 datagrams %d, h3 capsules %d, h2 %d)\n",
                 quic.ok, h3d.ok, h3c.ok, h2c.ok);
    return 1;
  }
  print("quic datagrams", quic, n, quic);
  print("masque h3 datagrams", h3d, n, quic);
  print("masque h3 capsules", h3c, n, quic);
  print("masque h2 capsules", h2c, n, quic);
  return 0;
}
