// Test support: the real test-super-peer program on loopback (or in a namespace), a CA and a
// server certificate made for the run, and a node's side of a super-peer connection built from our
// own client pieces: QUIC + HTTP/3 or TCP + TLS + HTTP/2, the /signal stream and bound
// CONNECT-UDP tunnels with their compression handshake and pump.
//
// Everything of one client runs on the current-thread runtime its test owns, inside `block_on`.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "h3-quorel/connection.hpp"
#include "h3/client.hpp"
#include "masque-proto/client/handshake.hpp"
#include "masque-proto/request.hpp"
#include "masque-proto/response.hpp"
#include "masque/client/h3/stream.hpp"
#include "masque/client/handshake.hpp"
#include "masque/client/tunnel_stream.hpp"
#include "masque/h2/connection.hpp"
#include "masque/h2/tcp.hpp"
#include "quorel/endpoint.hpp"
#include "quorel/socket.hpp"
#include "quorel/testing.hpp"
#include "quorel/testing_netns.hpp"
#include "quorel/testing_process.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "tavrine-p2p-proto/super_peer/client/client.hpp"
#include "tavrine-p2p/tls/node.hpp"
#include "tavrine-p2p/tls/super_peer.hpp"
#include "tools/test-super-peer/options.hpp"
#include "tools/test-super-peer/tls_stream.hpp"

namespace test_super_peer::testing {

using namespace std::chrono_literals;
namespace mp = masque_proto;
namespace sp = tavrine_p2p_proto::super_peer::client;
using tavrine_p2p_proto::identity::PubKey;

// A file that cannot be opened reads as an empty string. counter() leans on this to answer -1
// while there is no counters file.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A CA and a server certificate it signed for `san`, in `dir` (ca.pem, cert.pem, key.pem).
inline bool make_test_pki(const std::filesystem::path& dir, const std::string& san) {
  using quorel::testing::run_bounded;
  const std::string o = "/usr/bin/openssl";
  // Each step gets its own log in `dir` and a limit of 60 seconds. A result other than zero stops
  // the && chain below, so later steps do not run on missing input.
  auto ok = [&](std::vector<std::string> argv, const char* log) {
    return run_bounded(argv, dir / log, 60s).first == 0;
  };
  // The extensions go in through a file because signing a request with `openssl x509 -req` does
  // not copy them from the request by default. The temporary stream closes at the end of this
  // statement, so the text is on disk before openssl reads it.
  std::ofstream(dir / "leaf.ext") << "subjectAltName=" << san << "\n"
                                  << "basicConstraints=CA:FALSE\n";
  // The order matters: the last step signs the request made by the second with the CA key made by
  // the first. `-nodes` leaves both keys unencrypted, so openssl does not stop to ask for a
  // passphrase.
  return ok({o,
             "req",
             "-x509",
             "-newkey",
             "ec",
             "-pkeyopt",
             "ec_paramgen_curve:prime256v1",
             "-nodes",
             "-keyout",
             (dir / "ca.key").string(),
             "-out",
             (dir / "ca.pem").string(),
             "-days",
             "1",
             "-subj",
             "/CN=tavrine test CA",
             "-addext",
             "basicConstraints=critical,CA:TRUE",
             "-addext",
             "keyUsage=critical,keyCertSign"},
            "ca.log") &&
         ok({o, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", (dir / "key.pem").string(), "-out", (dir / "leaf.csr").string(), "-subj",
             "/CN=super peer"},
            "csr.log") &&
         ok({o, "x509", "-req", "-in", (dir / "leaf.csr").string(), "-CA",
             (dir / "ca.pem").string(), "-CAkey", (dir / "ca.key").string(), "-CAcreateserial",
             "-out", (dir / "cert.pem").string(), "-days", "1", "-extfile",
             (dir / "leaf.ext").string()},
            "sign.log");
}

// A node identity: its raw key pair and the public key that names it.
struct Node {
  // Made anew for each Node that is default-constructed, so two such nodes have different
  // identities, while a copy of a Node keeps the same one.
  quorel::testing::KeyPair pair = quorel::testing::make_ed25519();
  // Parses the public PEM on each call and extracts the 32 raw bytes of the Ed25519 key. The BIO
  // reads straight from `pair.public_pem` without copying it, so that string must stay unchanged
  // until BIO_free. `n` goes in as the room in `raw` and comes back as the length written.
  PubKey key() const {
    BIO* b = BIO_new_mem_buf(pair.public_pem.data(), static_cast<int>(pair.public_pem.size()));
    EVP_PKEY* k = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
    std::array<std::uint8_t, 32> raw{};
    std::size_t n = raw.size();
    EVP_PKEY_get_raw_public_key(k, raw.data(), &n);
    EVP_PKEY_free(k);
    BIO_free(b);
    return PubKey(raw);
  }
  // The node shows a bare public key in TLS instead of a certificate. It comes from the same pair
  // as key(), so the key seen in the handshake is the one that names the node in capsules.
  quorel_proto::crypto::TlsIdentity identity() const {
    return {quorel_proto::crypto::TlsIdentity::Kind::RawPublicKey, pair.public_pem,
            pair.private_pem};
  }
};

// The super peer as a child process with its own folder under /tmp.
struct SuperPeerProcess {
  std::filesystem::path dir;
  std::optional<quorel::testing::Child> child;
  // Filled from the program's own output. Port 0 means that no listening address is known; stop()
  // leaves the old value here, because start_again() takes the port from it.
  base::SocketAddr addr;
  std::string ca_pem;

