// quic-probe: a small QUIC client and server over our stack, for interop checks and benchmarks.
//
//   quic-probe server --listen ADDR:PORT --cert CERT.pem --key KEY.pem [--alpn A]
//                     [--connections N]   (serves N connections one after another, then exits)
//   quic-probe client --connect ADDR:PORT [--server-name N] [--ca CA.pem] [--alpn A]
//                     (--bytes N | --datagrams N [--size S] | --handshake-only)
//   either: [--ack-eliciting-threshold N]   (default 9; 0 asks nothing of the peer)
//
// Between two probes: for --bytes the client asks on one stream for N bytes, which the server
// sends back; for --datagrams the client sends N datagrams of S bytes and then asks the server
// on a stream how many arrived. The client prints one line of statistics: the payload moved,
// the elapsed time, Gbit/s, and the process's CPU time per GB. --handshake-only connects,
// prints the negotiated outcome and closes (for independent peers).
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quorel/endpoint.hpp"
#include "quorel/path.hpp"
#include "quorel/socket.hpp"
#include "quorel/streams.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace {

using namespace std::chrono_literals;
using quorel::Bytes;
using quorel::Connection;

struct Options {
  std::string mode;
  std::string listen, connect, cert, key, ca;
  std::string server_name = "localhost";
  std::string alpn = "h3";
  std::optional<std::uint64_t> bytes, datagrams;
  std::optional<std::uint64_t> connections;
  std::size_t size = 1200;
  bool handshake_only = false;
  // ACK frequency asked of the peer: 0 leaves the peer's default (an ACK every second packet).
  std::uint64_t ack_eliciting_threshold = 9;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "quic-probe: %s\n", why.c_str());
  std::fprintf(stderr,
               "usage: quic-probe server --listen ADDR:PORT --cert CERT --key KEY [--alpn A]\n"
               "                         [--connections N] [--ack-eliciting-threshold N]\n"
               "       quic-probe client --connect ADDR:PORT [--server-name N] [--ca CA] [--alpn A]\n"
               "                         (--bytes N | --datagrams N [--size S] | --handshake-only)\n");
  std::exit(2);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) usage("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::uint64_t parse_count(const std::string& s) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (errno || end == s.c_str() || *end) usage("not a count: " + s);
  return v;
}

// "1.2.3.4:443" or "[::1]:443".
quorel_udp::SocketAddr parse_addr(const std::string& s) {
  std::string host, port;
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') usage("bad address " + s);
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
  } else {
    auto colon = s.rfind(':');
    if (colon == std::string::npos) usage("bad address " + s);
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  std::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) usage("bad address " + s);
  quorel_udp::SocketAddr out;
  std::uint64_t p = parse_count(port);
  if (p > 65535) usage("bad port " + port);
  out.port = static_cast<std::uint16_t>(p);
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    quorel_udp::Ipv4Addr a;
    std::copy(b.begin(), b.end(), a.octets.begin());
    out.ip = a;
  } else {
    auto b = ip.to_v6().to_bytes();
    quorel_udp::Ipv6Addr a;
    std::copy(b.begin(), b.end(), a.octets.begin());
    out.ip = a;
  }
  return out;
}

Options parse(int argc, char** argv) {
  if (argc < 2) usage("missing mode");
  Options o;
  o.mode = argv[1];
  if (o.mode != "server" && o.mode != "client") usage("unknown mode " + o.mode);
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value for " + a);
      return argv[++i];
    };
    if (a == "--listen") o.listen = value();
    else if (a == "--connect") o.connect = value();
    else if (a == "--cert") o.cert = value();
    else if (a == "--key") o.key = value();
    else if (a == "--ca") o.ca = value();
    else if (a == "--server-name") o.server_name = value();
    else if (a == "--alpn") o.alpn = value();
    else if (a == "--bytes") o.bytes = parse_count(value());
    else if (a == "--datagrams") o.datagrams = parse_count(value());
    else if (a == "--size") o.size = static_cast<std::size_t>(parse_count(value()));
    else if (a == "--handshake-only") o.handshake_only = true;
    else if (a == "--connections") o.connections = parse_count(value());
    else if (a == "--ack-eliciting-threshold") o.ack_eliciting_threshold = parse_count(value());
    else usage("unknown option " + a);
  }
  if (o.mode == "server" && (o.listen.empty() || o.cert.empty() || o.key.empty()))
    usage("server needs --listen, --cert and --key");
  if (o.mode == "client" && o.connect.empty()) usage("client needs --connect");
  if (o.connections == 0u) usage("--connections needs at least 1");
  if (o.ack_eliciting_threshold >= (std::uint64_t{1} << 62)) usage("--ack-eliciting-threshold too large");
  if (o.mode == "client" && !o.handshake_only && !o.bytes && !o.datagrams)
    usage("client needs --bytes, --datagrams or --handshake-only");
  return o;
}

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

