// Datagrams of 1,200 bytes relayed through the real test-super-peer program on 127.0.0.1 to a UDP
// sink, beside plain QUIC datagrams on loopback, in one run: HTTP/3 with HTTP datagrams, HTTP/3
// with DATAGRAM capsules, and HTTP/2 (TCP and TLS) with capsules. Each tunnel is set up as the
// node does it (CONNECT-UDP, the response check, the compression handshake) and then driven by
// its pump; the sink counts what the super peer's relay socket delivers. Payload Gbit/s at the
// sink, each against plain QUIC. A plain program:
//
//   build/default/bench/super_peer_relay_bench [DATAGRAMS]        (default 300000)
//
// Nothing holds the relay back from dropping: UDP into a full socket is shed, as it would be on a
// network, so `received` may trail `sent`.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench/loopback_datagrams.hpp"
#include "tools/test-super-peer/testing_client.hpp"

namespace {

namespace tsp = test_super_peer::testing;
using namespace bench_loopback;

// A UDP socket on loopback that counts what arrives.
class Sink {
 public:
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int buf = 16 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr = base::SocketAddr{base::Ipv4Addr{{127, 0, 0, 1}}, ntohs(a.sin_port), 0, 0};
    timeval tv{0, 50000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      std::vector<std::uint8_t> b(65536);
      while (!stop_) {
        if (::recv(fd_, b.data(), b.size(), 0) > 0 && counter) counter->seen();
      }
    });
  }
  ~Sink() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  base::SocketAddr addr;
  std::shared_ptr<Counter> counter;

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Pushes `n` datagrams to `to` into the tunnel and pumps it; with `quic`, keeps that connection's
// datagram queue below its limit.
runtime::Task<bool> drive(masque::TunnelStream& tunnel, base::SocketAddr to, std::uint64_t n,
                          const quorel::Connection* quic) {
  const base::Bytes payload = base::Bytes::copy_from(std::vector<std::uint8_t>(kPayload, 0x5a));
  std::uint64_t sent = 0;
  std::optional<decltype(quic->datagram_send_space(0))> space;
  co_return co_await runtime::poll_fn([&](runtime::Context& cx) -> runtime::Poll<bool> {
    for (int round = 0; round < 64; ++round) {
      bool room = true;
      if (quic && quic->datagram_send_buffer_space() < 256 * 1024) {
        if (!space) space.emplace(quic->datagram_send_space(512 * 1024));
        auto s = space->poll(cx);
        if (s.is_pending()) {
          room = false;
        } else {
          space.reset();
        }
      }
      while (room && sent < n && tunnel.client.push_datagram(tunnel.tunnel_id, {to, payload, 0})) {
        ++sent;
      }
      const bool progress = masque::poll_tunnel_capsule_stream(tunnel, cx);
      if (tunnel.error) return false;
      const auto* t = tunnel.client.tunnel(tunnel.tunnel_id);
      if (sent == n && t->send_queue.empty() && t->control_queue.empty() && !tunnel.pending_write) {
        return true;
      }
      if (!progress) return runtime::pending;
    }
    cx.waker().wake_by_ref();
    return runtime::pending;
  });
}

// One tunnel through the super peer over `transport`, `n` datagrams to the sink.
runtime::Task<Result> through_tool(const tsp::SuperPeerProcess& sp, Sink& sink, bool h3,
                                   bool http_datagrams, std::uint64_t n) {
  tsp::Node node;
  tsp::H3Client h3c;
  tsp::H2Client h2c;
  const std::string authority = "localhost:" + std::to_string(sp.addr.port);
  std::unique_ptr<masque::H3TunnelIo> io;
  std::unique_ptr<masque::h2::SendStream> send;
  std::unique_ptr<masque::h2::RecvStream> recv;
  std::uint64_t id = 0;
  if (h3) {
    if (!co_await h3c.connect(node, sp.ca_pem, sp.addr)) co_return Result{};
    auto r = co_await h3c.request(tsp::bound_request(authority));
    if (!r || !masque_proto::parse_connect_udp_response_headers(r->first)) co_return Result{};
    id = r->second.id();
    io = masque::h3_tunnel_io(std::move(r->second), h3c.h3->datagram_reader(),
                              h3c.h3->datagram_sender());
  } else {
    if (!co_await h2c.connect(node, sp.ca_pem, sp.addr)) co_return Result{};
    auto r = co_await h2c.request(tsp::bound_request(authority), send);
    if (!r || !masque_proto::parse_connect_udp_response_headers(r->first)) co_return Result{};
    id = static_cast<std::uint64_t>(send->id());
    recv = std::move(r->second);
  }
  auto started = masque_proto::client::start_compressed_tunnel(http_datagrams, id, 5s,
                                                               runtime::Handle::current().now());
  masque::HandshakeDriverState hs(std::move(started->first), std::move(started->second));
  auto established = co_await runtime::poll_fn([&](runtime::Context& cx) {
    return h3 ? masque::drive_tunnel_handshake_h3(hs, *io, cx)
              : masque::drive_tunnel_handshake_h2(hs, *send, *recv, cx);
  });
  if (!established) co_return Result{};
  const std::size_t credit = established->leftover.size();
  auto tunnel = h3 ? masque::TunnelStream::h3(std::move(*established), id, std::move(io))
                   : masque::TunnelStream::h2(std::move(*established), id, std::move(send),
                                              std::move(recv), credit);
  if (h3) co_await await_datagram_room(*h3c.conn);
  auto counter = std::make_shared<Counter>();
  sink.counter = counter;
  AllocWindow window{0};
  const auto start = Clock::now();
  if (!co_await drive(tunnel, sink.addr, n, h3 && http_datagrams ? &*h3c.conn : nullptr)) {
    co_return Result{};
  }
  co_await settle(*counter, n);
  sink.counter.reset();
  co_return finish(*counter, start, window);
}

void print(const char* name, const Result& r, std::uint64_t n, const Result& anchor) {
  std::printf("%-32s sent=%llu received=%llu gbit_per_s=%.3f ratio_to_quic=%.3f\n", name,
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(r.received),
              r.gbit, anchor.gbit > 0 ? r.gbit / anchor.gbit : 0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300000;
  Result quic, h3d, h3c, h2c;
  {
    h3_quorel::testing::LoopbackQuic p(2);
    quic = p.rt.block_on(plain(p, n));
  }
  tsp::SuperPeerProcess sp({});
  if (!sp.running()) {
    std::fprintf(stderr, "test-super-peer did not start\n");
    return 1;
  }
  Sink sink;
  auto rt = runtime::Runtime::current_thread();
  h3d = rt.block_on(through_tool(sp, sink, true, true, n));
  h3c = rt.block_on(through_tool(sp, sink, true, false, n));
  h2c = rt.block_on(through_tool(sp, sink, false, false, n));
  if (!quic.ok || !h3d.ok || !h3c.ok || !h2c.ok) {
    std::fprintf(stderr, "a run failed (quic %d, h3 datagrams %d, h3 capsules %d, h2 %d)\n",
                 quic.ok, h3d.ok, h3c.ok, h2c.ok);
    return 1;
  }
  print("quic datagrams", quic, n, quic);
  print("test-super-peer h3 datagrams", h3d, n, quic);
  print("test-super-peer h3 capsules", h3c, n, quic);
  print("test-super-peer h2 capsules", h2c, n, quic);
  return 0;
}