  // `ip` is the address to listen on ("127.0.0.1", "::" for both families on one socket);
  // `netns`, when given, runs it in that namespace through /usr/bin/ip.
  explicit SuperPeerProcess(std::vector<std::string> switches, const std::string& ip = "127.0.0.1",
                            const std::string& netns = {})
      : switches_(std::move(switches)), ip_(ip), netns_(netns) {
    // The process id separates test programs running side by side and the counter separates
    // instances within one, for example tsp-4711-0 and then tsp-4711-1.
    static int n = 0;
    dir = std::filesystem::temp_directory_path() /
          ("tsp-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    // Process ids get reused, so a folder of an earlier run may still carry this name; its old
    // counters and logs must not be read as new ones.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const bool v6 = ip.find(':') != std::string::npos;
    // A wildcard listener is named "localhost" by its clients.
    if (!make_test_pki(dir, "DNS:localhost,IP:" + (v6 && ip == "::" ? std::string("::1") : ip))) {
      // Leaves `child` empty and the port 0, so running() reports the failure; a test has to ask,
      // because the constructor does not throw for it.
      return;
    }
    ca_pem = read_text(dir / "ca.pem");
    // Port 0 lets the system pick a free port, and start() learns the real one from the output.
    start(0);
  }
  ~SuperPeerProcess() {
    // The process has to end before its folder goes, since its log and counters file are in there.
    child.reset();
    std::filesystem::remove_all(dir);
  }
  // Both parts are needed: after a start that timed out `child` is set but the port is 0, and
  // after stop() the port is still set but `child` is empty.
  bool running() const { return addr.port != 0 && child.has_value(); }

  // Stops it with SIGTERM (as an operator would) and starts it again on the same port, with the
  // same certificate; false when it did not come back.
  void stop() { child.reset(); }
  // Call it after a successful start, so that there is a port to return to. The port is saved
  // before `addr` is cleared, and the clearing makes running() false if the new process does not
  // report its address.
  bool start_again() {
    const std::uint16_t port = addr.port;
    addr = {};
    start(port);
    return running();
  }

  // A counter from the counters file (-1 when absent).
  long long counter(const std::string& name) const {
    const std::string text = read_text(dir / "counters.json");
    // The quotes and the colon are part of the search, so a name does not match the tail of a
    // longer one. For the name "abc" and the text {"abc":42}, the match starts at 1, the number at
    // 1 + 3 + 3 = 7, and stoll stops at the brace.
    const auto at = text.find("\"" + name + "\":");
    if (at == std::string::npos) return -1;
    return std::stoll(text.substr(at + name.size() + 3));
  }

 private:
  void start(std::uint16_t port) {
    const bool v6 = ip_.find(':') != std::string::npos;
    std::vector<std::string> argv;
    if (!netns_.empty()) argv = {quorel::testing::kIp, "netns", "exec", netns_};
    argv.push_back(TAVRINE_BINARY_DIR "/tools/test-super-peer/test-super-peer");
    const std::string listen = (v6 ? "[" + ip_ + "]" : ip_) + ":" + std::to_string(port);
    const std::vector<std::string> base_args = {"--listen",   listen,
                                                "--cert",     (dir / "cert.pem").string(),
                                                "--key",      (dir / "key.pem").string(),
                                                "--counters", (dir / "counters.json").string()};
    argv.insert(argv.end(), base_args.begin(), base_args.end());
    argv.insert(argv.end(), switches_.begin(), switches_.end());
    // The first run writes to "log", the next ones to "log.1", "log.2" and so on, so a restart
    // does not mix its output with that of the run before.
    const auto log = dir / (starts_ == 0 ? std::string("log") : "log." + std::to_string(starts_));
    ++starts_;
    child.emplace(quorel::testing::Child::start(argv, log, SIGTERM));
    // On a timeout `addr` keeps port 0 while `child` stays set, so the destructor or stop() still
    // ends the process.
    if (!child->wait_for_output("listening on ", 20s)) return;
    const std::string out = child->output();
    const auto at = out.find("listening on ") + 13;
    const std::string text = out.substr(at, out.find(' ', at) - at);
    if (auto a = parse_socket_addr(text)) addr = *a;
  }

  // Kept so that start_again() runs the program with the same switches as the first time.
  std::vector<std::string> switches_;
  std::string ip_, netns_;
  int starts_ = 0;
};

// The signal stream's bytes turned into capsules as they arrive.
struct SignalReader {
  // Between calls this holds just the bytes that have not been decoded, usually the first part of
  // a capsule still on its way.
  std::vector<std::uint8_t> buf;
  std::deque<sp::SuperPeerCapsule> capsules;
  std::optional<std::string> error;
  // Chunks need not match capsule borders: one call may add several capsules, or none when it
  // brings only part of one.
  void feed(std::span<const std::uint8_t> bytes) {
    buf.insert(buf.end(), bytes.begin(), bytes.end());
    // The decoder moves `rest` forward past each capsule it returns. `rest` points into `buf`, so
    // `buf` must not change until the loop is over.
    std::span<const std::uint8_t> rest(buf);
    for (;;) {
      auto c = sp::decode_signal_capsule(rest);
      if (!c) {
        // Incomplete is the normal end of a chunk and not an error. For other kinds the message is
        // kept and the bytes from that point on stay in `buf`.
        if (c.error().kind != sp::SignalCapsuleError::Kind::Incomplete) error = c.error().message();
        break;
      }
      capsules.push_back(std::move(*c));
    }
    // Drops what was decoded. With 100 bytes in `buf` and 30 left in `rest`, the first 70 go and
    // the 30 wait for the next chunk.
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(buf.size() - rest.size()));
  }
};

inline base::Bytes offer_capsule(const PubKey& from, const PubKey& to, std::uint64_t session) {
  sp::SignalingCapsulePayload p;
  p.session_id = session;
  p.src_pk = from;
  p.dst_pk = to;
  p.candidates.push_back({base::SocketAddr{base::Ipv4Addr{{192, 0, 2, 9}}, 4433, 0, 0}});
  std::vector<std::uint8_t> out;
  (void)sp::write_offer_capsule(p, out, sp::kOfferCapsuleType);
  return base::Bytes::adopt(std::move(out));
}

// This is an extended CONNECT: with a protocol set, the request carries a scheme and a path too,
// which a plain CONNECT leaves out. "?1" is how structured header fields spell true.
inline mp::RequestHead signal_request(const std::string& authority) {
  mp::RequestHead h;
  h.method = "CONNECT";
  h.scheme = "https";
  h.authority = authority;
  h.path = "/signal";
  h.protocol = "connect-udp";
  h.headers.append("capsule-protocol", "?1");
  h.headers.append("user-agent", "tavrine-p2p/1.0.0-rc.5");
  return h;
}

inline mp::RequestHead bound_request(const std::string& authority) {
  auto h = *mp::build_connect_udp_request(authority);
  h.protocol = "connect-udp";
  return h;
}

// ---- HTTP/3 ---------------------------------------------------------------------------------

struct H3Client {
  std::shared_ptr<quorel::Runtime> binding;
  // Kept across connects, so a second connect() leaves from the same local socket. Its address
  // family is that of the first target.
  std::optional<quorel::Endpoint> endpoint;
  std::optional<quorel::Connection> conn;
  // connect() fills this when it is empty. A config already in place is used as it is, and the
  // `node` and `ca_pem` passed to connect() then have no effect.
  std::shared_ptr<quorel_proto::ClientConfig> config;
  // Shared with the task that drives it, which ends once the connection closed.
  std::shared_ptr<h3::client::Connection> h3;
  std::optional<h3::client::SendRequest> sender;
  std::string error;