// Socket buffers as large as the plain-UDP ceiling's (bench/udp_ceiling), so that the two are
// compared like for like: a burst the receiver cannot take at once waits in the kernel instead
// of being dropped there.
void size_socket_buffers(int fd) {
  const int buf = 16 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
}

std::shared_ptr<quorel_proto::TransportConfig> transport(const Options& o) {
  auto t = std::make_shared<quorel_proto::TransportConfig>(quorel_proto::TransportConfig::make_default());
  if (o.ack_eliciting_threshold != 0) {
    // The sender asks its peer to acknowledge every (N + 1)th ack-eliciting packet.
    t->ack_frequency = quorel_proto::AckFrequencyConfig{
        quorel_proto::VarInt::from_u64_or_die(o.ack_eliciting_threshold),
        quorel_proto::VarInt::from_u32(2), std::nullopt};
  }
  return t;
}

// ---- server ---------------------------------------------------------------------------------

// Every datagram a client sends is --size bytes of kDatagramFill; what arrives otherwise was
// damaged on the way (a split or merged segment, a stale buffer) and is counted apart.
constexpr std::uint8_t kDatagramFill = 0x64;

struct ServerState {
  std::atomic<std::uint64_t> datagrams{0};
  std::atomic<std::uint64_t> damaged{0};
  std::size_t first_size = 0;
};

runtime::Task<std::vector<std::uint8_t>> read_request(quorel::RecvStream& recv) {
  std::vector<std::uint8_t> out;
  for (;;) {
    auto c = co_await recv.read_chunk(65536);
    if (!c || !*c) co_return out;
    auto s = (*c)->bytes.span();
    out.insert(out.end(), s.begin(), s.end());
    if (out.size() > 64) co_return out;
  }
}

runtime::Task<void> serve_stream(std::shared_ptr<ServerState> st, Connection conn,
                                 quorel::SendStream send, quorel::RecvStream recv) {
  auto req = co_await read_request(recv);
  if (req.size() == 1 && req[0] == 'D') {
    // Let datagrams still in flight arrive before answering.
    co_await runtime::sleep(200ms);
    // The answer: intact datagrams, then damaged ones, each 8 bytes big-endian.
    std::vector<std::uint8_t> out(16);
    const std::uint64_t counts[2] = {st->datagrams.load(), st->damaged.load()};
    for (int i = 0; i < 16; ++i)
      out[i] = static_cast<std::uint8_t>(counts[i / 8] >> (56 - 8 * (i % 8)));
    std::size_t off = 0;
    while (off < out.size()) {
      auto w = co_await send.write(std::span<const std::uint8_t>(out).subspan(off));
      if (!w) co_return;
      off += *w;
    }
    (void)send.finish();
    co_return;
  }
  if (req.size() != 8) co_return;
  std::uint64_t n = 0;
  for (auto b : req) n = n << 8 | b;
  static const std::vector<std::uint8_t> block(64 * 1024, 0x61);
  while (n > 0) {
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(n, block.size()));
    auto w = co_await send.write(std::span<const std::uint8_t>(block.data(), chunk));
    if (!w) co_return;
    n -= *w;
  }
  (void)send.finish();
  // The sender's view of the path, for reading a run afterwards.
  if (auto path = conn.path(quorel::PathId{0})) std::printf("sent %s\n", path->stats().debug().c_str());
  std::fflush(stdout);
}

