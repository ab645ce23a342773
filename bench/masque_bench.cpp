// The MASQUE client's datapath: 1,200-byte datagrams through a tunnel's client and pump.
//
// ClientHttpDatagrams: one datagram out (push, wrap, send as an HTTP datagram) and one in (an
// HTTP datagram read, parsed and popped) per iteration, over an HTTP/3 stand-in whose send only
// counts and whose receive hands out one prepared datagram: what the client itself costs.
// ClientCapsules: the same on HTTP/2, datagrams as DATAGRAM capsules in 16 KiB stream chunks.
// RelayHttp2Loopback: whole tunnels on loopback TCP against the in-process super peer (nghttp2
// on both sides, the proxy echoing every datagram): relayed datagrams per second both ways.
// allocs_per_datagram counts heap allocations inside the timed loop over every thread.
//
// The relay figures through the test super peer over QUIC (HTTP datagrams, HTTP/3 capsules,
// HTTP/2 capsules beside plain QUIC datagrams) come with tools/test-super-peer.
//
// Run: build/<dir>/bench/masque_bench --benchmark_min_time=1
#include <benchmark/benchmark.h>

#include "base/testing/alloc_count.hpp"
#include "masque-proto/client/client.hpp"
#include "masque-proto/client/handshake.hpp"
#include "masque-proto/request.hpp"
#include "masque/client/tunnel_stream.hpp"
#include "masque/h2/tcp.hpp"
#include "masque/testing/h2_proxy.hpp"
#include "masque/testing/poll_fn.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync_testing.hpp"

namespace {

namespace mc = masque_proto::client;
namespace mp = masque_proto;
using masque::testing::poll_fn;

constexpr std::size_t kPayload = 1200;
constexpr std::uint64_t kStream = 4;
const base::SocketAddr kPeer{base::Ipv4Addr{{198, 51, 100, 7}}, 4433};

// Puts the tunnel on kStream straight into the active state by local calls, with no handshake
// exchanged, so a benchmark can push datagrams at once. The flag picks how they leave: true as
// HTTP datagrams, false as capsules.
mc::MasqueClient active_client(bool http_datagrams) {
  mc::MasqueClient c(std::chrono::seconds(5), http_datagrams);
  (void)c.create_tunnel(kStream);
  (void)c.set_connected(kStream, base::Instant{});
  c.set_active(kStream);
  return c;
}

// ---- the client alone -----------------------------------------------------------------------

class CountingH3 final : public masque::H3TunnelIo {
 public:
  // Takes one wrapped datagram and keeps it for the whole run, so reading it costs no preparation
  // inside the timed loop.
  explicit CountingH3(base::Bytes incoming) : incoming_(std::move(incoming)) {}
  std::uint64_t stream_id() const override { return kStream; }
  runtime::Poll<masque::IoResult<void>> poll_send(runtime::Context&, const base::Bytes&) override {
    return masque::IoResult<void>();
  }
  runtime::Poll<masque::IoResult<std::optional<base::Bytes>>> poll_recv(
      runtime::Context&) override {
    // The request stream brings no capsules and never ends, so all input comes through
    // poll_datagram. No waker is kept, which works only because the benchmark polls the tunnel by
    // hand and waits for no wake-up.
    return runtime::pending;
  }
  runtime::Poll<masque::IoResult<base::Bytes>> poll_datagram(runtime::Context&) override {
    // Each read uses up one unit of ready_, and at zero the answer is pending. Without that limit
    // a pump that reads until pending would never stop.
    if (ready_ == 0) return runtime::pending;
    --ready_;
    return masque::IoResult<base::Bytes>(incoming_);
  }
  masque::IoResult<void> send_relayed_datagram(std::span<const std::uint8_t> payload) override {
    // Only the size is added up; the payload goes nowhere, so no transport cost enters the figure.
    bytes_out += payload.size();
    return {};
  }
  // Set from outside by the benchmark before each poll of the pump: the number of reads that will
  // still hand out the datagram.
  std::size_t ready_ = 0;
  std::uint64_t bytes_out = 0;