  // Connects and builds HTTP/3; `error` says why not.
  runtime::Task<bool> connect(const Node& node, const std::string& ca_pem,
                              const base::SocketAddr& to, std::chrono::milliseconds limit = 10s) {
    binding = std::make_shared<quorel::DefaultRuntime>(runtime::Handle::current());
    if (!config) {
      quorel_proto::crypto::TlsSettings tls;
      tls.alpn = {"h3"};
      tls.identity = node.identity();
      // The two sides prove themselves differently: the node with its raw key, the super peer with
      // an X.509 certificate, checked with the help of the run's own CA.
      tls.peer_kind = quorel_proto::crypto::TlsIdentity::Kind::X509;
      tls.extra_ca_pem = ca_pem;
      auto crypto = quorel_proto::crypto::QuicClientConfig::try_from(std::move(tls));
      config =
          std::make_shared<quorel_proto::ClientConfig>(quorel_proto::ClientConfig::create(*crypto));
      // A node never lets its super-peer connection fall below the size that carries the
      // packets it relays (its MTU plus the tunnel overheads). With the QUIC floor of 1,200
      // instead, a black hole suspected under random loss would leave no relayed packet room in
      // a datagram until the cooldown ends, and the connections inside the tunnel idle out.
      constexpr std::uint16_t kFloor = 1280 + tavrine_p2p::tls::node::kSuperPeerMtuOverhead;
      auto transport = quorel_proto::TransportConfig::make_default();
      transport.initial_mtu(kFloor).min_mtu(kFloor);
      config->set_transport(std::make_shared<quorel_proto::TransportConfig>(std::move(transport)));
    }
    if (!endpoint) {
      // The wildcard address of the target's family, with port 0 so that the system picks the
      // local port.
      base::SocketAddr local{to.ip.is_v4() ? base::IpAddr(base::Ipv4Addr{}) : base::Ipv6Addr{}, 0};
      auto fd = quorel::bind_udp_socket(local);
      auto sock = binding->wrap_udp_socket(*fd);
      endpoint.emplace(
          *quorel::Endpoint::create(std::make_shared<quorel_proto::EndpointConfig>(
                                        quorel_proto::EndpointConfig::with_random_reset_key()),
                                    nullptr, std::move(*sock), binding));
    }
    // The server name is fixed and matches the DNS name in the test certificate, whatever address
    // `to` holds.
    auto connecting = endpoint->connect_with(*config, to, "localhost");
    if (!connecting) {
      error = connecting.error().to_string();
      co_return false;
    }
    // The result has two layers: the outer one is empty when the limit passed, the inner one holds
    // the connection or its error.
    auto c = co_await runtime::timeout(limit, std::move(*connecting));
    if (!c || !*c) {
      error = c ? c->error().to_string() : "timed out";
      co_return false;
    }
    conn = std::move(**c);
    co_return co_await build();
  }

