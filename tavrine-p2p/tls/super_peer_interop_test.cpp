// The super-peer TCP configuration against gnutls-serv on loopback, with a CA made for the test
// and a server that requires a raw-public-key client certificate.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tavrine-p2p-proto/testing_subprocess.hpp"
#include "tavrine-p2p/tls/node.hpp"
#include "tavrine-p2p/tls/super_peer.hpp"

namespace tavrine_p2p::tls::super_peer {
namespace {

namespace fs = std::filesystem;
using tavrine_p2p_proto::testing::run_program;

// A file that can't be opened reads as an empty string, so a server log that does not exist yet
// simply contains no match.
std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The temporary stream is closed at the end of the statement, so the text is in the file before
// certtool is started to read it.
void spill(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
}

// With sin_port left at 0, bind lets the kernel pick an unused port, which getsockname then reads
// back. Closing the socket releases the number for gnutls-serv to bind.
std::uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Bounded at 30 s: the server may be slow to start listening on a busy machine.
int connect_loopback(std::uint16_t port) {
  for (int attempt = 0; attempt < 600; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    // POSIX leaves a socket's state unspecified after a failed connect, so each attempt starts
    // with a new one.
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

// One CA, one server certificate and two gnutls-serv processes serve the whole suite; each
// connect_as call adds a fresh client identity and TCP connection.
class GnutlsServ : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("tavrine-sp-tls-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    spill(dir_ / "ca.tmpl",
          "cn = \"Tavrine Test CA\"\nca\ncert_signing_key\nexpiration_days = 2\n");
    // The dns_name is what the client's host check is measured against: "super.test" matches it
    // and "other.test" does not.
    spill(dir_ / "srv.tmpl",
          "cn = \"super.test\"\ndns_name = \"super.test\"\ntls_www_server\nsigning_key\n"
          "encryption_key\nexpiration_days = 2\n");
    // The order matters: each certtool call reads files that the earlier steps wrote. A failed
    // ASSERT returns from the setup with both pids still -1, which the teardown skips.
    const std::string certtool = "/usr/bin/certtool";
    auto d = [](const char* f) { return (dir_ / f).string(); };
    ASSERT_EQ(
        run_program({certtool, "--generate-privkey", "--key-type=ecdsa", "--outfile", d("ca.key")})
            .status,
        0);
    ASSERT_EQ(run_program({certtool, "--generate-self-signed", "--load-privkey", d("ca.key"),
                           "--template", d("ca.tmpl"), "--outfile", d("ca.pem")})
                  .status,
              0);
    ASSERT_EQ(
        run_program({certtool, "--generate-privkey", "--key-type=ecdsa", "--outfile", d("srv.key")})
            .status,
        0);
    ASSERT_EQ(run_program({certtool, "--generate-certificate", "--load-privkey", d("srv.key"),
                           "--load-ca-certificate", d("ca.pem"), "--load-ca-privkey", d("ca.key"),
                           "--template", d("srv.tmpl"), "--outfile", d("srv.pem")})
                  .status,
              0);
    // start_serv returns right after the fork, before the server listens; the retries in
    // connect_loopback cover the gap.
    port_ = free_port();
    pid_ = start_serv(port_, "serv.log",
                      "NORMAL:-VERS-ALL:+VERS-TLS1.3:+CTYPE-SRV-X509:+CTYPE-CLI-RAWPK");
    // The same server, but able to agree only on P-256.
    p256_port_ = free_port();
    p256_pid_ = start_serv(p256_port_, "serv-p256.log",
                           "NORMAL:-VERS-ALL:+VERS-TLS1.3:+CTYPE-SRV-X509:+CTYPE-CLI-RAWPK:"
                           "-GROUP-ALL:+GROUP-SECP256R1");
  }
  static pid_t start_serv(std::uint16_t port, const char* log_name, const char* priority) {
    auto d = [](const char* f) { return (dir_ / f).string(); };
    // The parent gets the child's pid, or -1 when fork fails, and the teardown ignores the latter.
    pid_t pid = fork();
    if (pid == 0) {
      std::string log = d(log_name);
      FILE* f = freopen(log.c_str(), "w", stdout);
      (void)f;
      // This has to follow freopen: descriptor 1 is the log file by then, so stderr ends up in the
      // same log.
      dup2(1, 2);
      std::string port_text = std::to_string(port);
      // With --alpn-fatal the server rejects a client whose ALPN offer lacks h2, and --echo
      // returns the ping that connect_as sends. The temporary strings behind c_str() live until
      // the end of this full expression, which covers the call.
      execl("/usr/bin/gnutls-serv", "gnutls-serv", "--port", port_text.c_str(), "--x509certfile",
            d("srv.pem").c_str(), "--x509keyfile", d("srv.key").c_str(), "--require-client-cert",
            "--alpn", "h2", "--alpn-fatal", "--echo", "--priority", priority, nullptr);
      // Reached only when execl failed. _exit skips the exit handlers and stdio buffers that the
      // child inherited from the test process.
      _exit(127);
    }
    return pid;
  }
  static void TearDownTestSuite() {
    for (pid_t pid : {pid_, p256_pid_}) {
      // The check also protects other processes: kill with -1 would signal everything this user
      // may signal.
      if (pid > 0) {
        kill(pid, SIGTERM);
        // Waiting reaps the child and makes sure that it has ended before its log directory is
        // removed.
        waitpid(pid, nullptr, 0);
      }
    }
    // The error_code overload reports a failed removal here instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  struct Outcome {
    // Three states: an error means that the handshake failed, false that it never finished, true
    // that it completed. Tests therefore check both the expected and the bool inside it.
    std::expected<bool, TlsError> handshake = false;
    std::unique_ptr<SuperPeerTlsSession> session;
    std::string echoed;
  };

  // Runs the handshake over a loopback TCP connection, then one echo round trip.
  static Outcome connect_as(const std::string& host, const std::string& extra_ca,
                            std::uint16_t port = 0) {
    Outcome o;
    auto id = tavrine_p2p_proto::identity::Identity::generate();
    auto config = SuperPeerTlsConfig::build(node::node_tls_identity(id), "h2", false, extra_ca);
    EXPECT_TRUE(config) << config.error().message();
    auto s = (*config)->start_session(host);
    EXPECT_TRUE(s);
    o.session = std::move(*s);
    // Port 0, the default argument, selects the main server; the P-256 test passes its own port.
    int fd = connect_loopback(port ? port : port_);
    EXPECT_GE(fd, 0);
    // send may take only part of the data, so the loop goes on from off. MSG_NOSIGNAL turns a
    // write to a closed connection into an error instead of a SIGPIPE that would end the test
    // process.
    auto flush = [&] {
      std::vector<std::uint8_t> out;
      o.session->take_outgoing(out);
      for (std::size_t off = 0; off < out.size();) {
        ssize_t n = send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
      }
    };
    // Returns false after 2 s of silence, on a closed connection or on an error, so a silent
    // server ends the loops below instead of hanging the test.
    auto pull = [&] {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) return false;
      std::uint8_t buf[16384];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      o.session->receive({buf, static_cast<std::size_t>(n)});
      return true;
    };
    for (int step = 0; step < 50; ++step) {
      o.handshake = o.session->handshake();
      // Flushing comes before the result is looked at, because a handshake that just completed or
      // failed can still have bytes to send: the client's last flight or an alert.
      flush();
      if (!o.handshake || *o.handshake) break;
      if (!pull()) break;
    }
    if (o.handshake && *o.handshake) {
      const std::string ping = "ping\n";
      EXPECT_TRUE(
          o.session->write({reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size()}));
      flush();
      // In TLS 1.3 the client finishes before the server has checked the client certificate, so it
      // is the echo that shows the raw key was accepted. Several pulls may be needed, since
      // records such as session tickets carry no plaintext for read to return.
      for (int step = 0; step < 20 && o.echoed.find("ping") == std::string::npos; ++step) {
        if (!pull()) break;
        std::vector<std::uint8_t> plain;
        if (!o.session->read(plain)) break;
        o.echoed.append(plain.begin(), plain.end());
      }
    }
    close(fd);
    return o;
  }