 private:
  base::Bytes incoming_;
};

void BM_ClientHttpDatagrams(benchmark::State& state) {
  // Wrapped once, before the timed loop, so the only wrapping measured is that of the outgoing
  // datagram.
  auto wrapped = mc::wrap_datagram_for_proxy(
      true, {kPeer, base::Bytes::copy_from(std::vector<std::uint8_t>(kPayload, 7)), 0},
      std::nullopt, std::nullopt);
  auto io = std::make_unique<CountingH3>(*wrapped);
  auto* sink = io.get();
  auto tunnel = masque::TunnelStream::h3({active_client(true), {}}, kStream, std::move(io));
  const base::Bytes payload = base::Bytes::copy_from(std::vector<std::uint8_t>(kPayload, 9));
  runtime::testing::CountingWake wake;
  runtime::Context cx(wake.waker());
  // One iteration covers both directions: a push, one prepared read, a single poll of the pump,
  // then a pop. Popping every time keeps received datagrams from piling up in the client between
  // iterations.
  auto one = [&] {
    (void)tunnel.client.push_datagram(kStream, {kPeer, payload, 0});
    // Must come before the poll. With ready_ still at zero the pump would find nothing to read,
    // and the loop would measure the outgoing half alone.
    sink->ready_ = 1;
    (void)poll_tunnel_capsule_stream(tunnel, cx);
    auto d = tunnel.client.pop_received(kStream);
    benchmark::DoNotOptimize(d);
  };
  for (int i = 0; i < 1000; ++i) one();  // warm the queues
  // Read after the warm-up, so the first growth of the queues stays out of the count.
  const auto allocs = base::testing::allocations();
  std::uint64_t n = 0;
  for (auto _ : state) {
    one();
    ++n;
  }
  // Each iteration counts as two datagrams, one out and one in. For example, 3,000 allocations
  // over 1,000 iterations give 3,000 / 2,000 = 1.5.
  state.counters["allocs_per_datagram"] =
      static_cast<double>(base::testing::allocations() - allocs) / static_cast<double>(2 * n);
  state.SetItemsProcessed(static_cast<std::int64_t>(2 * n));
  state.SetBytesProcessed(static_cast<std::int64_t>(2 * n * kPayload));
}
BENCHMARK(BM_ClientHttpDatagrams);

class CountingH2Send final : public masque::H2SendStream {
 public:
  // Reports the same 1 MiB of room however much was sent, so flow control doesn't hold the sender
  // back. That is why reserve_capacity can be empty and poll_capacity can stay pending.
  std::size_t capacity() const override { return 1 << 20; }
  void reserve_capacity(std::size_t) override {}
  runtime::Poll<masque::IoResult<std::optional<std::size_t>>> poll_capacity(
      runtime::Context&) override {
    return runtime::pending;
  }
  masque::IoResult<void> send_data(base::Bytes bytes) override {
    bytes_out += bytes.size();
    return {};
  }
  std::uint64_t bytes_out = 0;
};

class ChunkH2Recv final : public masque::H2RecvStream {
 public:
  explicit ChunkH2Recv(base::Bytes chunk) : chunk_(std::move(chunk)) {}
  runtime::Poll<masque::IoResult<std::optional<base::Bytes>>> poll_data(
      runtime::Context&) override {
    if (ready_ == 0) return runtime::pending;
    --ready_;
    return masque::IoResult<std::optional<base::Bytes>>(chunk_);
  }
  // There is no flow-control window behind this stream, so returned credit is simply accepted.
  masque::IoResult<void> release_capacity(std::size_t) override { return {}; }
  std::size_t ready_ = 0;