  // Needs `conn` to be set. It splits what the builder returns into the connection, which a task
  // drives, and the sender, which request() uses.
  runtime::Task<bool> build() {
    auto built = co_await h3::client::build(std::make_unique<h3_quorel::H3Connection>(*conn));
    if (!built) {
      error = built.error().to_string();
      co_return false;
    }
    h3 = std::make_shared<h3::client::Connection>(std::move(built->first));
    sender.emplace(std::move(built->second));
    // The pointer is a parameter and not a capture, because a coroutine copies its parameters into
    // its frame, while captures would die with this temporary lambda. The task's own reference
    // keeps the connection alive until drive() returns.
    runtime::spawn([](std::shared_ptr<h3::client::Connection> c) -> runtime::Task<void> {
      co_await c->drive();
    }(h3));
    co_return true;
  }

  // Sends `head`; the response and the stream.
  runtime::Task<std::optional<std::pair<mp::ResponseHead, h3::client::RequestStream>>> request(
      mp::RequestHead head) {
    // Needs a successful connect(). A failed send, a failed response and a wait of 10 seconds all
    // come back as nullopt; `error` is not touched.
    auto s = co_await sender->send_request(std::move(head));
    if (!s) co_return std::nullopt;
    auto r = co_await runtime::timeout(10s, s->recv_response());
    if (!r || !*r) co_return std::nullopt;
    co_return std::pair{std::move(**r), std::move(*s)};
  }

