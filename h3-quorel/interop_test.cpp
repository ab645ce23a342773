// Our HTTP/3 client and server against an independent implementation (the example programs
// gtlsserver and gtlsclient of the ngtcp2 packages, which speak HTTP/3 through nghttp3): a 1 MB
// file moves byte-exact both ways over 127.0.0.1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "h3-quorel/connection.hpp"
#include "h3/client.hpp"
#include "h3/server.hpp"
#include "quorel/endpoint.hpp"
#include "quorel/socket.hpp"
#include "quorel/testing.hpp"
#include "quorel/testing_process.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace h3_quorel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 1,048,576 bytes, which `serve_files` sends as 64 pieces of 16,384.
constexpr std::size_t kFileSize = 1 << 20;

// A file that can't be opened gives an empty string, not an error, so a download that never
// happened shows up in the tests as size 0 against 1,048,576.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets a fresh directory with a certificate, a key, the file to serve and an empty
// download folder. The process id in its name keeps test processes running at the same time apart.
class H3Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fatal failure here keeps the test body from running, so a machine without the two
    // programs reports a failure and not a silent skip.
    if (!fs::exists("/usr/bin/gtlsclient") || !fs::exists("/usr/sbin/gtlsserver"))
      GTEST_FAIL() << "ngtcp2-client and ngtcp2-server are needed (scripts/setup)";
    dir = fs::temp_directory_path() / ("h3-interop-" + std::to_string(::getpid()));
    fs::create_directories(dir / "htdocs");
    fs::create_directories(dir / "download");
    // Both names are needed: `fetch` connects under the name localhost, while the external client
    // is given a URL with 127.0.0.1.
    auto [rc, out] = quorel::testing::make_test_certificate(dir, "DNS:localhost,IP:127.0.0.1");
    ASSERT_EQ(rc, 0) << out;
    // The fixed seed makes the file the same on every run, so a mismatch can be reproduced.
    std::mt19937 rng(20);
    file.resize(kFileSize);
    for (auto& c : file) c = static_cast<char>(rng());
    // The stream is a temporary, flushed and closed at the end of this statement, so the whole
    // file is on disk before any server reads it.
    std::ofstream(dir / "htdocs" / "file.bin", std::ios::binary) << file;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Binding to port 0 lets the kernel choose, and the number is read back before closing. The
  // socket has to be closed because the child process binds the port itself.
  static std::uint16_t free_port() {
    auto fd =
        quorel::bind_udp_socket(quorel_udp::SocketAddr{quorel_udp::Ipv4Addr{{127, 0, 0, 1}}, 0});
    auto a = quorel::socket_local_addr(*fd);
    ::close(*fd);
    return a->port;
  }

  static std::shared_ptr<const quorel_proto::TransportConfig> transport() {
    auto t = std::make_shared<quorel_proto::TransportConfig>(
        quorel_proto::TransportConfig::make_default());
    t->initial_mtu(1400);
    return t;
  }

  fs::path dir;
  std::string file;
};

