// Datagrams of 1,200 bytes relayed through the real test-super-peer program on 127.0.0.1 to a UDP
// sink over the node's own super-peer connections: an HTTP/3 connect attempt (QUIC, HTTP/3,
// /signal, CONNECT-UDP, compression handshake) and the HTTP/2 connect and exchange (TCP, TLS,
// HTTP/2, the same requests), each then fed through the transport and the tunnel's face as the
// node's QUIC endpoint and the super-peer client feed it, and driven by its tunnel pump. Beside
// them plain QUIC datagrams on loopback as the anchor, in one run. Prints datagrams/s and Mbit/s
// at the sink and allocations per datagram sent (the middle half of the run). A plain program:
//
//   build/default/bench/super_peer_connection_bench [DATAGRAMS]      (default 200000)
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench/loopback_datagrams.hpp"
#include "tavrine-p2p/endpoint/transport/transport.hpp"
#include "tavrine-p2p/super_peer/client/connection/h2/connect.hpp"
#include "tavrine-p2p/super_peer/client/connection/h2/exchange.hpp"
#include "tavrine-p2p/super_peer/client/connection/h3.hpp"
#include "tavrine-p2p/super_peer/client/connection/mod.hpp"
#include "tools/test-super-peer/testing_client.hpp"

namespace {

namespace tsp = test_super_peer::testing;
namespace spc = tavrine_p2p::super_peer::client::connection;
using namespace bench_loopback;
using tavrine_p2p::endpoint::transport::TunnelFace;
using tavrine_p2p_proto::node::SuperPeerUrl;

// Both tunnel runs share one Sink: its port is the destination the super peer relays to, and a
// thread of its own receives, so counting does not take turns with the sending runtime.
class Sink {
 public:
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // 16 << 20 asks for 16,777,216 bytes, so that bursts wait in the kernel rather than being shed
    // at the sink. Linux grants SO_RCVBUFFORCE only with CAP_NET_ADMIN; without it the default
    // size stays and received can trail sent by more.
    const int buf = 16 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
    // The port is left at 0, so bind lets the kernel pick a free one; getsockname then reads it
    // back for addr.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr = base::SocketAddr{base::Ipv4Addr{{127, 0, 0, 1}}, ntohs(a.sin_port), 0, 0};
    // The 50 ms receive timeout lets the thread look at stop_ again when no traffic arrives.
    // Without it recv could block for good and the join in the destructor would hang.
    timeval tv{0, 50000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      std::vector<std::uint8_t> b(65536);
      while (!stop_) {
        // Only a positive length counts: a timeout returns -1 and an empty datagram 0.
        if (::recv(fd_, b.data(), b.size(), 0) > 0 && counter) counter->seen();
      }
    });
  }
  ~Sink() {
    // The order matters: the flag ends the loop, the join waits up to one receive timeout, and
    // only then is the descriptor closed. Closing it earlier would leave the thread receiving on a
    // number the process may have reused.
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

// A default Run{} stands for a failed run; main tells it apart by r.ok.
struct Run {
  Result r;
};

// Sends `n` datagrams to the sink's tunnel-mapped address through the transport, as the node's
// QUIC endpoint does, moves each transmit of the tunnel's face into the tunnel as the super-peer
// client's pump does, and pumps the tunnel, driving the connection beneath with `drive`.
template <typename Drive>
runtime::Task<bool> pump(masque::TunnelStream& tunnel, TunnelFace& face,
                         quorel::RuntimeUdpSender& sender, base::SocketAddr to, std::uint64_t n,
                         const quorel::Connection* quic, AllocWindow& window, Drive drive) {
  const std::vector<std::uint8_t> payload(kPayload, 0x5a);
  std::uint64_t sent = 0;
  // decltype does not evaluate the call, so this also holds for the HTTP/2 run, where quic is
  // null. The future lives outside the lambda so that a wait begun in one poll carries on in the
  // next.
  std::optional<decltype(quic->datagram_send_space(0))> space;
  std::optional<masque_proto::client::TunnelDatagram> held;
  co_return co_await runtime::poll_fn([&](runtime::Context& cx) -> runtime::Poll<bool> {
    for (int round = 0; round < 64; ++round) {
      bool room = true;
      // Feeding pauses below 256 KiB of free datagram buffer and asks for 512 KiB, which avoids
      // stopping and starting around one threshold. With 200 KiB free the wait starts and a
      // pending result skips the feed; if a later round finds 300 KiB, this test is false and
      // feeding resumes though the wait has not finished.
      if (quic && quic->datagram_send_buffer_space() < 256 * 1024) {
        if (!space) space.emplace(quic->datagram_send_space(512 * 1024));
        if (space->poll(cx).is_pending()) {
          room = false;
        } else {
          space.reset();
        }
      }
      while (room) {
        // The slot is emptied only once the tunnel accepts the datagram. A refusal ends the feed
        // for this round, and the next one retries the slot before taking another transmit from
        // the face, which keeps the order.
        if (held) {
          if (!tunnel.client.push_datagram(tunnel.tunnel_id, std::move(*held))) break;
          held.reset();
          continue;
        }
        // The face is drained before a new datagram is made, so what the sender has just queued
        // moves into the tunnel first. Pending here means the face has nothing to hand over; a
        // ready but empty result ends the run as failed.
        auto t = face.poll_next_transmit(cx);
        if (t.is_ready()) {
          if (!t.value() || !*t.value()) return false;
          held = spc::tunnel_datagram(**t.value());
          continue;
        }
        if (sent == n) break;
        window.at(sent);
        quorel::Transmit tx{to, std::nullopt, std::nullopt, payload, std::nullopt};
        // A pending send leaves sent unchanged, so the same datagram is tried again after the
        // tunnel and connection have been pumped.
        if (sender.poll_send(tx, cx).is_pending()) break;
        ++sent;
      }
      // The tunnel is polled first and the connection driven after it, so that what the tunnel has
      // just written can leave in the same round. A false result from drive means the connection
      // ended before the work was done.
      const bool progress = masque::poll_tunnel_capsule_stream(tunnel, cx);
      if (!drive(cx)) return false;
      if (tunnel.error) return false;
      const auto* t = tunnel.client.tunnel(tunnel.tunnel_id);
      // Having sent n is not enough to finish: a datagram may still sit in the slot, in either
      // tunnel queue or in a partly made write, and stopping then would strand it.
      if (sent == n && !held && t->send_queue.empty() && t->control_queue.empty() &&
          !tunnel.pending_write) {
        return true;
      }
      // Without progress the task sleeps and relies on the wakers registered by the polls above.
      if (!progress) return runtime::pending;
    }
    // After 64 rounds with progress the task yields so that others on this runtime get a turn. It
    // must wake itself, since no pending poll is certain to do so.
    cx.waker().wake_by_ref();
    return runtime::pending;
  });
}

// Holds what has to outlive a run's connection, so each run keeps one as a coroutine local. The
// binding takes the current runtime handle, which is why a Side is made inside the coroutine and
// not in main. The HTTP/2 run leaves endpoint empty.
struct Side {
  tsp::Node node;
  std::shared_ptr<quorel::Runtime> binding =
      std::make_shared<quorel::DefaultRuntime>(runtime::Handle::current());
  std::optional<quorel::Endpoint> endpoint;
  std::unique_ptr<tavrine_p2p::endpoint::transport::TransportSocket> faces;
};

runtime::Task<Run> over_h3(const tsp::SuperPeerProcess& sp, Sink& sink, std::uint64_t n) {
  Side side;
  quorel_proto::crypto::TlsSettings tls;
  tls.alpn = {"h3"};
  tls.identity = side.node.identity();
  tls.peer_kind = quorel_proto::crypto::TlsIdentity::Kind::X509;
  tls.extra_ca_pem = sp.ca_pem;
  auto crypto = quorel_proto::crypto::QuicClientConfig::try_from(std::move(tls));
  auto config = quorel_proto::ClientConfig::create(*crypto);
  config.set_transport(std::make_shared<quorel_proto::TransportConfig>(
      quorel_proto::TransportConfig::make_default()));
  // This socket carries the QUIC connection to the super peer. The loopback one below belongs to
  // the transport, whose sender hands datagrams for the mapped address to the tunnel's face.
  auto fd = quorel::bind_udp_socket(base::SocketAddr{base::Ipv4Addr{}, 0});
  side.endpoint.emplace(*quorel::Endpoint::create(
      std::make_shared<quorel_proto::EndpointConfig>(
          quorel_proto::EndpointConfig::with_random_reset_key()),
      nullptr, std::move(*side.binding->wrap_udp_socket(*fd)), side.binding));
  auto ffd = quorel::bind_udp_socket(base::SocketAddr{base::Ipv4Addr{{127, 0, 0, 1}}, 0});
  side.faces = tavrine_p2p::endpoint::transport::TransportState::create(
      std::move(*side.binding->wrap_udp_socket(*ffd)), std::nullopt, side.binding);
  auto connecting = side.endpoint->connect_with(config, sp.addr, "localhost");
  if (!connecting) co_return Run{};
  const SuperPeerUrl url = *SuperPeerUrl::parse("https://localhost:" + std::to_string(sp.addr.port));
  auto attempt = spc::h3::H3ConnectAttempt::create(url.authority(), sp.addr, url,
                                                   side.faces->state(), std::move(*connecting),
                                                   {}, false);
  std::optional<spc::h3::H3HandshakeOutcome> outcome;
  // Becomes ready only after outcome is filled, so the dereference below always finds a value.
  co_await runtime::poll_fn([&](runtime::Context& cx) -> runtime::Poll<void> {
    for (;;) {
      auto p = spc::h3::poll_h3_handshake_outcome(attempt, cx);
      // An established QUIC connection is only the halfway point. The handshake is started and
      // polled again at once; returning pending here would leave it without a registered waker.
      if (std::holds_alternative<spc::h3::H3AttemptPoll::QuicEstablished>(p.v)) {
        spc::h3::start_h3_handshake(attempt);
        continue;
      }
      if (auto* f = std::get_if<spc::h3::H3AttemptPoll::Finished>(&p.v)) {
        outcome.emplace(std::move(f->outcome));
        return runtime::ready;
      }
      return runtime::pending;
    }
  });
  auto* t = std::get_if<spc::h3::H3HandshakeOutcome::Tunnel>(&outcome->v);
  if (!t) co_return Run{};
  auto& mt = *t->parts.masque_tunnel;
  // Waiting for datagram room before the clock starts keeps connection setup out of the measured
  // time.
  co_await await_datagram_room(mt.connection);
  auto sender = side.faces->create_sender();
  // Maps the sink's real address, under the super peer's URL, to the address the transmits carry;
  // the same URL was given to the attempt.
  auto to = side.faces->state()->faces_for_super_peer(std::string(url.as_str()), sink.addr);
  if (!to || !t->parts.tunnel_face) co_return Run{};
  auto counter = std::make_shared<Counter>();
  sink.counter = counter;
  AllocWindow window{n};
  const auto start = Clock::now();
  // Passing the connection turns on the datagram buffer check in pump. A pending poll_drive means
  // the connection is still alive.
  const bool ok = co_await pump(mt.tunnel, *t->parts.tunnel_face, *sender, *to, n, &mt.connection,
                                window,
                                [&](runtime::Context& cx) { return mt.poll_drive(cx).is_pending(); });
  if (!ok) co_return Run{};
  // An emptied tunnel does not mean the sink has received everything, so the run settles before
  // the result is taken.
  co_await settle(*counter, n);
  sink.counter.reset();
  co_return Run{finish(*counter, start, window)};
}

runtime::Task<Run> over_h2(const tsp::SuperPeerProcess& sp, Sink& sink, std::uint64_t n) {
  Side side;
  auto ffd = quorel::bind_udp_socket(base::SocketAddr{base::Ipv4Addr{{127, 0, 0, 1}}, 0});
  side.faces = tavrine_p2p::endpoint::transport::TransportState::create(
      std::move(*side.binding->wrap_udp_socket(*ffd)), std::nullopt, side.binding);
  auto tls = tavrine_p2p::tls::super_peer::SuperPeerTlsConfig::build(side.node.identity(), "h2",
                                                                     false, sp.ca_pem);
  if (!tls) co_return Run{};
  const SuperPeerUrl url = *SuperPeerUrl::parse("https://localhost:" + std::to_string(sp.addr.port));
  spc::h2::connect::H2ConnectContext ctx{url.host_port(), "localhost", *tls, std::nullopt};
  auto [who, conn] = co_await spc::h2::connect::h2_connect({sp.addr, 0, 1}, ctx.connect_to(sp.addr));
  if (!conn) co_return Run{};
  // The exchange takes over the connection; on success the outcome holds the tunnel, its face and
  // the connection that pump drives.
  auto outcome = co_await spc::h2::exchange::h2_exchange(std::move(*conn), url.authority(), url,
                                                         side.faces->state(), false);
  auto* t = std::get_if<spc::h2::exchange::H2HandshakeOutcome::Tunnel>(&outcome.v);
  if (!t) co_return Run{};
  auto sender = side.faces->create_sender();
  auto to = side.faces->state()->faces_for_super_peer(std::string(url.as_str()), sink.addr);
  if (!to) co_return Run{};
  auto counter = std::make_shared<Counter>();
  sink.counter = counter;
  AllocWindow window{n};
  const auto start = Clock::now();
  // With a null connection the buffer check is skipped, and the tunnel refusing a datagram is what
  // holds the feed back.
  const bool ok = co_await pump(t->h2_masque->tunnel, t->h2_face, *sender, *to, n, nullptr, window,
                                [&](runtime::Context& cx) { return t->h2_conn.poll_drive(cx).is_pending(); });
  if (!ok) co_return Run{};
  co_await settle(*counter, n);
  sink.counter.reset();
  co_return Run{finish(*counter, start, window)};
}

void print(const char* name, const Run& run, std::uint64_t n, double anchor_gbit) {
  // Turns payload Gbit/s back into datagrams: 2.4 Gbit/s at 1,200 bytes is 2.4e9 / 9,600 = 250,000
  // per second.
  const double per_s = run.r.gbit * 1e9 / (8.0 * static_cast<double>(kPayload));
  std::printf(
      "%-22s sent=%llu received=%llu datagrams_per_s=%.0f mbit_per_s=%.1f "
      "allocs_per_datagram=%.3f ratio_to_quic=%.3f\n",
      name, static_cast<unsigned long long>(n), static_cast<unsigned long long>(run.r.received),
      per_s, run.r.gbit * 1000, run.r.allocs_per_datagram,
      anchor_gbit > 0 ? run.r.gbit / anchor_gbit : 0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  Result quic;
  {
    // The block tears down the loopback pair and its runtime before the super peer starts, so the
    // anchor does not compete with the relayed runs.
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
  const Run h3 = rt.block_on(over_h3(sp, sink, n));
  const Run h2 = rt.block_on(over_h2(sp, sink, n));
  // One failed run suppresses the whole report, as the ratios need the anchor from the same run.
  if (!quic.ok || !h3.r.ok || !h2.r.ok) {
    std::fprintf(stderr, "a run failed (quic %d, h3 %d, h2 %d)\n", quic.ok, h3.r.ok, h2.r.ok);
    return 1;
  }
  std::printf("%-22s received=%llu mbit_per_s=%.1f allocs_per_datagram=%.3f\n", "quic datagrams",
              static_cast<unsigned long long>(quic.received), quic.gbit * 1000,
              quic.allocs_per_datagram);
  print("super peer h3", h3, n, quic.gbit);
  print("super peer h2", h2, n, quic.gbit);
  return 0;
}
