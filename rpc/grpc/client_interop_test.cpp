// Our client against a python3-grpcio server: unary, server-streaming and bidirectional calls,
// a status with a percent-encoded message, an unknown method, reply streams read as they come,
// megabyte messages both ways, calls from several threads on one connection, and TLS.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/testing/port_child.hpp"
#include "proto/agent.hpp"
#include "rpc/grpc/client_session.hpp"
#include "rpc/protobuf/codec.hpp"

namespace rpc::grpc {
namespace {

namespace av1 = proto::agent::v1;

// The python server; closing its stdin stops it.
struct PythonServer : base::testing::PortChild {
  explicit PythonServer(std::vector<std::string> extra = {}) : PortChild(args(std::move(extra))) {}
  static std::vector<std::string> args(std::vector<std::string> extra) {
    std::vector<std::string> a = {TAVRINE_PYTHON3,
                                  std::string(TAVRINE_SOURCE_DIR) + "/rpc/grpc/grpcio_server.py",
                                  TAVRINE_PROTO_PY_DIR};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
};

template <class M>
std::vector<std::uint8_t> enc(const M& m) {
  return protobuf::encode_to_vec(m);
}

TEST(ClientInterop, CallsAGrpcioServer) {
  PythonServer py;
  ASSERT_NE(py.port, 0);
  auto client = BlockingClient::connect("127.0.0.1", py.port);
  ASSERT_TRUE(client) << client.error();
  const std::string prefix = "/tavrine.agent.v1.AgentService/";

  auto unary = client->call(prefix + "AddNetwork", {{"authorization", "Bearer tok"}},
                            {enc(av1::AddNetworkRequest{"controller://n"})});
  EXPECT_EQ(unary.status.code, Code::Ok) << unary.status.message;
  ASSERT_EQ(unary.messages.size(), 1u);
  EXPECT_EQ(protobuf::decode<av1::AddNetworkResponse>(unary.messages[0])->message,
            "controller://n");

  auto refused = client->call(prefix + "AddNetwork", {}, {enc(av1::AddNetworkRequest{"x"})});
  EXPECT_EQ(refused.status.code, Code::Unauthenticated);
  EXPECT_EQ(refused.status.message, "token wrong");

  auto watch = client->call(prefix + "WatchStatus", {}, {enc(av1::GetStatusRequest{})});
  EXPECT_EQ(watch.status.code, Code::Ok);
  ASSERT_EQ(watch.messages.size(), 3u);
  EXPECT_EQ(protobuf::decode<av1::GetStatusResponse>(watch.messages[2])->config_path, "c2");

  av1::CreateBundleRequest b;
  b.duration_seconds = 1;
  auto bidi = client->call(prefix + "CreateBundle", {}, {enc(b), enc(b)});
  EXPECT_EQ(bidi.status.code, Code::Ok);
  ASSERT_EQ(bidi.messages.size(), 1u);
  auto ev = protobuf::decode<av1::BundleEvent>(bidi.messages[0]);
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::get<av1::BundleEvent::kProgress>(ev->event).log_lines, 2u);

  auto failed = client->call(prefix + "DownloadBundle", {}, {enc(av1::DownloadBundleRequest{})});
  EXPECT_EQ(failed.status.code, Code::NotFound);
  EXPECT_EQ(failed.status.message, "no such bundle: ü");