// Returns the body on success and a short text naming the failed step otherwise. The two share one
// string: the caller tells them apart by size, since no such text comes near 1 MB, and prints the
// start of it.
runtime::Task<std::string> fetch(std::shared_ptr<quorel::Runtime> binding, std::uint16_t port,
                                 std::string ca) {
  quorel_proto::crypto::TlsSettings tls;
  tls.alpn = {"h3"};
  tls.peer_kind = quorel_proto::crypto::TlsIdentity::Kind::X509;
  // The server presents a certificate made for this run, so the client has to be handed that same
  // certificate as an extra root.
  tls.extra_ca_pem = std::move(ca);
  auto crypto = quorel_proto::crypto::QuicClientConfig::try_from(std::move(tls));
  if (!crypto) co_return "tls config";
  auto config = quorel_proto::ClientConfig::create(*crypto);
  auto t = std::make_shared<quorel_proto::TransportConfig>(
      quorel_proto::TransportConfig::make_default());
  config.set_transport(t);
  auto sock = binding->wrap_udp_socket(
      *quorel::bind_udp_socket(quorel_udp::SocketAddr{quorel_udp::Ipv4Addr{}, 0}));
  if (!sock) co_return "socket";
  // No server configuration is passed: this endpoint only dials out.
  auto ep = quorel::Endpoint::create(quorel::testing::endpoint_config(3), nullptr, std::move(*sock),
                                     binding);
  if (!ep) co_return "endpoint";
  auto connecting = ep->connect_with(
      config, quorel_udp::SocketAddr{quorel_udp::Ipv4Addr{{127, 0, 0, 1}}, port}, "localhost");
  if (!connecting) co_return "connect";
  auto conn = co_await runtime::timeout(10s, std::move(*connecting));
  // Two layers: the outer one is empty when the 10 s ran out, the inner one when the handshake
  // itself failed.
  if (!conn || !*conn) co_return "handshake";
  auto built = co_await h3::client::build(std::make_unique<H3Connection>(**conn));
  if (!built) co_return "build: " + built.error().to_string();
  auto client = std::make_shared<std::pair<h3::client::Connection, h3::client::SendRequest>>(
      std::move(*built));
  // The driver runs in its own task beside the request below, and both share ownership of the
  // pair. `client` is passed as a parameter because the coroutine frame keeps its own copy; a
  // capture would die with the temporary lambda at the end of this statement.
  runtime::spawn([](auto c) -> runtime::Task<void> { (void)co_await c->first.drive(); }(client));
  h3::Request req;
  req.method = "GET";
  req.scheme = "https";
  req.authority = "localhost:" + std::to_string(port);
  req.path = "/file.bin";
  auto s = co_await client->second.send_request(req);
  if (!s) co_return "send_request: " + s.error().to_string();
  (void)s->finish();
  auto r = co_await runtime::timeout(10s, s->recv_response());
  if (!r || !*r) co_return "response";
  if ((*r)->status != 200) co_return "status " + std::to_string((*r)->status);
  std::string body;
  for (;;) {
    // The limit applies to each chunk, not to the transfer. Three layers come back: timed out,
    // stream error, and an empty optional once the server has finished the stream, which is the
    // only way out of the loop with a complete body.
    auto d = co_await runtime::timeout(10s, s->recv_data());
    if (!d || !*d) co_return "data: " + (d ? d->error().to_string() : std::string("timed out"));
    if (!**d) break;
    body.append(reinterpret_cast<const char*>((**d)->data()), (**d)->size());
  }
  client->first.close(h3::code::H3_NO_ERROR, "");
  co_return body;
}

TEST_F(H3Interop, OurClientGetsAFileFromTheIndependentServer) {
  const std::uint16_t port = free_port();
  auto server = quorel::testing::Child::start(
      {"/usr/sbin/gtlsserver", "-q", "-d", (dir / "htdocs").string(), "127.0.0.1",
       std::to_string(port), (dir / "key.pem").string(), (dir / "cert.pem").string()},
      dir / "server.log", SIGTERM);
  // Gives the child process time to bind its port before the first packet is sent.
  std::this_thread::sleep_for(300ms);
  runtime::Runtime rt = runtime::Runtime::multi_thread(2);
  auto binding = std::make_shared<quorel::DefaultRuntime>(rt.handle());
  std::string body = rt.block_on(fetch(binding, port, read_file(dir / "cert.pem")));
  ASSERT_EQ(body.size(), file.size()) << body.substr(0, 200) << "\n"
                                      << server.output().substr(0, 2000);
  // Compared as a bool so that a mismatch doesn't print two megabytes of binary.
  EXPECT_TRUE(body == file);
}