 private:
  base::Bytes chunk_;
};

void BM_ClientCapsules(benchmark::State& state) {
  // One 16 KiB-ish chunk of whole DATAGRAM capsules, as an HTTP/2 DATA frame brings them.
  base::BytesMut chunk;
  std::size_t per_chunk = 0;
  const mc::TunnelDatagram d{kPeer, base::Bytes::copy_from(std::vector<std::uint8_t>(kPayload, 7)),
                             0};
  // A capsule is added only while the payload and 16 more bytes still fit under 16,384, so the
  // chunk never ends in a cut capsule as long as framing takes no more than 16 bytes. The loop
  // goes on while the size is below 15,168, which gives 13 capsules, 15,600 to 15,808 bytes in
  // all.
  while (chunk.size() + kPayload + 16 < 16384) {
    auto c = mc::wrap_datagram_for_proxy(false, d, std::nullopt, std::nullopt);
    mp::put_bytes(chunk, c->span());
    ++per_chunk;
  }
  auto send = std::make_unique<CountingH2Send>();
  auto recv = std::make_unique<ChunkH2Recv>(chunk.freeze());
  // Fetched before recv is moved into the tunnel, which owns it from then on.
  auto* in = recv.get();
  // The last argument is the receive credit left over from a handshake. None ran here, so it is 0,
  // while the loopback benchmark passes the size of its leftover bytes.
  auto tunnel = masque::TunnelStream::h2({active_client(false), {}}, kStream, std::move(send),
                                         std::move(recv), 0);
  const base::Bytes payload = base::Bytes::copy_from(std::vector<std::uint8_t>(kPayload, 9));
  runtime::testing::CountingWake wake;
  runtime::Context cx(wake.waker());
  // Pushes as many datagrams as the incoming chunk holds, so both directions carry the same number
  // and a round counts as 2 * per_chunk.
  auto round = [&] {
    for (std::size_t i = 0; i < per_chunk; ++i) {
      (void)tunnel.client.push_datagram(kStream, {kPeer, payload, 0});
    }
    in->ready_ = 1;
    // Polls until the pump reports no more progress, since one poll need not work through the
    // whole batch. Received datagrams are popped only after that.
    while (poll_tunnel_capsule_stream(tunnel, cx)) {
    }
    while (auto r = tunnel.client.pop_received(kStream)) benchmark::DoNotOptimize(r);
  };
  for (int i = 0; i < 100; ++i) round();
  const auto allocs = base::testing::allocations();
  std::uint64_t n = 0;
  for (auto _ : state) {
    round();
    // With 13 capsules in the chunk, each round adds 26 datagrams.
    n += 2 * per_chunk;
  }
  state.counters["allocs_per_datagram"] =
      static_cast<double>(base::testing::allocations() - allocs) / static_cast<double>(n);
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  state.SetBytesProcessed(static_cast<std::int64_t>(n * kPayload));
}
BENCHMARK(BM_ClientCapsules);

// ---- whole tunnels over loopback TCP --------------------------------------------------------

void BM_RelayHttp2Loopback(benchmark::State& state) {
  // The client's driver, the proxy and the relay loop all run on this one runtime, so the figures
  // include the work of both ends.
  auto rt = runtime::Runtime::current_thread();
  using Ends =
      std::pair<std::unique_ptr<masque::h2::ByteStream>, std::unique_ptr<masque::h2::ByteStream>>;
  // The captures hold the state between polls, hence the mutable lambda: each poll resumes at the
  // first step that hasn't finished.
  auto ends = rt.block_on(poll_fn([listener = std::optional<masque::h2::TcpListener>(),
                                   connect = std::optional<masque::h2::TcpConnect>(),
                                   client = std::unique_ptr<masque::h2::ByteStream>()](
                                      runtime::Context& cx) mutable -> runtime::Poll<Ends> {
    // Runs on the first poll only. Port 0 lets the system choose a free port, so the connect can
    // be built only after the bind, from the listener's actual address.
    if (!listener) {
      listener.emplace(*masque::h2::TcpListener::bind({base::Ipv4Addr{{127, 0, 0, 1}}, 0}));
      connect.emplace(listener->local_addr());
    }
    // The connected stream is stored so that, while the accept is still pending, later polls skip
    // the finished connect and don't poll it again.
    if (!client) {
      auto c = connect->poll(cx);
      if (c.is_pending()) return runtime::pending;
      client = std::move(*c.value());
    }
    // Accepting after the connect can't deadlock: the kernel completes a TCP connection to a
    // listening socket before accept is called.
    auto s = listener->poll_accept(cx);
    if (s.is_pending()) return runtime::pending;
    return Ends{std::move(client), std::move(*s.value())};
  }));
  auto conn = *masque::h2::Connection::client(std::move(ends.first), {1048576, 2097152, false});
  masque::testing::H2Proxy proxy(
      *masque::h2::Connection::server(std::move(ends.second), {1048576, 2097152, true}),
      masque::testing::bound_response(), {masque::testing::TestProxy::Answer::Ack, false});
  // The task refers to conn, and the next one to proxy, by reference, so neither object may be
  // moved while the tasks can still run.
  auto driver = rt.spawn(poll_fn([&](runtime::Context& cx) -> runtime::Poll<void> {
    if (conn.poll_drive(cx).is_ready()) return runtime::ready;
    return runtime::pending;
  }));
  auto server = rt.spawn(poll_fn([&](runtime::Context& cx) { return proxy.poll(cx); }));
  auto head = *mp::build_connect_udp_request("sp.example");
  head.protocol = "connect-udp";
  auto req = *conn.send_request(head);
  auto resp = *rt.block_on(poll_fn([&](runtime::Context& cx) { return req.poll_response(cx); }));
  auto started = mc::start_compressed_tunnel(false, static_cast<std::uint64_t>(req.stream_id),
                                             std::chrono::seconds(5), rt.handle().now());
  masque::HandshakeDriverState hs(std::move(started->first), std::move(started->second));
  // The two halves of the stream are only lent to the handshake here. They move into the tunnel
  // afterwards, once the handshake is through.
  auto established = *rt.block_on(poll_fn([&](runtime::Context& cx) {
    return masque::drive_tunnel_handshake_h2(hs, *req.send, *resp.second, cx);
  }));
  const auto id = static_cast<std::uint64_t>(req.stream_id);
  // Taken before established is moved into the tunnel below.
  const std::size_t credit = established.leftover.size();
  auto tunnel = masque::TunnelStream::h2(std::move(established), id, std::move(req.send),
                                         std::move(resp.second), credit);
  const base::Bytes payload = base::Bytes::copy_from(std::vector<std::uint8_t>(kPayload, 9));

  // Keeps up to 256 datagrams in flight and counts the echoes until `target` came back.
  auto relay = [&](std::uint64_t target) {
    // Both counts start at zero in each call. At most target datagrams are sent and the call ends
    // when that many are back, so unless the tunnel fails no late echo spills into the next call.
    std::uint64_t sent = 0, back = 0;
    rt.block_on(poll_fn([&](runtime::Context& cx) -> runtime::Poll<void> {
      // With a target of 1,000 the first poll can push up to 256; after that each echo makes room
      // for one more. A refused push ends the loop too and isn't counted as sent.
      while (sent < target && sent - back < 256 &&
             tunnel.client.push_datagram(id, {kPeer, payload, 0}))
        ++sent;
      const bool progress = poll_tunnel_capsule_stream(tunnel, cx);
      while (tunnel.client.pop_received(id)) ++back;
      if (back >= target || tunnel.error) return runtime::ready;
      // Asks for another poll instead of looping here, which gives the driver and the proxy their
      // turn on the shared thread.
      if (progress) cx.waker().wake_by_ref();
      return runtime::pending;
    }));
  };
  relay(2000);
  const auto allocs = base::testing::allocations();
  std::uint64_t n = 0;
  for (auto _ : state) {
    relay(1000);
    n += 1000;
  }
  state.counters["allocs_per_datagram"] =
      static_cast<double>(base::testing::allocations() - allocs) / static_cast<double>(n);
  // Every datagram crosses the connection twice, so the rate counts both ways: 1,000 relayed
  // datagrams are 2 * 1,000 * 1,200 * 8 bits, or 0.0192 Gbit. Allocations and items are counted
  // per round trip instead.
  state.counters["Gbit/s"] = benchmark::Counter(static_cast<double>(2 * n * kPayload * 8) / 1e9,
                                                benchmark::Counter::kIsRate);
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  // relay returns early once the tunnel has an error, so the figures would then be meaningless and
  // the run is reported as failed.
  if (tunnel.error) state.SkipWithError(tunnel.error->message().c_str());
}
// Rates are taken over wall-clock time, because time spent waiting on the sockets would be missing
// from CPU time and make them look too high.
BENCHMARK(BM_RelayHttp2Loopback)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