  auto unknown = client->call(prefix + "Nope", {}, {enc(av1::GetStatusRequest{})});
  EXPECT_EQ(unknown.status.code, Code::Unimplemented);
}

const std::string kPrefix = "/tavrine.agent.v1.AgentService/";

TEST(ClientInterop, ReadsReplyStreamsAsTheyCome) {
  PythonServer py;
  ASSERT_NE(py.port, 0);
  auto client = BlockingClient::connect("127.0.0.1", py.port);
  ASSERT_TRUE(client) << client.error();

  auto watch = client->open(kPrefix + "WatchStatus", {});
  ASSERT_TRUE(watch.send(enc(av1::GetStatusRequest{})));
  watch.close_send();
  for (int i = 0; i < 3; ++i) {
    auto item = watch.read();
    ASSERT_EQ(item.kind, ClientStream::Item::Kind::Message) << item.status.message;
    EXPECT_EQ(protobuf::decode<av1::GetStatusResponse>(item.message)->config_path,
              "c" + std::to_string(i));
  }
  auto end = watch.read();
  EXPECT_EQ(end.kind, ClientStream::Item::Kind::Finished);
  EXPECT_EQ(end.status.code, Code::Ok);
  EXPECT_EQ(watch.read().kind, ClientStream::Item::Kind::Finished);  // and stays ended

  // A bidirectional call whose every reply answers the request before it: the reply to the
  // first request is read before the second is sent. Messages of 1 MiB and 2 MiB pass both
  // ways: no flow-control window may be left closed behind a partly received message.
  auto echo = client->open(kPrefix + "Echo", {});
  for (std::size_t size : {std::size_t{1} << 20, std::size_t{7}, std::size_t{1} << 20}) {
    av1::BundleChunk chunk;
    chunk.data.assign(size, static_cast<std::uint8_t>(size & 0xff));
    ASSERT_TRUE(echo.send(enc(chunk)));
    auto item = echo.read(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    ASSERT_EQ(item.kind, ClientStream::Item::Kind::Message) << item.status.message;
    auto back = protobuf::decode<av1::BundleChunk>(item.message);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data.size(), 2 * size);
  }
  echo.close_send();
  EXPECT_EQ(echo.read().status.code, Code::Ok);

  // A read that waits past its bound gives up without ending the call.
  auto silent = client->open(kPrefix + "Echo", {});
  auto timed = silent.read(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  EXPECT_EQ(timed.kind, ClientStream::Item::Kind::TimedOut);
  silent.close_send();
  EXPECT_EQ(silent.read().status.code, Code::Ok);
}

TEST(ClientInterop, ThreadsShareOneConnection) {
  PythonServer py;
  ASSERT_NE(py.port, 0);
  auto client = BlockingClient::connect("127.0.0.1", py.port);
  ASSERT_TRUE(client) << client.error();
  // One thread holds a stream open and idle while the others make calls beside it.
  auto held = client->open(kPrefix + "Echo", {});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      BlockingClient mine = *client;
      for (int i = 0; i < 20; ++i) {
        std::string url = "controller://" + std::to_string(t) + "-" + std::to_string(i);
        auto r = mine.call(kPrefix + "AddNetwork", {{"authorization", "Bearer tok"}},
                           {enc(av1::AddNetworkRequest{url})}, std::chrono::seconds(60));
        if (r.status.code == Code::Ok && r.messages.size() == 1 &&
            protobuf::decode<av1::AddNetworkResponse>(r.messages[0])->message == url) {
          ++ok;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 80);
  held.close_send();
  EXPECT_EQ(held.read().status.code, Code::Ok);
  EXPECT_FALSE(client->broken());
}

// A self-signed certificate for 127.0.0.1 and "localhost", made by the openssl tool.
struct TestCertificate {
  std::filesystem::path dir;
  TestCertificate() {
    dir = std::filesystem::temp_directory_path() /
          ("tavrine-client-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-days 2 -subj /CN=localhost -addext "
        "subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
        (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  ~TestCertificate() { std::filesystem::remove_all(dir); }
  std::string cert() const { return (dir / "cert.pem").string(); }
  std::string key() const { return (dir / "key.pem").string(); }
};

TEST(ClientInterop, TlsIsVerifiedAgainstTheTrustAnchorsAndTheName) {
  TestCertificate pki;
  PythonServer py({pki.cert(), pki.key()});
  ASSERT_NE(py.port, 0);
  struct Case {
    std::string name;
    std::string ca;
    bool connects;
  } cases[] = {
      {"localhost", pki.cert(), true},
      {"127.0.0.1", pki.cert(), true},
      {"other.example", pki.cert(), false},  // the certificate does not name it
      {"localhost", "/nonexistent/ca.pem", false},
  };
  for (const auto& c : cases) {
    ConnectOptions options;
    options.tls = ConnectOptions::Tls{c.name, c.ca};
    auto client = BlockingClient::connect("127.0.0.1", py.port, options);
    ASSERT_EQ(client.has_value(), c.connects) << c.name << " " << c.ca;
    if (!client) continue;
    auto r =
        client->call(kPrefix + "AddNetwork", {{"authorization", "Bearer tok"}},
                     {enc(av1::AddNetworkRequest{"controller://tls"})}, std::chrono::seconds(60));
    EXPECT_EQ(r.status.code, Code::Ok) << r.status.message;
  }
  // Without a trust anchor that vouches for it, the server is refused.
  ConnectOptions system_roots;
  system_roots.tls = ConnectOptions::Tls{"localhost", {}};
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_FALSE(BlockingClient::connect("127.0.0.1", py.port, system_roots));
}

}  // namespace
}  // namespace rpc::grpc