runtime::Task<void> count_datagrams(std::shared_ptr<ServerState> st, Connection conn) {
  std::vector<Bytes> slots(64);
  // Compared with memcmp, which is vectorised: a byte loop here cost the receiver a tenth of
  // its time and showed in the stack's figures.
  static const std::vector<std::uint8_t> fill(65536, kDatagramFill);
  for (;;) {
    auto n = co_await conn.read_datagrams(slots);
    if (!n) co_return;
    for (std::size_t i = 0; i < *n; ++i) {
      auto d = slots[i].span();
      if (st->first_size == 0) st->first_size = d.size();
      bool intact = d.size() == st->first_size && d.size() <= fill.size() &&
                    std::memcmp(d.data(), fill.data(), d.size()) == 0;
      ++(intact ? st->datagrams : st->damaged);
    }
  }
}

runtime::Task<void> serve_connection(quorel::Connecting connecting) {
  // Datagrams are counted per connection: each client asks about its own.
  auto st = std::make_shared<ServerState>();
  auto conn = co_await connecting;
  if (!conn) {
    std::fprintf(stderr, "handshake failed: %s\n", conn.error().to_string().c_str());
    co_return;
  }
  std::printf("accepted connection\n");
  std::fflush(stdout);
  runtime::spawn(count_datagrams(st, *conn));
  for (;;) {
    auto streams = co_await conn->accept_bi();
    if (!streams) break;
    runtime::spawn(serve_stream(st, *conn, std::move(streams->first), std::move(streams->second)));
  }
  auto why = co_await conn->closed();
  std::printf("connection closed: %s\n", why.to_string().c_str());
  std::fflush(stdout);
}

runtime::Task<int> run_server(const Options& o, std::shared_ptr<quorel::Runtime> rt) {
  quorel_proto::crypto::TlsSettings tls;
  tls.alpn = {o.alpn};
  tls.identity = quorel_proto::crypto::TlsIdentity{quorel_proto::crypto::TlsIdentity::Kind::X509,
                                                   read_file(o.cert), read_file(o.key)};
  auto crypto = quorel_proto::crypto::QuicServerConfig::try_from(std::move(tls));
  if (!crypto) usage("TLS server configuration failed");
  auto sc = std::make_shared<quorel_proto::ServerConfig>(quorel_proto::ServerConfig::with_crypto(*crypto));
  sc->set_transport(transport(o));
  auto fd = quorel::bind_udp_socket(parse_addr(o.listen));
  if (!fd) usage("bind: " + fd.error().message());
  size_socket_buffers(*fd);
  auto sock = rt->wrap_udp_socket(*fd);
  if (!sock) usage("socket: " + sock.error().message());
  auto ep = quorel::Endpoint::create(
      std::make_shared<quorel_proto::EndpointConfig>(quorel_proto::EndpointConfig::with_random_reset_key()),
      sc, std::move(*sock), rt);
  if (!ep) usage("endpoint: " + ep.error().message());
  auto local = ep->local_addr();
  std::printf("listening on %s\n", local ? quorel_udp::to_string(*local).c_str() : "?");
  std::fflush(stdout);
  std::uint64_t served = 0;
  for (;;) {
    auto incoming = co_await ep->accept();
    if (!incoming) break;
    auto connecting = std::move(*incoming).accept();
    if (!connecting) continue;
    if (!o.connections) {
      runtime::spawn(serve_connection(std::move(*connecting)));
      continue;
    }
    // Ends by returning, not by a signal, so that the process exits as a program does (a
    // profiling build writes its profile then).
    co_await serve_connection(std::move(*connecting));
    if (++served == *o.connections) break;
  }
  co_return 0;
}

// ---- client ---------------------------------------------------------------------------------

void report(const char* what, std::uint64_t payload, double seconds, double cpu) {
  double gbit = seconds > 0 ? static_cast<double>(payload) * 8 / seconds / 1e9 : 0;
  double gb = static_cast<double>(payload) / 1e9;
  std::printf("%s bytes=%llu seconds=%.3f gbit_per_s=%.3f cpu_s=%.3f cpu_s_per_gb=%.3f\n", what,
              static_cast<unsigned long long>(payload), seconds, gbit, cpu, gb > 0 ? cpu / gb : 0);
  std::fflush(stdout);
}

