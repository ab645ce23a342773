/*
 * Runs the run body and the connect task against fake agent components. The timing and ordering
 * tests use a manual runtime with virtual time, while those that need a real socket use a
 * two-thread runtime. `Rig` supplies a starter that builds an agent from fakes and counts its
 * calls, so a test can tell whether an agent was started as well as how the run ended. The listen
 * address comes from a process-wide environment variable, which has to be set before the run
 * begins.
 */
#include "tavrine-agent/cli/service_runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/loopback_tcp.hpp"
#include "runtime/manual.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "tavrine-agent/agent/components/fakes.hpp"
#include "tavrine-agent/agent/stop.hpp"
#include "tavrine-agent/grpc/client.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::cli::service_runtime {
namespace {

namespace fs = std::filesystem;
namespace c = agent::components;
using namespace std::chrono_literals;

struct TempDir {
  // Process id and counter together keep apart parallel test processes and several folders within
  // one process.
  fs::path dir = fs::temp_directory_path() /
                 ("tavrine-run-" + std::to_string(::getpid()) + "-" + std::to_string(next()));
  TempDir() { fs::create_directories(dir); }
  ~TempDir() { fs::remove_all(dir); }
  static int next() {
    static int n = 0;
    return ++n;
  }
};

// The run without its API server: nothing but the stop token ends it.
struct Headless {
  // Set but empty, which turns the server off; unset would mean the default address. The run reads
  // the variable as it starts up, so this object is made before the run.
  Headless() { ::setenv("TAVRINE_API_LISTEN", "", 1); }
  ~Headless() { ::unsetenv("TAVRINE_API_LISTEN"); }
};

struct Rig {
  runtime::ManualRuntime rt;
  TempDir tmp;
  std::shared_ptr<c::Journal> journal = std::make_shared<c::Journal>();
  // Kept as a member, unlike the other fakes, so that a test can hold its gate and stall the
  // shutdown.
  std::shared_ptr<c::FakeRouter> router = std::make_shared<c::FakeRouter>(journal);
  int starts = 0;
  bool start_fails = false;