  void close() {
    if (h3) h3->close(0x100, "done");
  }
  // The driver task holds its own reference to `h3`, so dropping ours would not end it; closing
  // the connection does.
  ~H3Client() { close(); }
};

// ---- HTTP/2 ---------------------------------------------------------------------------------

struct H2Client {
  std::optional<masque::h2::Connection> conn;
  std::string error;
  std::shared_ptr<runtime::JoinHandle<masque::IoResult<void>>> driver;

  // `config`, when given, is used in place of a fresh one without early data (its tickets then
  // carry over from one connect to the next). With `empty_first_write` an empty write reaches
  // the TLS stream before the HTTP/2 preface.
  runtime::Task<bool> connect(
      const Node& node, const std::string& ca_pem, const base::SocketAddr& to,
      bool wait_extended = true,
      std::shared_ptr<const tavrine_p2p::tls::super_peer::SuperPeerTlsConfig> config = nullptr,
      bool empty_first_write = false) {
    if (!config) {
      auto built = tavrine_p2p::tls::super_peer::SuperPeerTlsConfig::build(node.identity(), "h2",
                                                                           false, ca_pem);
      if (!built) {
        error = built.error().message();
        co_return false;
      }
      config = std::move(*built);
    }
    // This lives in the coroutine's frame, so the reference the polling lambda takes stays valid
    // while the task is suspended.
    masque::h2::TcpConnect tcp_connect(to);
    auto tcp = co_await runtime::timeout(
        10s, runtime::poll_fn([&](runtime::Context& cx) { return tcp_connect.poll(cx); }));
    if (!tcp || !*tcp) {
      error = "tcp connect failed";
      co_return false;
    }
    auto session = config->start_session("localhost");
    using Stream = TlsByteStream<tavrine_p2p::tls::super_peer::SuperPeerTlsSession>;
    auto stream = std::make_unique<Stream>(std::move(**tcp), std::move(*session));
    auto hs = co_await runtime::timeout(
        10s, runtime::poll_fn([&](runtime::Context& cx) { return stream->poll_handshake(cx); }));
    if (!hs || !*hs) {
      error = hs ? hs->error().message : "tls handshake timed out";
      co_return false;
    }
    // Taken before the stream is moved into the connection. Moving the unique_ptr does not move
    // the stream itself, so the pointer stays good for as long as the connection keeps the stream.
    session_ = &stream->session();
    if (empty_first_write) {
      auto w = co_await runtime::timeout(
          10s, runtime::poll_fn([&](runtime::Context& cx) { return stream->poll_write(cx, {}); }));
      if (!w || !*w) {
        error = w ? w->error().message : "empty write timed out";
        co_return false;
      }
    }
    masque::h2::Settings settings;
    // One stream may have 1,048,576 bytes in flight and the whole connection 2,097,152, so two
    // streams can fill their windows at the same time.
    settings.initial_window_size = 1 << 20;
    settings.connection_window = 2 << 20;
    auto c = masque::h2::Connection::client(std::move(stream), settings);
    if (!c) {
      error = c.error().message;
      co_return false;
    }
    conn.emplace(*c);
    // The task must be running before the wait below, because it is what polls the connection and
    // so brings in the peer's SETTINGS. It gets its handle as a parameter, which the coroutine
    // frame keeps after the lambda is gone.
    driver = std::make_shared<runtime::JoinHandle<masque::IoResult<void>>>(
        runtime::spawn([](masque::h2::Connection c) -> runtime::Task<masque::IoResult<void>> {
          co_return co_await runtime::poll_fn(
              [&](runtime::Context& cx) { return c.poll_drive(cx); });
        }(*conn)));
    // A client may send an extended CONNECT only after the peer's SETTINGS allowed it. With
    // `wait_extended` false the caller goes on without knowing whether they did.
    if (!wait_extended) co_return true;
    auto ext = co_await runtime::timeout(10s, runtime::poll_fn([&](runtime::Context& cx) {
                                           return conn->poll_extended_connect(cx);
                                         }));
    if (!ext || !*ext) {
      error = ext ? "extended CONNECT not enabled" : "no SETTINGS";
      co_return false;
    }
    co_return true;
  }

