#include "tavrine-agent/agent/network_switch.hpp"

#include <gtest/gtest.h>

#include "runtime/manual.hpp"
#include "tavrine-agent/agent/agent_testing.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::agent {
namespace {

using testing::test_config;

enum class Driver { Succeed, NotFound, DropReply, Gone };

struct Seen {
  int commands = 0;
  std::string kind;
  std::string url;
};

runtime::Task<void> fake_driver(EventReceiver rx, Driver mode, Seen* seen) {
  while (auto ev = co_await rx.recv()) {
    auto* cmd = std::get_if<event::Command>(&*ev);
    if (!cmd) continue;
    auto answer = [&](const base::Url& url, ReplySender& reply, std::string kind) {
      ++seen->commands;
      seen->kind = std::move(kind);
      seen->url = std::string(url.href());
      if (mode == Driver::Succeed) (void)reply.send(CommandResult{});
      if (mode == Driver::NotFound)
        (void)reply.send(
            std::unexpected(AgentError::with_url(AgentError::Kind::NetworkNotFound, url)));
    };
    if (auto* c = std::get_if<command::EnableNetwork>(&cmd->command))
      answer(c->config_url, c->reply, "enable");
    if (auto* c = std::get_if<command::DisableNetwork>(&cmd->command))
      answer(c->config_url, c->reply, "disable");
    if (auto* c = std::get_if<command::RemoveNetwork>(&cmd->command))
      answer(c->config_url, c->reply, "remove");
  }
}

EventReceiver take_events(AgentHandle& agent) {
  auto state = lock_state(agent.shared(), "test");
  EventReceiver rx = std::move(*state->event_rx);
  state->event_rx.reset();
  return rx;
}

struct Case {
  const char* name;
  NetworkSwitch change;
  std::string typed;
  Driver driver;
  bool success;
  std::string message;
  int commands;
  std::string command_url;
};

TEST(SwitchNetwork, RepliesForEveryOutcome) {
  using enum NetworkSwitch;
  const std::vector<Case> cases = {
      {"enable, credentials masked", Enable, "https://user:s3cret@example.com/net.toml",
       Driver::Succeed, true, "Network 'https://****@example.com/net.toml' enabled successfully", 1,
       "https://example.com/net.toml"},
      {"disable", Disable, "file:///etc/tavrine/net.toml", Driver::Succeed, true,
       "Network 'file:///etc/tavrine/net.toml' disabled successfully", 1,
       "file:///etc/tavrine/net.toml"},
      {"remove", Remove, "https://example.com:443/a", Driver::Succeed, true,
       "Network 'https://example.com:443/a' removed successfully", 1, "https://example.com/a"},
      {"remove refuses controller networks in any case", Remove, "CONTROLLER://5f0c",
       Driver::Succeed, false,
       "Failed to remove network 'CONTROLLER://5f0c': Controller-managed networks cannot be "
       "added or removed manually: controller://5f0c",
       0, ""},
      {"disable passes controller networks on", Disable, "controller://5f0c", Driver::Succeed, true,
       "Network 'controller://5f0c' disabled successfully", 1, "controller://5f0c"},
      {"unknown network", Enable, "https://example.com/b", Driver::NotFound, false,
       "Failed to enable network 'https://example.com/b': Network not found: "
       "https://example.com/b",
       1, "https://example.com/b"},
      {"not a URL", Disable, "example.com/net.toml", Driver::Succeed, false,
       "Failed to disable network 'example.com/net.toml': Configuration parse error: Failed to "
       "parse URL: relative URL without a base",
       0, ""},
      {"reply dropped", Remove, "https://example.com/a", Driver::DropReply, false,
       "Failed to remove network 'https://example.com/a': Configuration parse error: Agent "
       "driver reply channel closed",
       1, "https://example.com/a"},
      {"driver gone", Enable, "https://example.com/a", Driver::Gone, false,
       "Failed to enable network 'https://example.com/a': Configuration parse error: Agent "
       "driver is not running",
       0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavrine_p2p_proto::testing::LogCapture log;
    runtime::ManualRuntime rt;
    auto agent = AgentHandle::create(test_config(), runtime::CancellationToken());
    Seen seen;
    auto rx = take_events(agent);
    std::optional<runtime::JoinHandle<void>> driver;
    if (c.driver == Driver::Gone) {
      auto gone = std::move(rx);
    } else {
      driver = rt.spawn(fake_driver(std::move(rx), c.driver, &seen));
    }
    auto clone = [&]() -> runtime::Task<std::optional<AgentHandle>> { co_return agent.clone(); };
    auto reply = rt.block_on(switch_network_request(clone, c.change, c.typed));
    EXPECT_EQ(reply.success, c.success);
    EXPECT_EQ(reply.message, c.message);
    EXPECT_EQ(seen.commands, c.commands);
    EXPECT_EQ(seen.url, c.command_url);
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(lock_state(agent.shared(), "test")->handle_count, 0u);
  }
}

TEST(SwitchNetwork, NoAgentChangesNothingAndLogsOnce) {
  tavrine_p2p_proto::testing::LogCapture log;
  runtime::ManualRuntime rt;
  auto none = []() -> runtime::Task<std::optional<AgentHandle>> { co_return std::nullopt; };
  auto reply = rt.block_on(switch_network_request(none, NetworkSwitch::Remove, "https://u:p@x/a"));
  EXPECT_FALSE(reply.success);
  EXPECT_EQ(reply.message, "Agent is not running");
  EXPECT_EQ(log.matching("Remove network request received: https://****@x/a").size(), 1u);

  auto agent = AgentHandle::create(test_config(), runtime::CancellationToken());
  Seen seen;
  auto driver = rt.spawn(fake_driver(take_events(agent), Driver::Succeed, &seen));
  auto clone = [&]() -> runtime::Task<std::optional<AgentHandle>> { co_return agent.clone(); };
  reply = rt.block_on(switch_network_request(clone, NetworkSwitch::Enable, "HTTPS://u:p@X.org/a"));
  EXPECT_TRUE(reply.success);
  EXPECT_EQ(seen.kind, "enable");
  // The success line names the network in its normalised form, without user information.
  EXPECT_EQ(log.matching("Network 'https://x.org/a' enabled successfully").size(), 1u);
}

}  // namespace
}  // namespace tavrine_agent::agent