runtime::Task<int> run_client(const Options& o, std::shared_ptr<quorel::Runtime> rt) {
  quorel_proto::crypto::TlsSettings tls;
  tls.alpn = {o.alpn};
  tls.peer_kind = quorel_proto::crypto::TlsIdentity::Kind::X509;
  if (!o.ca.empty()) tls.extra_ca_pem = read_file(o.ca);
  auto crypto = quorel_proto::crypto::QuicClientConfig::try_from(std::move(tls));
  if (!crypto) usage("TLS client configuration failed");
  auto cc = quorel_proto::ClientConfig::create(*crypto);
  auto t = transport(o);
  if (o.datagrams) {
    // As the agent configures its peers: the path never drops below an MTU that carries the
    // datagrams, so a loss burst taken for a black hole does not stop them (the search above
    // it goes on). 64 bytes cover the short header, the AEAD tag and the DATAGRAM frame header.
    const std::size_t floor = std::clamp<std::size_t>(o.size + 64, 1200, 1452);
    t->initial_mtu(static_cast<std::uint16_t>(floor));
    t->min_mtu(static_cast<std::uint16_t>(floor));
  }
  cc.set_transport(std::move(t));
  quorel_udp::SocketAddr remote = parse_addr(o.connect);
  quorel_udp::SocketAddr local;
  if (remote.ip.is_v4()) local.ip = quorel_udp::Ipv4Addr{};
  auto fd = quorel::bind_udp_socket(local);
  if (!fd) usage("bind: " + fd.error().message());
  size_socket_buffers(*fd);
  auto sock = rt->wrap_udp_socket(*fd);
  if (!sock) usage("socket: " + sock.error().message());
  auto ep = quorel::Endpoint::create(
      std::make_shared<quorel_proto::EndpointConfig>(quorel_proto::EndpointConfig::with_random_reset_key()),
      nullptr, std::move(*sock), rt);
  if (!ep) usage("endpoint: " + ep.error().message());
  auto connecting = ep->connect_with(std::move(cc), remote, o.server_name);
  if (!connecting) {
    std::fprintf(stderr, "connect: %s\n", connecting.error().to_string().c_str());
    co_return 1;
  }
  auto t0 = std::chrono::steady_clock::now();
  auto conn = co_await runtime::timeout(10s, std::move(*connecting));
  if (!conn || !*conn) {
    std::fprintf(stderr, "handshake failed: %s\n",
                 conn ? conn->error().to_string().c_str() : "timed out");
    co_return 1;
  }
  Connection c = std::move(**conn);
  auto hs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("handshake ok alpn=%s seconds=%.4f\n", o.alpn.c_str(), hs);
  std::fflush(stdout);
  int rc = 0;
  if (o.bytes) {
    auto streams = co_await c.open_bi();
    if (!streams) co_return 1;
    auto& [send, recv] = *streams;
    std::vector<std::uint8_t> req(8);
    for (int i = 0; i < 8; ++i) req[i] = static_cast<std::uint8_t>(*o.bytes >> (56 - 8 * i));
    double cpu0 = cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    auto w = co_await send.write(req);
    if (!w || *w != 8 || !send.finish()) co_return 1;
    std::uint64_t got = 0;
    for (;;) {
      auto chunk = co_await recv.read_chunk(1 << 20);
      if (!chunk) {
        std::fprintf(stderr, "read: %s\n", chunk.error().to_string().c_str());
        co_return 1;
      }
      if (!*chunk) break;
      got += (*chunk)->bytes.size();
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report("stream", got, secs, cpu_seconds() - cpu0);
    if (got != *o.bytes) rc = 1;
  } else if (o.datagrams) {
    // Datagrams above the first MTU wait until path MTU discovery has raised it, at the start
    // and again whenever a black hole brought it down meanwhile. Bounded: 10 s in all.
    int mtu_waits = 0;
    auto wait_for_mtu = [&c, &o, &mtu_waits]() -> runtime::Task<void> {
      for (; mtu_waits < 1000; ++mtu_waits) {
        auto max = c.max_datagram_size();
        if (!max || *max >= o.size) co_return;
        co_await runtime::sleep(10ms);
      }
    };
    co_await wait_for_mtu();
    std::vector<std::uint8_t> payload(o.size, kDatagramFill);
    // One shared payload queued many times: queueing shares it, nothing is copied.
    const std::vector<Bytes> batch(64, Bytes(payload));
    const std::uint64_t per_datagram = std::max<std::uint64_t>(o.size, 1);
    double cpu0 = cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    std::uint64_t queued = 0;
    while (queued < *o.datagrams) {
      // Only what fits is queued, so no datagram pushes out an older one; waiting for room for
      // many refills in large steps instead of one datagram per wake.
      std::uint64_t room = c.datagram_send_buffer_space();
      std::uint64_t n =
          std::min<std::uint64_t>({room / per_datagram, *o.datagrams - queued, batch.size()});
      if (n == 0) {
        auto space = co_await c.datagram_send_space(per_datagram * 256);
        if (!space) {
          std::fprintf(stderr, "send_datagrams: %s\n", space.error().to_string().c_str());
          co_return 1;
        }
        continue;
      }
      auto r = c.send_datagrams(std::span<const Bytes>(batch.data(), static_cast<std::size_t>(n)));
      if (!r && r.error().kind == quorel::SendDatagramError::Kind::TooLarge && mtu_waits < 1000) {
        co_await wait_for_mtu();
        continue;
      }
      if (!r) {
        const auto path = c.path(quorel::PathId{0});
        std::fprintf(stderr, "send_datagrams: %s (queued %llu, max_datagram_size %llu, black_holes %llu)\n",
                     r.error().to_string().c_str(), static_cast<unsigned long long>(queued),
                     static_cast<unsigned long long>(c.max_datagram_size().value_or(0)),
                     static_cast<unsigned long long>(path ? path->stats().black_holes_detected : 0));
        co_return 1;
      }
      queued += *r;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = cpu_seconds() - cpu0;
    auto streams = co_await c.open_bi();
    if (!streams) co_return 1;
    auto& [send, recv] = *streams;
    std::vector<std::uint8_t> q{'D'};
    (void)co_await send.write(q);
    (void)send.finish();
    std::vector<std::uint8_t> answer;
    for (;;) {
      auto timed = co_await runtime::timeout(10s, recv.read_chunk(64));
      if (!timed) {
        std::fprintf(stderr, "no answer to the datagram count\n");
        co_return 1;
      }
      auto& chunk = *timed;
      if (!chunk || !*chunk) break;
      auto s = (*chunk)->bytes.span();
      answer.insert(answer.end(), s.begin(), s.end());
    }
    if (answer.size() != 16) {
      std::fprintf(stderr, "the datagram count has %zu bytes, not 16\n", answer.size());
      co_return 1;
    }
    std::uint64_t received = 0, damaged = 0;
    for (int i = 0; i < 8; ++i) received = received << 8 | answer[i];
    for (int i = 8; i < 16; ++i) damaged = damaged << 8 | answer[i];
    report("datagrams", *o.datagrams * o.size, secs, cpu);
    const auto stats = c.stats();
    const auto path = c.path(quorel::PathId{0});
    if (path) {
      const auto ps = path->stats();
      std::printf("datagrams udp_tx datagrams=%llu ios=%llu rtt_us=%lld mtu=%u\n",
                  static_cast<unsigned long long>(ps.udp_tx.datagrams),
                  static_cast<unsigned long long>(ps.udp_tx.ios),
                  static_cast<long long>(ps.rtt.count() / 1000), static_cast<unsigned>(ps.current_mtu));
    }
    std::printf(
        "datagrams sent=%llu received=%llu damaged=%llu lost_packets=%llu black_holes=%llu\n",
        static_cast<unsigned long long>(*o.datagrams), static_cast<unsigned long long>(received),
        static_cast<unsigned long long>(damaged),
        static_cast<unsigned long long>(stats.lost_packets),
        static_cast<unsigned long long>(path ? path->stats().black_holes_detected : 0));
  }
  c.close(quorel::VarInt::from_u32(0), {});
  co_await runtime::timeout(2s, ep->wait_idle());
  co_return rc;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  // Every task runs on one worker, which drives the reactor itself, so a readiness event's task
  // runs on the thread that saw it: the probe measures the stack, not hand-offs between threads.
  runtime::Runtime rt = runtime::Runtime::multi_thread(1);
  auto binding = std::make_shared<quorel::DefaultRuntime>(rt.handle());
  auto run =
      o.mode == "server" ? rt.spawn(run_server(o, binding)) : rt.spawn(run_client(o, binding));
  return rt.block_on(std::move(run)).value_or(1);
}