  // `send` is filled before the response is awaited, so the caller holds the sending half even
  // when the result is nullopt because the response failed or took over 10 seconds.
  runtime::Task<std::optional<std::pair<mp::ResponseHead, std::unique_ptr<masque::h2::RecvStream>>>>
  request(const mp::RequestHead& head, std::unique_ptr<masque::h2::SendStream>& send) {
    auto req = conn->send_request(head);
    if (!req) co_return std::nullopt;
    send = std::move(req->send);
    auto r = co_await runtime::timeout(
        10s, runtime::poll_fn([&](runtime::Context& cx) { return req->poll_response(cx); }));
    if (!r || !*r) co_return std::nullopt;
    co_return std::move(**r);
  }

  // The TLS session, while the connection lives.
  const tavrine_p2p::tls::super_peer::SuperPeerTlsSession& session() const { return *session_; }

  ~H2Client() {
    // The driver has its own handle to the connection, so the task has to be stopped here and does
    // not end just because `conn` goes away.
    if (driver) driver->abort();
  }

 private:
  // Not owned, and null until the TLS handshake is done, so session() may be called only after
  // that.
  const tavrine_p2p::tls::super_peer::SuperPeerTlsSession* session_ = nullptr;
};

// ---- either transport --------------------------------------------------------------------

enum class Transport { H3, H2 };
inline const char* name(Transport t) {
  return t == Transport::H3 ? "h3" : "h2";
}

// One node's connection to the super peer over either transport, with its /signal stream.
struct NodeLink {
  Transport transport;
  Node node;
  // Both clients exist in each link, but only the one that `transport` selects is connected; the
  // other stays empty.
  H3Client h3;
  H2Client h2;
  // On HTTP/3 one object serves both directions of the stream, on HTTP/2 the two halves below do.
  // open_signal() must succeed before send_signal() or read_signal() uses them.
  std::optional<h3::client::RequestStream> h3_signal;
  std::unique_ptr<masque::h2::SendStream> h2_signal_send;
  std::unique_ptr<masque::h2::RecvStream> h2_signal_recv;
  SignalReader signal;
  std::optional<mp::ResponseHead> signal_response;
  // Set by connect() from the port of the running process, for example "localhost:4433", and used
  // for the signal request as well as for bound tunnels.
  std::string authority;

  explicit NodeLink(Transport t) : transport(t) {}

  runtime::Task<bool> connect(const SuperPeerProcess& sp) {
    authority = "localhost:" + std::to_string(sp.addr.port);
    if (transport == Transport::H3) co_return co_await h3.connect(node, sp.ca_pem, sp.addr);
    co_return co_await h2.connect(node, sp.ca_pem, sp.addr);
  }
  std::string error() const { return transport == Transport::H3 ? h3.error : h2.error; }

  // Sends `head`; the response, and for the caller the stream in the matching slot.
  runtime::Task<std::optional<mp::ResponseHead>> open_signal(mp::RequestHead head) {
    if (transport == Transport::H3) {
      auto r = co_await h3.request(std::move(head));
      if (!r) co_return std::nullopt;
      h3_signal.emplace(std::move(r->second));
      signal_response = r->first;
    } else {
      auto r = co_await h2.request(head, h2_signal_send);
      if (!r) co_return std::nullopt;
      h2_signal_recv = std::move(r->second);
      signal_response = r->first;
    }
    co_return signal_response;
  }
  runtime::Task<std::optional<mp::ResponseHead>> open_signal() {
    return open_signal(signal_request(authority));
  }

  // HTTP/3 waits here until send_data finishes. On HTTP/2 the call returns at once, and the result
  // says whether the connection accepted the bytes, not that they arrived.
  runtime::Task<bool> send_signal(base::Bytes bytes) {
    if (transport == Transport::H3) {
      auto w = co_await h3_signal->send_data(h3::Bytes::copy_from(bytes.span()));
      co_return w.has_value();
    }
    co_return h2_signal_send->send_data(std::move(bytes)).has_value();
  }