  RunDeps deps() {
    RunDeps d;
    // The closure keeps a pointer to the Rig, so the Rig must outlive the run; tests with a
    // runtime of their own declare it after the Rig, so that it is destroyed first.
    d.start_agent = [this](agent::config::AgentConfig config, fs::path)
        -> runtime::Task<std::expected<agent::start::RunningAgent, agent::AgentError>> {
      ++starts;
      if (start_fails)
        co_return std::unexpected(agent::AgentError::wrapped("failed to bind p2p endpoint: busy"));
      // Target and handle share one token, so that a cancel through the target also reaches the
      // agent's handle.
      runtime::CancellationToken token;
      auto target = std::make_shared<agent::stop::StopTarget>();
      target->cancel_token = token;
      target->components = {std::make_shared<c::FakeFirewall>(journal), router,
                            std::make_shared<c::FakeGateway>(journal), nullptr};
      co_return agent::start::RunningAgent{target, 0,
                                           agent::AgentHandle::create(std::move(config), token)};
    };
    return d;
  }
  fs::path config() const { return tmp.dir / "config.toml"; }
  fs::path token() const { return tmp.dir / "auth.token"; }
};

TEST(RunAgent, HeadlessRunKeepsTheAgentUntilStoppedThenShutsItDownInOrder) {
  tavrine_p2p_proto::testing::LogCapture log;
  Headless headless;
  Rig r;
  runtime::CancellationToken stop;
  auto run = r.rt.spawn(run_agent(r.config(), r.token(), {}, stop, r.deps()));
  // Virtual time: half a minute passes at once and shows that no timer ends the run.
  r.rt.advance(30s);
  r.rt.run_until_stalled();
  EXPECT_FALSE(run.is_finished());
  EXPECT_EQ(r.starts, 1);
  EXPECT_TRUE(log.matching("Shutting down agent").empty());
  stop.cancel();
  auto result = r.rt.run_until(std::move(run));
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << result->error();
  EXPECT_TRUE(fs::exists(r.config()));
  EXPECT_FALSE(fs::exists(r.token()));
  auto lines = log.matching("");
  std::vector<std::string> order = {"Loading or generating agent config",
                                    "I am ",
                                    "Agent connected successfully",
                                    "Shutting down agent and resetting DNS",
                                    "Shutdown agent.",
                                    "Agent shut down.",
                                    "gRPC server shut down"};
  // Walks the log once, moving to the next expected text at each match; other lines may lie
  // between, but a wrong order leaves `at` short of 7.
  std::size_t at = 0;
  for (const auto& l : lines)
    if (at < order.size() && l.find(order[at]) != std::string::npos) ++at;
  EXPECT_EQ(at, order.size()) << "missing: " << (at < order.size() ? order[at] : "");
  EXPECT_EQ(log.matching("gRPC server disabled").size(), 1u);
}

TEST(RunAgent, InterruptCancelsTheHeadlessRun) {
  Headless headless;
  Rig r;
  auto deps = r.deps();
  runtime::CancellationToken interrupt;
  deps.interrupt = interrupt;
  // With no stop token from outside, the run makes its own, and the interrupt has to reach that
  // one.
  auto run = r.rt.spawn(run_agent(r.config(), r.token(), {}, std::nullopt, std::move(deps)));
  r.rt.run_until_stalled();
  EXPECT_FALSE(run.is_finished());
  interrupt.cancel();
  auto result = r.rt.run_until(std::move(run));
  ASSERT_TRUE(result && *result);
}

TEST(RunAgent, FailedStartEndsTheRunWithTheConnectError) {
  tavrine_p2p_proto::testing::LogCapture log;
  Headless headless;
  Rig r;
  r.start_fails = true;
  runtime::CancellationToken stop;
  auto result = r.rt.run_until(run_agent(r.config(), r.token(), {}, stop, r.deps()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to start agent: failed to bind p2p endpoint: busy");
  EXPECT_TRUE(stop.is_cancelled());
  EXPECT_TRUE(log.matching("Shutting down agent").empty());
}

TEST(RunAgent, SlowShutdownIsAbandonedAfterThreeSeconds) {
  tavrine_p2p_proto::testing::LogCapture log;
  Headless headless;
  Rig r;
  // The held gate keeps the router's part of the shutdown from finishing, so the 3 s bound has to
  // end the wait.
  r.router->gate->held = true;
  runtime::CancellationToken stop;
  auto run = r.rt.spawn(run_agent(r.config(), r.token(), {}, stop, r.deps()));
  r.rt.run_until_stalled();
  stop.cancel();
  // Lets the run reach the shutdown and arm its timer before the clock is read; the virtual clock
  // then allows an exact comparison.
  r.rt.run_until_stalled();
  auto began = r.rt.now();
  auto result = r.rt.run_until(std::move(run));
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(r.rt.now() - began, runtime::Duration(3s));
  EXPECT_EQ(log.matching("Agent shutdown did not finish within 3s; exiting with an incomplete "
                         "teardown")
                .size(),
            1u);
  EXPECT_TRUE(log.matching("Agent shut down.").empty());
  // The abandoned shutdown task still waits on the gate; this lets it go on.
  r.router->gate->release();
}

TEST(RunAgent, AutoConnectOffStartsNoAgentAndJoinKeysNeedTheControllerClient) {
  Headless headless;
  Rig r;
  {
    // Written before the run so that the load finds auto-connect off; a generated configuration
    // would start the agent. The block closes the stream, which flushes the file.
    std::ofstream out(r.config());
    auto cfg = agent::config::AgentConfig(tavrine_p2p_proto::identity::Identity::generate());
    cfg.auto_connect = false;
    out << *cfg.serialize();
  }
  runtime::CancellationToken stop;
  // `join_networks` is empty in these deps, so the key cannot be used and the run ends by itself,
  // without a stop from the test.
  auto result =
      r.rt.run_until(run_agent(r.config(), r.token(), {"tavrine_jk_AAAA"}, stop, r.deps()));
  EXPECT_EQ(r.starts, 0);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to join: "));
  EXPECT_TRUE(stop.is_cancelled());
}

// The join through the controller client, run to its end or abandoned by a stop; either way its
// task is dropped once.
TEST(ConnectTask, JoinKeysAreJoinedUnlessTheServiceStops) {
  struct Case {
    const char* name;
    bool held;
    std::optional<std::string> error;
    const char* line;
  };
  const Case cases[] = {
      {"joined", false, std::nullopt, "Joined 2 network(s) via join key(s)"},
      {"stopped meanwhile", true, "Failed to join: the service is stopping",
       "Failed to join: the service is stopping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavrine_p2p_proto::testing::LogCapture log;
    runtime::ManualRuntime rt;
    // Never notified, so the held join can end only by being dropped.
    runtime::Notify never;
    int frames = 0, frames_ended = 0;
    struct Frame {
      int* ended;
      // Counts how often the coroutine's locals are destroyed: 0 would be a leaked join, 2 a frame
      // destroyed twice.
      ~Frame() { ++*ended; }
    };
    JoinNetworks join = [&](grpc::ServerContext, std::vector<std::string> keys)
        -> runtime::Task<std::expected<std::size_t, grpc::JoinFailure>> {
      ++frames;
      Frame frame{&frames_ended};
      if (c.held) co_await never.notified();
      co_return keys.size();
    };
    runtime::CancellationToken stop;
    // With auto-connect off the starter is not called, and the fake join ignores the context, so
    // both can be empty. Without `serving` there is no gate to wait for.
    auto run =
        rt.spawn(connect_task({}, {}, {"tavrine_jk_AAAA", "tavrine_jk_BBBB"}, stop, false, join));
    rt.run_until_stalled();
    if (c.held) {
      EXPECT_FALSE(run.is_finished());
      stop.cancel();
    }
    auto result = rt.run_until(std::move(run));
    ASSERT_TRUE(result);
    if (c.error) {
      ASSERT_FALSE(*result);
      EXPECT_EQ(result->error(), *c.error);
      EXPECT_TRUE(stop.is_cancelled());
    } else {
      EXPECT_TRUE(*result) << result->error();
    }
    EXPECT_EQ(log.matching(c.line).size(), 1u);
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(frames_ended, 1);
  }
}

TEST(RunAgent, BadPathsAndConfigurationEndTheRunBeforeAnythingStarts) {
  Rig r;
  // The bytes 0xff and 0xfe occur nowhere in UTF-8, so the path check rejects the name.
  auto bad = fs::path(std::string("/tmp/\xff\xfe.toml"));
  auto result = r.rt.run_until(run_agent(bad, r.token(), {}, std::nullopt, r.deps()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Invalid config path");
  result = r.rt.run_until(run_agent(r.config(), bad, {}, std::nullopt, r.deps()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Invalid token path");
  { std::ofstream empty(r.config()); }
  // An empty file exists, so the run tries to load it and fails instead of generating a new
  // configuration over it.
  result = r.rt.run_until(run_agent(r.config(), r.token(), {}, std::nullopt, r.deps()));
  ASSERT_FALSE(result);
  EXPECT_EQ(r.starts, 0);
}

// The served run: the API's StartAgent and StopAgent act on the very agent slot the run body
// stops at the end, and every call is checked against the run's token file.
TEST(RunAgent, ServesTheApiHandlersOverTheRunsOwnAgent) {
  tavrine_p2p_proto::testing::LogCapture log;
  ::setenv("TAVRINE_API_LISTEN", "127.0.0.1:0", 1);
  Rig r;
  {
    auto cfg = agent::config::AgentConfig(tavrine_p2p_proto::identity::Identity::generate());
    // Auto-connect off leaves the first start to the API; otherwise the first StartAgent could
    // find an agent already connected.
    cfg.auto_connect = false;
    ASSERT_TRUE(cfg.save(r.config()));
  }
  auto deps = r.deps();
  // Written on a runtime thread and polled here, hence atomic; the loop below gives the bind 3000
  // sleeps of 1 ms, about 3 s, before the test fails.
  std::atomic<int> port{0};
  deps.on_listening = [&](std::uint16_t p) { port = p; };
  runtime::CancellationToken stop;
  // Real threads, because the client's calls block the test thread while the run answers them.
  auto rt = runtime::Runtime::multi_thread(2);
  auto run = rt.spawn(run_agent(r.config(), r.token(), {}, stop, std::move(deps)));
  for (int i = 0; i < 3000 && port == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_NE(port, 0);
  auto url = "http://127.0.0.1:" + std::to_string(port.load()) + "/";
  auto client = grpc::GrpcClient::create(r.token(), std::nullopt, url);
  ASSERT_TRUE(client);
  constexpr std::string_view kStart = "/tavrine.agent.v1.AgentService/StartAgent";
  constexpr std::string_view kStop = "/tavrine.agent.v1.AgentService/StopAgent";
  using grpc::av1::StartAgentResponse;
  using grpc::av1::StopAgentResponse;

  auto started = client->call<StartAgentResponse>(kStart, grpc::av1::StartAgentRequest{});
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_TRUE(started->success) << started->message;
  auto again = client->call<StartAgentResponse>(kStart, grpc::av1::StartAgentRequest{});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->success);
  EXPECT_EQ(again->message, "Agent is already connected");
  auto stopped = client->call<StopAgentResponse>(kStop, grpc::av1::StopAgentRequest{});
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->success) << stopped->message;
  started = client->call<StartAgentResponse>(kStart, grpc::av1::StartAgentRequest{});
  ASSERT_TRUE(started && started->success);
  // The first and the last StartAgent reach the starter; the repeated one in between is answered
  // without it.
  EXPECT_EQ(r.starts, 2);

  auto stranger = grpc::GrpcClient::create(r.tmp.dir / "other.token", std::nullopt, url);
  { std::ofstream(r.tmp.dir / "other.token") << std::string(48, 'a'); }
  // The token file is there but holds another token, so the call reaches the server and is refused
  // there.
  auto refused = stranger->call<StartAgentResponse>(kStart, grpc::av1::StartAgentRequest{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status.code, rpc::grpc::Code::Unauthenticated);

  stop.cancel();
  auto result = rt.block_on(std::move(run));
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << result->error();
  // One line, although two agents were shut down: the first was stopped through StopAgent, and
  // this line comes from the end of the run.
  EXPECT_EQ(log.matching("Shutting down agent and resetting DNS").size(), 1u);
  EXPECT_EQ(log.matching("Shutdown signal received, starting graceful shutdown").size(), 1u);
  auto saved = agent::config::AgentConfig::load(r.config());
  ASSERT_TRUE(saved);
  ::unsetenv("TAVRINE_API_LISTEN");
}

// Another run already serves on the port (the service, while an administrator starts one by
// hand): this run ends with the bind's error and starts no agent, whose start and stop would
// clear the running one's firewall rules and DNS state.
TEST(RunAgent, APortAlreadyServedEndsTheRunBeforeAnyAgentStarts) {
  tavrine_p2p_proto::testing::LogCapture log;
  base::testing::LoopbackTcp taken;
  ASSERT_NE(taken.port(), 0);
  ::setenv("TAVRINE_API_LISTEN", ("127.0.0.1:" + std::to_string(taken.port())).c_str(), 1);
  Rig r;
  runtime::CancellationToken stop;
  auto rt = runtime::Runtime::multi_thread(2);
  auto result = rt.block_on(run_agent(r.config(), r.token(), {}, stop, r.deps()));
  ::unsetenv("TAVRINE_API_LISTEN");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "gRPC server failed: Failed to bind gRPC server: Address already in use (os error 98)");
  // The refused bind kept the gate shut; the absent connect line shows that no start was even
  // tried.
  EXPECT_EQ(r.starts, 0);
  EXPECT_TRUE(log.matching("Connecting to networks").empty());
  EXPECT_TRUE(log.matching("Shutting down agent").empty());
}

// The join's save of the shared secret: a save that cannot write its file ends the join with the
// save's own text, which the user then reads after "Failed to join: "; the secret shows nowhere.
TEST(SaveConfigWithSharedSecret, AFailedSaveEndsTheJoinWithItsText) {
  TempDir tmp;
  agent::config::AgentConfig config(tavrine_p2p_proto::identity::Identity::generate());
  config.controller.emplace();
  config.controller->shared_secret = agent::config::SecretString(std::string_view("join-secret-1"));

  EXPECT_TRUE(save_config_with_shared_secret(config.save(tmp.dir / "config.toml")));

  tavrine_p2p_proto::testing::LogCapture log;
  // The parent folder is missing, and saving does not create it, so the write must fail.
  auto saved = config.save(tmp.dir / "missing" / "config.toml");
  ASSERT_FALSE(saved);
  const std::string text = saved.error().to_string();
  auto joined = save_config_with_shared_secret(std::move(saved));
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().message, text);
  EXPECT_EQ(grpc::join_error_message(joined.error()), "Failed to join: " + text);
  EXPECT_EQ(log.matching("Failed to save config with shared_secret: " + text).size(), 1u);
  // The secret is part of the configuration being saved, so both the error text and the log are
  // searched for it.
  EXPECT_EQ(text.find("join-secret-1"), std::string::npos);
  EXPECT_TRUE(log.matching("join-secret-1").empty());
  EXPECT_FALSE(fs::exists(tmp.dir / "missing"));
}

}  // namespace
}  // namespace tavrine_agent::cli::service_runtime
