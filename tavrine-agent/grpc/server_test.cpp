/*
 * Runs the local API server inside the test process and checks how it starts, authorizes calls and
 * stops. A Fixture prepares a scratch directory, the shared state and the environment variables; a
 * test then either blocks on run_api_server to read its result, or spawns it, waits for the
 * reported port, connects a blocking client and cancels context.stop to end it. The settings
 * travel through process-wide environment variables, so two fixtures must not be alive at once.
 * Address resolution and connect_agent are tested directly, without a listener.
 */
#include "tavrine-agent/grpc/server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "rpc/grpc/client_session.hpp"
#include "rpc/grpc/tcp_server.hpp"
#include "rpc/protobuf/codec.hpp"
#include "runtime/runtime.hpp"
#include "tavrine-agent/grpc/stub_service.hpp"

namespace tavrine_agent::grpc {
namespace {

using ::rpc::grpc::Code;

constexpr std::string_view kGetStatus = "/tavrine.agent.v1.AgentService/GetStatus";

// Tests declare it before their runtime, so the runtime is destroyed first and the directory, the
// variables and this object's port outlive the server tasks.
struct Fixture {
  std::filesystem::path dir;
  std::filesystem::path token_path;
  ServerContext context;
  std::atomic<int> port{0};

  Fixture() {
    // Process id and test name together keep parallel test processes apart; the directory is
    // emptied first because a process id can recur.
    dir = std::filesystem::temp_directory_path() /
          ("tavrine-server-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    token_path = dir / "auth.token";
    context.work_dir = dir / "work";
    context.state = std::make_shared<SharedApiServerState>(ApiServerState{
        agent::config::AgentConfig(tavrine_p2p_proto::identity::Identity::generate()),
        dir / "config.toml", token_path, std::nullopt});
    ::setenv("TAVRINE_API_LISTEN", "127.0.0.1:0", 1);
    ::unsetenv("TAVRINE_API_TOKEN_LEN");
  }
  ~Fixture() {
    ::unsetenv("TAVRINE_API_LISTEN");
    ::unsetenv("TAVRINE_API_TOKEN_LEN");
    std::filesystem::remove_all(dir);
  }

  // The callback captures this, so the fixture has to outlive the server. An empty handlers
  // function is passed on as it is, leaving the choice of service to the server.
  ServeOptions options(
      std::function<std::shared_ptr<AgentService>(std::shared_ptr<const ApiService>)> handlers =
          {}) {
    ServeOptions o;
    o.handlers = std::move(handlers);
    o.on_listening = [this](std::uint16_t p) { port = p; };
    return o;
  }

  // Waits (bounded) for the listener.
  bool wait_listening() {
    // 2000 rounds of 5 ms give about ten seconds; the loop ends early once the callback stores a
    // nonzero port.
    for (int i = 0; i < 2000 && port == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return port != 0;
  }

  // Returns the file byte for byte, so a trailing newline would count in the length check; a file
  // that cannot be opened gives an empty string.
  std::string token() const {
    std::ifstream in(token_path);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

std::vector<std::uint8_t> empty_request() {
  return ::rpc::protobuf::encode_to_vec(av1::GetStatusRequest{});
}

TEST(ServeLocalApi, DisabledByAnEmptyListenAddressTouchesNothing) {
  Fixture f;
  ::setenv("TAVRINE_API_LISTEN", "", 1);
  auto rt = runtime::Runtime::multi_thread(2);
  auto r = rt.block_on(run_api_server(f.context, f.options()));
  EXPECT_TRUE(r);
  EXPECT_FALSE(std::filesystem::exists(f.token_path));
}

TEST(ServeLocalApi, RefusesTokenLengthsOutsideTheBounds) {
  // 15 and 1025 sit just outside the accepted range of 16 to 1024, and 0 is the lowest extreme.
  for (const char* len : {"0", "15", "1025"}) {
    // A fresh fixture per length: its constructor clears the directory, so a token left by one
    // pass cannot affect the next.
    Fixture f;
    ::setenv("TAVRINE_API_TOKEN_LEN", len, 1);
    auto rt = runtime::Runtime::multi_thread(2);
    auto r = rt.block_on(run_api_server(f.context, f.options()));
    ASSERT_FALSE(r) << len;
    EXPECT_EQ(r.error().kind, ApiServerError::Kind::TokenGeneration);
    EXPECT_EQ(r.error().to_string(),
              std::string("Failed to generate authentication token: token length ") + len +
                  " (TAVRINE_API_TOKEN_LEN) is outside 16 to 1024 bytes");
    EXPECT_FALSE(std::filesystem::exists(f.token_path));
  }
}

TEST(ServeLocalApi, BindErrors) {
  struct Case {
    const char* listen;
    const char* want;
  } cases[] = {
      {"127.0.0.1", "Failed to bind gRPC server: invalid socket address"},
      {"127.0.0.1:99999", "Failed to bind gRPC server: invalid port value"},
      // Plaintext with a bearer token: never on an address the network reaches.
      {"0.0.0.0:0",
       "Failed to bind gRPC server: 0.0.0.0:0 is not a loopback address (0.0.0.0): the local API "
       "is served without TLS, so its token would cross the network in the clear"},
      {"[::]:0",
       "Failed to bind gRPC server: [::]:0 is not a loopback address (::): the local API is "
       "served without TLS, so its token would cross the network in the clear"},
  };
  for (const auto& c : cases) {
    Fixture f;
    ::setenv("TAVRINE_API_LISTEN", c.listen, 1);
    auto rt = runtime::Runtime::multi_thread(2);
    auto r = rt.block_on(run_api_server(f.context, f.options()));
    ASSERT_FALSE(r) << c.listen;
    EXPECT_EQ(r.error().to_string(), c.want);
  }
}

TEST(ServeLocalApi, PortInUseIsABindError) {
  Fixture f;
  auto rt = runtime::Runtime::multi_thread(2);
  // Port 0 lets the system pick a free port, and taken stays in scope to keep it occupied while
  // the server tries to bind.
  auto taken = ::rpc::grpc::TcpListener::bind(rt.handle(), "127.0.0.1", 0);
  ASSERT_TRUE(taken);
  ::setenv("TAVRINE_API_LISTEN", ("127.0.0.1:" + std::to_string(taken->port())).c_str(), 1);
  auto r = rt.block_on(run_api_server(f.context, f.options()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ApiServerError::Kind::Bind);
  EXPECT_NE(r.error().to_string().find("Address already in use"), std::string::npos);
}

TEST(ResolveListenAddress, LiteralsNamesAndLoopback) {
  auto v4 = resolve_listen_address("127.0.0.1:22527");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->front().ip, "127.0.0.1");
  EXPECT_EQ(v4->front().port, 22527);
  EXPECT_TRUE(v4->front().loopback);
  auto v6 = resolve_listen_address("[::1]:5");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->front().loopback);
  auto wide = resolve_listen_address("0.0.0.0:1");
  ASSERT_TRUE(wide);
  EXPECT_FALSE(wide->front().loopback);
  auto name = resolve_listen_address("localhost:22527");
  ASSERT_TRUE(name);
  // localhost may resolve to several addresses, IPv4 and IPv6, and each has to be loopback.
  for (const auto& a : *name) EXPECT_TRUE(a.loopback) << a.ip;
  // Without brackets the colon before the port cannot be told from those of the IPv6 address, so
  // the text is refused.
  EXPECT_FALSE(resolve_listen_address("::1:5"));
}

TEST(ServeLocalApi, CreatesTheTokenAuthorizesAndStopsGracefully) {
  Fixture f;
  auto rt = runtime::Runtime::multi_thread(2);
  auto served = rt.spawn(run_api_server(f.context, f.options()));
  ASSERT_TRUE(f.wait_listening());
  std::string token = f.token();
  // The fixture unsets TAVRINE_API_TOKEN_LEN, so this is the length used when nothing is
  // configured.
  EXPECT_EQ(token.size(), 48u);

  auto client =
      ::rpc::grpc::BlockingClient::connect("127.0.0.1", static_cast<std::uint16_t>(f.port));
  ASSERT_TRUE(client);
  auto ok = client->call(kGetStatus, {{"authorization", "Bearer " + token}}, {empty_request()});
  EXPECT_EQ(ok.status.code, Code::Ok) << ok.status.message;
  EXPECT_EQ(ok.messages.size(), 1u);
  auto bad = client->call(kGetStatus, {{"authorization", "Bearer nope"}}, {empty_request()});
  EXPECT_EQ(bad.status.code, Code::Unauthenticated);
  EXPECT_EQ(bad.status.message, "token wrong");

  f.context.stop.cancel();
  auto r = rt.block_on(std::move(served));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  // An existing token is kept at the next start.
  f.port = 0;
  // A cancelled token stays cancelled, so the second run needs a new one; port was set back to 0
  // or wait_listening would return at once with the old value.
  f.context.stop = runtime::CancellationToken();
  auto again = rt.spawn(run_api_server(f.context, f.options()));
  ASSERT_TRUE(f.wait_listening());
  EXPECT_EQ(f.token(), token);
  f.context.stop.cancel();
  EXPECT_TRUE(rt.block_on(std::move(again)));
}

// A handler whose calls never end.
class Stuck final : public StubAgentService {
 public:
  OperationPtr get_status(Request<av1::GetStatusRequest>) override {
    struct Never final : ::rpc::grpc::Operation {
      runtime::Poll<::rpc::grpc::OperationResult> poll(runtime::Context&) override {
        // Pending is returned without arranging a wake-up, so the call can end only by being
        // dropped.
        return runtime::pending;
      }
    };
    return std::make_unique<Never>();
  }
};

TEST(ServeLocalApi, AbandonsACallStillRunningAfterTheBound) {
  Fixture f;
  auto rt = runtime::Runtime::multi_thread(2);
  auto served = rt.spawn(
      run_api_server(f.context, f.options([](auto) { return std::make_shared<Stuck>(); })));
  ASSERT_TRUE(f.wait_listening());
  std::string token = f.token();
  // A failed ASSERT in this lambda returns from the lambda alone, not from the test.
  std::thread caller([&] {
    auto client =
        ::rpc::grpc::BlockingClient::connect("127.0.0.1", static_cast<std::uint16_t>(f.port));
    ASSERT_TRUE(client);
    auto r = client->call(kGetStatus, {{"authorization", "Bearer " + token}}, {empty_request()},
                          std::chrono::seconds(30));
    EXPECT_NE(r.status.code, Code::Ok);
  });
  // The call is in flight once the handler runs; a short pause lets it arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  f.context.stop.cancel();
  // Returning at all is the point: the handler does not finish, so the server must give up on the
  // call to get here.
  auto r = rt.block_on(std::move(served));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  caller.join();
}

TEST(ConnectAgent, StartsOnceAndReportsFailures) {
  Fixture f;
  auto rt = runtime::Runtime::multi_thread(2);
  int starts = 0;
  AgentStarter failing = [&](agent::config::AgentConfig, std::filesystem::path)
      -> runtime::Task<std::expected<agent::start::RunningAgent, agent::AgentError>> {
    ++starts;
    co_return std::unexpected(agent::AgentError::config_parse("bad"));
  };
  auto r = rt.block_on(connect_agent(f.context.state, failing));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to start agent: Configuration parse error: bad");
  // A failed start must leave the agent slot empty, otherwise the working starter below would be
  // refused as already connected.
  EXPECT_FALSE(rt.block_on(f.context.state->lock())->agent);

  AgentStarter working = [&](agent::config::AgentConfig config, std::filesystem::path path)
      -> runtime::Task<std::expected<agent::start::RunningAgent, agent::AgentError>> {
    ++starts;
    EXPECT_EQ(path, f.dir / "config.toml");
    co_return agent::start::RunningAgent{
        nullptr, 0, agent::AgentHandle::create(std::move(config), runtime::CancellationToken())};
  };
  EXPECT_TRUE(rt.block_on(connect_agent(f.context.state, working)));
  auto again = rt.block_on(connect_agent(f.context.state, working));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kAgentAlreadyConnected);
  // One failed and one successful start make 2; the third connect_agent call is refused without
  // running the starter.
  EXPECT_EQ(starts, 2);
  // Drops the agent while rt still exists; the state belongs to f, which is destroyed after rt.
  rt.block_on(f.context.state->lock())->agent.reset();
}

}  // namespace
}  // namespace tavrine_agent::grpc