  // Waits (bounded) until `count` capsules arrived on the signal stream, or the stream ended.
  runtime::Task<bool> read_signal(std::size_t count, std::chrono::milliseconds limit = 10s) {
    auto r = co_await runtime::timeout(
        limit, runtime::poll_fn([&](runtime::Context& cx) -> runtime::Poll<bool> {
          // `count` is the total waiting in the queue, not the number of new ones. With two
          // capsules queued, asking for 2 returns at once and asking for 3 waits for one more. A
          // test that pops capsules lowers the total.
          while (signal.capsules.size() < count) {
            if (transport == Transport::H3) {
              auto d = h3_signal->poll_recv_data(cx);
              // What was fed so far stays in `signal`, so after a timeout a later call goes on
              // from the same place.
              if (d.is_pending()) return runtime::pending;
              // The outer check catches a stream error, the inner one the end of the stream; both
              // give false.
              if (!*d || !**d) return false;
              signal.feed((***d).span());
            } else {
              auto d = h2_signal_recv->poll_data(cx);
              if (d.is_pending()) return runtime::pending;
              if (!d.value() || !*d.value()) return false;
              // feed() copies the bytes, so their room can be handed back to flow control right
              // after. Without that the receive window would fill up and the peer would have to
              // stop sending.
              signal.feed((*d.value())->span());
              (void)h2_signal_recv->release_capacity((*d.value())->size());
            }
          }
          return true;
        }));
    co_return r&&* r;
  }
};

// A bound tunnel of one link after its response, before and after the compression handshake.
struct BoundTunnel {
  std::optional<mp::ResponseHead> response;
  // Set only on HTTP/3, which is how handshake() tells the transports apart; HTTP/2 uses the two
  // halves below.
  std::unique_ptr<masque::H3TunnelIo> h3_io;
  std::unique_ptr<masque::h2::SendStream> h2_send;
  std::unique_ptr<masque::h2::RecvStream> h2_recv;
  std::uint64_t stream_id = 0;
  std::optional<masque::CompressionHandshakeError> handshake_error;
  std::optional<masque::TunnelStream> tunnel;

  // Returns no result of its own: an empty `response` means the request failed. The status in the
  // response is not judged here, so a test can look at a refusal.
  runtime::Task<void> open(NodeLink& link) {
    auto head = bound_request(link.authority);
    if (link.transport == Transport::H3) {
      auto r = co_await link.h3.request(std::move(head));
      if (!r) co_return;
      response = r->first;
      // The id is read before the stream is moved away. It also goes into the tunnel, since HTTP
      // datagrams travel outside the stream and name it by its id.
      stream_id = r->second.id();
      h3_io = masque::h3_tunnel_io(std::move(r->second), link.h3.h3->datagram_reader(),
                                   link.h3.h3->datagram_sender());
    } else {
      auto r = co_await link.h2.request(head, h2_send);
      if (!r) co_return;
      response = r->first;
      stream_id = static_cast<std::uint64_t>(h2_send->id());
      h2_recv = std::move(r->second);
    }
  }

  // On HTTP/3, `capsules` carries the datagrams as DATAGRAM capsules instead of HTTP datagrams.
  runtime::Task<bool> handshake(bool capsules = false) {
    // Remembered here because `h3_io` is moved into the tunnel further down.
    const bool h3 = h3_io != nullptr;
    // The first argument is true only for HTTP/3 without `capsules`; HTTP/2 always gets false. The
    // 5 seconds are counted from the time passed beside them.
    auto started = mp::client::start_compressed_tunnel(h3 && !capsules, stream_id, 5s,
                                                       runtime::Handle::current().now());
    masque::HandshakeDriverState state(std::move(started->first), std::move(started->second));
    auto r = co_await runtime::poll_fn([&](runtime::Context& cx) {
      return h3 ? masque::drive_tunnel_handshake_h3(state, *h3_io, cx)
                : masque::drive_tunnel_handshake_h2(state, *h2_send, *h2_recv, cx);
    });
    // Nothing has been moved out at this point, so after a failure the streams are still in this
    // object.
    if (!r) {
      handshake_error = r.error();
      co_return false;
    }
    // The size must be read before the next statement, which moves `*r` in the same argument list,
    // where the order of evaluation is not fixed.
    const std::size_t carried = r->leftover.size();
    // From here on the tunnel owns the streams and the slots above are empty, so the handshake can
    // be done once per open().
    tunnel.emplace(h3 ? masque::TunnelStream::h3(std::move(*r), stream_id, std::move(h3_io))
                      : masque::TunnelStream::h2(std::move(*r), stream_id, std::move(h2_send),
                                                 std::move(h2_recv), carried));
    co_return true;
  }
};

}  // namespace test_super_peer::testing