  // Static because SetUpTestSuite and TearDownTestSuite are static and run once around all the
  // tests.
  static inline fs::path dir_;
  static inline std::uint16_t port_ = 0;
  static inline pid_t pid_ = -1;
  static inline std::uint16_t p256_port_ = 0;
  static inline pid_t p256_pid_ = -1;
};

TEST_F(GnutlsServ, HandshakeWithTestCaAndRawKeyClientCertificate) {
  auto o = connect_as("super.test", slurp(dir_ / "ca.pem"));
  // This line rules out an error and the next one an unfinished handshake.
  ASSERT_TRUE(o.handshake) << o.handshake.error().message() << "\n" << slurp(dir_ / "serv.log");
  ASSERT_TRUE(*o.handshake) << slurp(dir_ / "serv.log");
  EXPECT_EQ(o.session->selected_alpn(), "h2");
  EXPECT_NE(o.echoed.find("ping"), std::string::npos) << slurp(dir_ / "serv.log");
}

TEST_F(GnutlsServ, WrongHostNameOrUnknownCaFails) {
  auto wrong_host = connect_as("other.test", slurp(dir_ / "ca.pem"));
  // Demands a real error: a handshake that merely stalled would hold false and fail this
  // assertion.
  ASSERT_FALSE(wrong_host.handshake);
  EXPECT_NE(wrong_host.handshake.error().message().find("certificate"), std::string::npos)
      << wrong_host.handshake.error().message();
  // Without the test CA the system store alone cannot vouch for the server.
  auto no_ca = connect_as("super.test", {});
  // Looser than the check above: an error and an unfinished handshake both count as refused.
  EXPECT_FALSE(no_ca.handshake && *no_ca.handshake);
}

TEST_F(GnutlsServ, ServerWithoutX25519IsRefused) {
  auto o = connect_as("super.test", slurp(dir_ / "ca.pem"), p256_port_);
  ASSERT_FALSE(o.handshake) << slurp(dir_ / "serv-p256.log");
  // The server found nothing to agree on: the refusal was about the group, not the certificate.
  // It logs after sending its alert, so give it a moment (up to 20 s on a busy machine).
  bool logged = false;
  for (int i = 0; i < 400 && !logged; ++i) {
    // The log is read afresh each time, as the server process is still writing it.
    logged = slurp(dir_ / "serv-p256.log").find("No common key share") != std::string::npos;
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(logged) << slurp(dir_ / "serv-p256.log");
}

// Moves handshake bytes between two in-memory QUIC TLS sessions; stands in for the QUIC
// connection, which carries them in CRYPTO frames.
std::optional<quorel_proto::TransportError> pump(quorel_proto::crypto::Session& client,
                                                 quorel_proto::crypto::Session& server) {
  // Indexing the pair lets one loop serve both directions: what sides[i] writes, sides[1 - i]
  // reads.
  quorel_proto::crypto::Session* sides[2] = {&client, &server};
  for (int round = 0; round < 20; ++round) {
    bool moved = false;
    for (int i = 0; i < 2; ++i) {
      for (int step = 0; step < 4; ++step) {
        std::vector<std::uint8_t> chunk;
        // One side may have several chunks to write in a row. Returned keys mean that another call
        // is worth making, and they count as progress even without bytes; a call without keys ends
        // this side's turn.
        auto keys = sides[i]->write_handshake(chunk);
        if (!chunk.empty()) {
          moved = true;
          if (auto r = sides[1 - i]->read_handshake(chunk); !r) return r.error();
        }
        if (!keys) break;
        moved = true;
      }
    }
    // A round in which neither side produced bytes or keys means that nothing more will come. The
    // result is then empty, as it is when the rounds run out, so the success case below also
    // inspects the handshake data.
    if (!moved) break;
  }
  return std::nullopt;
}

TEST_F(GnutlsServ, SuperPeerH3VerifiesTheServerAndPresentsTheNodeKey) {
  namespace qc = quorel_proto::crypto;
  qc::TlsSettings server;
  server.alpn = {"h3"};
  server.identity = qc::TlsIdentity{qc::TlsIdentity::Kind::X509, slurp(dir_ / "srv.pem"),
                                    slurp(dir_ / "srv.key")};
  server.verify_x509_with_system_trust = false;
  // The super peer asks for the node's raw key.
  tavrine_p2p_proto::node::NodeOpts opts;
  opts.id = tavrine_p2p_proto::identity::Identity::generate();
  const auto node_spki = node::ed25519_spki(opts.id.pk);
  server.peer_kind = qc::TlsIdentity::Kind::RawPublicKey;
  server.require_client_auth = true;
  // The lambda holds its own copy of the node's key and accepts exactly that key, which ties the
  // server's check to the identity in opts.
  server.verify_peer_key = [node_spki](std::span<const std::uint8_t> spki) {
    return std::ranges::equal(spki, node_spki);
  };
  auto sc = qc::QuicServerConfig::try_from(server);
  ASSERT_TRUE(sc);
  auto configs = node::build_tls_configs(opts, nullptr, slurp(dir_ / "ca.pem"));
  ASSERT_TRUE(configs) << configs.error().message();
  EXPECT_EQ(configs->super_peer_h3.transport->initial_mtu_value, 1569);
  EXPECT_EQ(configs->super_peer_h2->alpn(), "h2");
  // The same client configuration is used for both names, so the host name alone decides between
  // success and refusal.
  for (const char* host : {"super.test", "other.test"}) {
    auto c = configs->super_peer_h3.crypto->start_session(1, host, {});
    ASSERT_TRUE(c);
    auto s = (*sc)->start_session(1, {});
    auto err = pump(**c, *s);
    if (std::string_view(host) == "super.test") {
      EXPECT_FALSE(err) << err->to_string();
      auto hd = (*c)->handshake_data();
      ASSERT_TRUE(hd && hd->protocol);
      EXPECT_EQ(std::string(hd->protocol->begin(), hd->protocol->end()), "h3");
      // 29 is the TLS group number of X25519.
      EXPECT_EQ(hd->key_exchange_group, 29);
      auto presented = s->peer_identity();
      ASSERT_TRUE(presented);
      // For a raw public key, the first certificate entry is the key's SPKI itself.
      EXPECT_TRUE(std::ranges::equal(presented->certificates.at(0), node_spki));
    } else {
      EXPECT_TRUE(err) << host;
    }
  }
  // A super peer that can agree only on P-256 is refused.
  server.key_exchange_groups = {qc::KeyExchangeGroup::Secp256r1};
  auto p256 = qc::QuicServerConfig::try_from(server);
  ASSERT_TRUE(p256);
  auto c = configs->super_peer_h3.crypto->start_session(1, "super.test", {});
  ASSERT_TRUE(c);
  auto s = (*p256)->start_session(1, {});
  // Here the test passes when pump returns an error, whichever side raised it.
  EXPECT_TRUE(pump(**c, *s));
}

}  // namespace
}  // namespace tavrine_p2p::tls::super_peer