// Serves the files of `root` on every request of every connection.
runtime::Task<void> serve_files(std::shared_ptr<quorel::Endpoint> ep, fs::path root) {
  for (;;) {
    auto incoming = co_await ep->accept();
    if (!incoming) co_return;
    auto connecting = std::move(*incoming).accept();
    // A failed accept costs only that connection attempt; the loop goes on to the next.
    if (!connecting) continue;
    runtime::spawn([](quorel::Connecting connecting, fs::path root) -> runtime::Task<void> {
      auto conn = co_await connecting;
      if (!conn) co_return;
      auto built = co_await h3::server::build(std::make_unique<H3Connection>(*conn));
      if (!built) co_return;
      // Shared because each request task holds a copy: the connection then outlives the accept
      // loop until the last response is done.
      auto server = std::make_shared<h3::server::Connection>(std::move(*built));
      for (;;) {
        auto a = co_await server->accept();
        if (!a || !*a) co_return;
        runtime::spawn([](h3::Request req, h3::server::RequestStream stream, fs::path root,
                          std::shared_ptr<h3::server::Connection> keep) -> runtime::Task<void> {
          // Only the last path component counts: "/a/b/file.bin" maps to `root`/file.bin. "/" and
          // "/.." end up naming directories, which the regular-file check answers with 404.
          const fs::path p = root / fs::path(req.path).filename();
          if (req.method != "GET" || !fs::is_regular_file(p)) {
            (void)co_await stream.send_response(h3::Response{404, {}});
            (void)stream.finish();
            co_return;
          }
          std::string body = read_file(p);
          h3::Response resp{200, {}};
          resp.headers.append("content-length", std::to_string(body.size()));
          if (!co_await stream.send_response(resp)) co_return;
          // `substr` clips the last piece to what is left, and an empty file sends no data at all,
          // just the end of the stream.
          for (std::size_t off = 0; off < body.size(); off += 16384) {
            auto piece = h3::Bytes::copy_from(std::string_view(body).substr(off, 16384));
            if (!co_await stream.send_data(piece)) co_return;
          }
          (void)stream.finish();
          (void)keep;
        }(std::move((*a)->request), std::move((*a)->stream), root, server));
      }
    }(std::move(*connecting), root));
  }
}

TEST_F(H3Interop, TheIndependentClientGetsAFileFromOurServer) {
  runtime::Runtime rt = runtime::Runtime::multi_thread(2);
  auto binding = std::make_shared<quorel::DefaultRuntime>(rt.handle());
  std::uint16_t port = 0;
  {
    // This code runs on the test's own thread, so the runtime is entered for the setup; the scope
    // leaves it again before the blocking wait for the child.
    auto guard = rt.handle().enter();
    quorel_proto::crypto::TlsSettings tls;
    tls.alpn = {"h3"};
    tls.identity =
        quorel_proto::crypto::TlsIdentity{quorel_proto::crypto::TlsIdentity::Kind::X509,
                                          read_file(dir / "cert.pem"), read_file(dir / "key.pem")};
    auto crypto = quorel_proto::crypto::QuicServerConfig::try_from(std::move(tls));
    ASSERT_TRUE(crypto);
    auto sc = std::make_shared<quorel_proto::ServerConfig>(
        quorel_proto::ServerConfig::with_crypto(*crypto));
    sc->set_transport(transport());
    auto sock = binding->wrap_udp_socket(
        *quorel::bind_udp_socket(quorel_udp::SocketAddr{quorel_udp::Ipv4Addr{{127, 0, 0, 1}}, 0}));
    ASSERT_TRUE(sock);
    // Read before the socket moves into the endpoint. The socket stays bound from here on, so
    // `free_port` isn't needed, nor a pause before the client starts.
    port = (*sock)->local_addr()->port;
    auto ep = quorel::Endpoint::create(quorel::testing::endpoint_config(4), sc, std::move(*sock),
                                       binding);
    ASSERT_TRUE(ep);
    rt.spawn(serve_files(std::make_shared<quorel::Endpoint>(std::move(*ep)), dir / "htdocs"));
  }
  auto client = quorel::testing::Child::start(
      {"/usr/bin/gtlsclient", "-q", "--exit-on-all-streams-close", "--download",
       (dir / "download").string(), "127.0.0.1", std::to_string(port),
       "https://127.0.0.1:" + std::to_string(port) + "/file.bin"},
      dir / "client.log", SIGTERM);
  // The client exits by itself once its single stream closes. Its exit code only goes into the
  // failure message; the downloaded bytes decide the result.
  const int rc = client.wait(30s);
  const std::string got = read_file(dir / "download" / "file.bin");
  ASSERT_EQ(got.size(), file.size()) << "exit " << rc << "\n" << client.output().substr(0, 3000);
  EXPECT_TRUE(got == file);
  // `serve_files` is still waiting for another connection and wouldn't end by itself.
  rt.shutdown();
}

}  // namespace
}  // namespace h3_quorel
