#include "tavrine-agent/grpc/client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/testing/loopback_tcp.hpp"
#include "proto/agent.hpp"
#include "runtime/runtime.hpp"
#include "tavrine-agent/grpc/server.hpp"

namespace tavrine_agent::grpc {
namespace {

using K = GrpcClientError::Kind;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    path = std::filesystem::temp_directory_path() /
           ("tavrine-client-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// A loopback listener that never accepts by itself: a connection attempt shows up as a
// pending accept.
struct Listener {
  base::testing::LoopbackTcp socket;
  int fd = socket.fd();
  std::uint16_t port = socket.port();
  bool someone_connected() const {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return false;
    ::close(c);
    return true;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

TEST(GrpcClient, AMissingTokenFailsBeforeAnyConnection) {
  TempDir dir;
  Listener l;
  // An empty data folder: the fallback finds nothing either.
  ::unsetenv("ProgramData");
  ::setenv("PROGRAMDATA", dir.path.c_str(), 1);
  auto client = GrpcClient::create(dir.path / "auth.token", std::nullopt, l.url());
  ASSERT_TRUE(client);
  auto r = fetch_status(*client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::AuthTokenReadFailed);
  EXPECT_EQ(r.error().to_string(), "Failed to read token file: Token file " +
                                       (dir.path / "auth.token").string() + " does not exist");
  EXPECT_TRUE(describe_agent_connection_error(r.error())->starts_with("Please make sure"));
  EXPECT_FALSE(l.someone_connected());

  std::ofstream(dir.path / "auth.token") << "ab\x01"
                                            "cd";
  auto bad = fetch_status(*client);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "Failed to read token file: authentication token contains invalid characters");
  EXPECT_FALSE(l.someone_connected());
}

TEST(GrpcClient, BaseUrlAndUiVersionMetadata) {
  TempDir dir;
  auto none = GrpcClient::create("t", std::nullopt, "127.0.0.1:22527");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, K::RequestUrlBuildFailed);
  auto plain = GrpcClient::create("t");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->base_url().href(), kGrpcBaseUrl);

  std::ofstream(dir.path / "auth.token") << "tok-0123456789abcdef\n";
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> version;
  } cases[] = {{std::nullopt, std::nullopt}, {"tavrine-ui/1.4.0", "1.4.0"},
               {"tavrine-ui/", ""},          {"tavrine-ui", std::nullopt},
               {"other/1.0", std::nullopt},  {"tavrine-ui/1\x01", std::nullopt}};
  for (const auto& c : cases) {
    auto client = GrpcClient::create(dir.path / "auth.token", c.name);
    auto md = client->auth_metadata();
    ASSERT_TRUE(md);
    EXPECT_EQ(::rpc::grpc::find(*md, "authorization"), "Bearer tok-0123456789abcdef");
    auto v = ::rpc::grpc::find(*md, "tavrine-ui-version");
    EXPECT_EQ(v.has_value(), c.version.has_value()) << c.name.value_or("-");
    if (v && c.version) {
      EXPECT_EQ(*v, *c.version);
    }
  }
}

TEST(GrpcClient, AnAgentThatIsDownIsUnreachableAndTheNextCallReconnects) {
  TempDir dir;
  std::uint16_t port;
  {
    Listener reserve;  // a port that is free once this closes
    port = reserve.port;
  }
  std::ofstream(dir.path / "auth.token") << std::string(48, 'a');
  auto client = GrpcClient::create(dir.path / "auth.token", std::nullopt,
                                   "http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(client);
  auto down = fetch_status(*client);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().agent_unreachable()) << down.error().to_string();
  EXPECT_TRUE(client->transport()->needs_reconnect);

  ::setenv("TAVRINE_API_LISTEN", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
  ServerContext context;
  context.state = std::make_shared<SharedApiServerState>(
      ApiServerState{agent::config::AgentConfig(tavrine_p2p_proto::identity::Identity::generate()),
                     dir.path / "config.toml", dir.path / "auth.token", std::nullopt});
  std::atomic<bool> up{false};
  ServeOptions options;
  options.on_listening = [&](std::uint16_t) { up = true; };
  auto rt = runtime::Runtime::multi_thread(2);
  auto served = rt.spawn(run_api_server(context, options));
  for (int i = 0; i < 3000 && !up; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(up);
  auto status = fetch_status(*client);
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ(status->agent_status, agent::status::ConnectionState::Disconnected);
  EXPECT_EQ(status->config_path, (dir.path / "config.toml").string());
  EXPECT_FALSE(client->transport()->needs_reconnect);

  // A refusal by the agent keeps the connection.
  std::ofstream(dir.path / "auth.token") << std::string(48, 'b');
  auto other = GrpcClient::create(dir.path / "other.token", std::nullopt,
                                  "http://127.0.0.1:" + std::to_string(port) + "/");
  std::ofstream(dir.path / "other.token") << std::string(48, 'c');
  auto refused = fetch_status(*other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "gRPC request failed: code: 'The request does not have valid authentication "
            "credentials', message: token wrong");
  EXPECT_FALSE(other->transport()->needs_reconnect);

  context.stop.cancel();
  EXPECT_TRUE(rt.block_on(std::move(served)));
  ::unsetenv("TAVRINE_API_LISTEN");
}

// The agent's local API served on a free loopback port, for calls that need a real server.
struct ServedAgent {
  ServerContext context;
  runtime::Runtime rt = runtime::Runtime::multi_thread(2);
  std::optional<runtime::JoinHandle<std::expected<void, ApiServerError>>> served;
  std::atomic<std::uint16_t> port{0};

  explicit ServedAgent(const std::filesystem::path& dir) {
    ::setenv("TAVRINE_API_LISTEN", "127.0.0.1:0", 1);
    context.state = std::make_shared<SharedApiServerState>(ApiServerState{
        agent::config::AgentConfig(tavrine_p2p_proto::identity::Identity::generate()),
        dir / "config.toml", dir / "auth.token", std::nullopt});
    ServeOptions options;
    options.on_listening = [this](std::uint16_t p) { port = p; };
    served.emplace(rt.spawn(run_api_server(context, options)));
    for (int i = 0; i < 3000 && port == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::unsetenv("TAVRINE_API_LISTEN");
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port.load()) + "/"; }
  void stop() {
    context.stop.cancel();
    if (served) {
      EXPECT_TRUE(rt.block_on(std::move(*served)));
    }
    served.reset();
  }
  ~ServedAgent() {
    if (served) stop();
  }
};

TEST(GrpcClient, AReplyStreamDeliversEachMessageAndEndsWithTheServer) {
  TempDir dir;
  ServedAgent agent(dir.path);
  ASSERT_NE(agent.port.load(), 0);
  auto client = GrpcClient::create(dir.path / "auth.token", std::nullopt, agent.url());
  ASSERT_TRUE(client);
  auto watch = client->server_stream<::proto::agent::v1::GetStatusResponse>(
      "/tavrine.agent.v1.AgentService/WatchStatus", ::proto::agent::v1::GetStatusRequest{});
  ASSERT_TRUE(watch) << watch.error().to_string();
  auto first = watch->next(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->config_path, (dir.path / "config.toml").string());

  // A unary call goes through beside the open stream, on the same connection.
  auto status = fetch_status(*client);
  ASSERT_TRUE(status) << status.error().to_string();

  agent.stop();
  std::expected<std::optional<::proto::agent::v1::GetStatusResponse>, GrpcClientError> next;
  do {
    next = watch->next(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  } while (next && next->has_value());
  // The server's stop ends the stream (OK) or the connection (UNAVAILABLE); either way the
  // reader hears of it instead of waiting on.
  if (!next) {
    EXPECT_TRUE(next.error().agent_unreachable()) << next.error().to_string();
  }
}

TEST(GrpcClient, AnUnreadableWatchRequestFailsBeforeConnecting) {
  TempDir dir;
  Listener l;
  ::unsetenv("ProgramData");
  ::setenv("PROGRAMDATA", dir.path.c_str(), 1);
  auto client = GrpcClient::create(dir.path / "missing.token", std::nullopt, l.url());
  auto watch = client->server_stream<::proto::agent::v1::GetStatusResponse>(
      "/tavrine.agent.v1.AgentService/WatchStatus", ::proto::agent::v1::GetStatusRequest{});
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error().kind, K::AuthTokenReadFailed);
  EXPECT_FALSE(l.someone_connected());
}

}  // namespace
}  // namespace tavrine_agent::grpc
