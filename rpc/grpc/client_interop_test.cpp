// Our client against a python3-grpcio server: unary, server-streaming and bidirectional calls,
// a status with a percent-encoded message, and an unknown method.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "proto/agent.hpp"
#include "rpc/grpc/client_session.hpp"
#include "rpc/protobuf/codec.hpp"

namespace rpc::grpc {
namespace {

namespace av1 = proto::agent::v1;

// Starts the python server with a pipe on its stdin (closing it stops the server).
struct PythonServer {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  std::uint16_t port = 0;

  PythonServer() {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::string script = std::string(TAVRINE_SOURCE_DIR) + "/rpc/grpc/grpcio_server.py";
      ::execl(TAVRINE_PYTHON3, TAVRINE_PYTHON3, script.c_str(), TAVRINE_PROTO_PY_DIR, nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_fd = in[1];
    // The port is the first line that is all digits; anything else on stdout is skipped.
    stdout_fd = out[0];
    std::string line;
    char ch;
    while (port == 0 && ::read(stdout_fd, &ch, 1) == 1) {
      if (ch != '\n') {
        line += ch;
        continue;
      }
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
        port = static_cast<std::uint16_t>(std::stoi(line));
      }
      line.clear();
    }
  }
  ~PythonServer() {
    ::close(stdin_fd);
    ::close(stdout_fd);
    int st;
    ::waitpid(pid, &st, 0);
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

}  // namespace
}  // namespace rpc::grpc
