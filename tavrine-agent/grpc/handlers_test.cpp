#include "tavrine-agent/grpc/handlers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "runtime/manual.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/poll.hpp"
#include "tavrine-agent/agent/agent_testing.hpp"
#include "tavrine-agent/grpc/stub_service.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::grpc {
namespace handlers_test {

namespace fs = std::filesystem;
using agent::testing::test_config;

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() /
           ("tavrine-handlers-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

// The server state as a plain record; connect_agent answers what the test scripts.
class FakeFrame final : public ServerFrame {
 public:
  agent::config::AgentConfig config = test_config();
  fs::path config_path;
  std::optional<agent::AgentHandle> agent;
  std::optional<runtime::oneshot::Receiver<std::expected<void, std::string>>> start_gate;
  int starts_finished = 0;

  runtime::Task<std::optional<agent::AgentHandle>> clone_running_agent() override {
    if (!agent) co_return std::nullopt;
    co_return agent->clone();
  }
  runtime::Task<std::expected<void, std::string>> connect_agent() override {
    std::expected<void, std::string> result{};
    if (start_gate) {
      auto r = co_await std::move(*start_gate);
      start_gate.reset();
      if (r) result = std::move(*r);
    }
    ++starts_finished;
    co_return result;
  }
  runtime::Task<agent::stop::StopReply> disconnect_agent() override {
    if (!agent) co_return agent::stop::StopReply{false, "Agent is already disconnected"};
    agent.reset();
    co_return agent::stop::StopReply{true, ""};
  }
  runtime::Task<Pickup> pick_up() override {
    Pickup p{config_path, std::nullopt};
    if (agent) p.agent = agent->clone();
    co_return p;
  }
  runtime::Task<agent::config::AgentConfig> change_config(
      std::function<void(agent::config::AgentConfig&)> change) override {
    change(config);
    co_return config;
  }
};

template <class M>
std::pair<bool, std::string> run(runtime::ManualRuntime& rt, OperationPtr op) {
  auto result = rt.block_on(runtime::poll_fn([&](runtime::Context& cx) { return op->poll(cx); }));
  EXPECT_TRUE(result.has_value());
  auto* m = result->message.template as<M>();
  EXPECT_NE(m, nullptr);
  return {m->success, m->message};
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Fixture {
  std::shared_ptr<FakeFrame> frame = std::make_shared<FakeFrame>();
  std::string last_filter;
  bool filter_ok = true;
  ApiHandlers handlers{frame, std::make_shared<StubAgentService>(),
                       [this](std::string_view f) -> std::expected<void, std::string> {
                         last_filter = std::string(f);
                         if (!filter_ok) return std::unexpected("invalid log filter: bad");
                         return {};
                       }};
};

TEST(StartAgentHandler, RepliesWithTheStartOutcome) {
  runtime::ManualRuntime rt;
  Fixture f;
  EXPECT_EQ(run<av1::StartAgentResponse>(rt, f.handlers.start_agent({})),
            std::make_pair(true, std::string()));
  auto [tx, rx] = runtime::oneshot::channel<std::expected<void, std::string>>();
  f.frame->start_gate.emplace(std::move(rx));
  (void)tx.send(std::unexpected(std::string("Agent is already connected")));
  EXPECT_EQ(run<av1::StartAgentResponse>(rt, f.handlers.start_agent({})),
            std::make_pair(false, std::string("Agent is already connected")));
}

TEST(StartAgentHandler, StartRunsToTheEndWhenTheCallerGoesAway) {
  runtime::ManualRuntime rt;
  Fixture f;
  auto [tx, rx] = runtime::oneshot::channel<std::expected<void, std::string>>();
  f.frame->start_gate.emplace(std::move(rx));
  auto op = std::make_shared<OperationPtr>(f.handlers.start_agent({}));
  auto caller = rt.spawn([](std::shared_ptr<OperationPtr> op) -> runtime::Task<void> {
    (void)co_await runtime::poll_fn([&](runtime::Context& cx) { return (*op)->poll(cx); });
  }(op));
  rt.run_until_stalled();
  caller.abort();  // the caller hangs up mid-start
  rt.run_until_stalled();
  op.reset();
  rt.run_until_stalled();
  EXPECT_EQ(f.frame->starts_finished, 0);
  (void)tx.send(std::expected<void, std::string>{});
  rt.run_until_stalled();
  EXPECT_EQ(f.frame->starts_finished, 1);
}

TEST(StopAgentHandler, PassesTheStopReplyOn) {
  runtime::ManualRuntime rt;
  Fixture f;
  f.frame->agent = agent::AgentHandle::create(test_config(), runtime::CancellationToken());
  EXPECT_EQ(run<av1::StopAgentResponse>(rt, f.handlers.stop_agent({})),
            std::make_pair(true, std::string()));
  EXPECT_EQ(run<av1::StopAgentResponse>(rt, f.handlers.stop_agent({})),
            std::make_pair(false, std::string("Agent is already disconnected")));
}

TEST(SetLogLevelHandler, InstallsTheTextUnchangedAndLogsTheNewFilter) {
  tavrine_p2p_proto::testing::LogCapture log;
  runtime::ManualRuntime rt;
  Fixture f;
  av1::SetLogLevelRequest req;
  req.level = " debug";
  EXPECT_EQ(run<av1::SetLogLevelResponse>(rt, f.handlers.set_log_level({{}, req})),
            std::make_pair(true, std::string()));
  EXPECT_EQ(f.last_filter, " debug");
  EXPECT_EQ(log.matching("runtime log level updated log_filter=\" debug\"").size(), 1u);
  f.filter_ok = false;
  EXPECT_EQ(run<av1::SetLogLevelResponse>(rt, f.handlers.set_log_level({{}, req})),
            std::make_pair(false, std::string("invalid log filter: bad")));
  EXPECT_EQ(log.matching("runtime log level updated").size(), 1u);
}

TEST(SetUiSettingsHandler, SavesTheServerCopyOrTheRunningAgentsConfiguration) {
  runtime::ManualRuntime rt;
  TempDir dir;
  Fixture f;
  f.frame->config_path = dir.path / "config.toml";
  av1::SetUiSettingsRequest off;
  off.notifications_enabled = false;

  // No agent: the server's copy gets a ui section holding false, and the file is written.
  EXPECT_EQ(run<av1::SetUiSettingsResponse>(rt, f.handlers.set_ui_settings({{}, off})),
            std::make_pair(true, std::string()));
  ASSERT_TRUE(f.frame->config.ui);
  EXPECT_EQ(f.frame->config.ui->notifications_enabled, false);
  EXPECT_NE(read_file(f.frame->config_path).find("[ui]\nnotifications_enabled = false\n"),
            std::string::npos);

  // Running agent: its configuration changes and is saved; the server's copy stays older.
  f.frame->agent = agent::AgentHandle::create(test_config(), runtime::CancellationToken());
  av1::SetUiSettingsRequest on;
  on.notifications_enabled = true;
  EXPECT_EQ(run<av1::SetUiSettingsResponse>(rt, f.handlers.set_ui_settings({{}, on})).first, true);
  EXPECT_EQ(agent::lock_state(f.frame->agent->shared(), "test")->config.ui->notifications_enabled,
            true);
  EXPECT_EQ(f.frame->config.ui->notifications_enabled, false);
  EXPECT_NE(read_file(f.frame->config_path).find("[ui]\nnotifications_enabled = true\n"),
            std::string::npos);
  EXPECT_EQ(agent::lock_state(f.frame->agent->shared(), "test")->handle_count, 0u);

  // A file that cannot be written: refused with the save error, the value stays in memory.
  f.frame->agent.reset();
  f.frame->config_path = dir.path / "missing" / "config.toml";
  auto [ok, message] = run<av1::SetUiSettingsResponse>(rt, f.handlers.set_ui_settings({{}, on}));
  EXPECT_FALSE(ok);
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(f.frame->config.ui->notifications_enabled, true);
}

TEST(NetworkHandlers, RefuseWithoutARunningAgent) {
  runtime::ManualRuntime rt;
  Fixture f;
  const std::string url = "https://u:p@example.com/net.toml";
  av1::AddNetworkRequest add;
  add.config_url = url;
  av1::EnableNetworkRequest enable;
  enable.config_url = url;
  av1::DisableNetworkRequest disable;
  disable.config_url = url;
  av1::RemoveNetworkRequest remove;
  remove.config_url = url;
  const std::pair<bool, std::string> refused{false, "Agent is not running"};
  EXPECT_EQ(run<av1::AddNetworkResponse>(rt, f.handlers.add_network({{}, add})), refused);
  EXPECT_EQ(run<av1::EnableNetworkResponse>(rt, f.handlers.enable_network({{}, enable})), refused);
  EXPECT_EQ(run<av1::DisableNetworkResponse>(rt, f.handlers.disable_network({{}, disable})),
            refused);
  EXPECT_EQ(run<av1::RemoveNetworkResponse>(rt, f.handlers.remove_network({{}, remove})), refused);
}

}  // namespace handlers_test
}  // namespace tavrine_agent::grpc
