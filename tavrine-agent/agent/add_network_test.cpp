#include "tavrine-agent/agent/add_network.hpp"

#include <gtest/gtest.h>

#include "runtime/manual.hpp"
#include "tavrine-agent/agent/agent_testing.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::agent {
namespace {

using testing::test_config;

// What the fake driver does with an add-network command.
enum class Driver { Succeed, Fail, DropReply, Gone };

struct Seen {
  int commands = 0;
  std::string url;
  std::optional<std::string> credentials;
};

runtime::Task<void> fake_driver(EventReceiver rx, Driver mode, Seen* seen) {
  while (auto ev = co_await rx.recv()) {
    auto* cmd = std::get_if<event::Command>(&*ev);
    if (!cmd) continue;
    auto* add = std::get_if<command::AddNetwork>(&cmd->command);
    if (!add) continue;
    ++seen->commands;
    seen->url = std::string(add->config_url.href());
    if (add->config_url_with_credentials)
      seen->credentials = std::string(add->config_url_with_credentials->expose());
    if (mode == Driver::Succeed) (void)add->reply.send(CommandResult{});
    if (mode == Driver::Fail)
      (void)add->reply.send(std::unexpected(
          AgentError::with_url(AgentError::Kind::NetworkAlreadyExists, add->config_url)));
  }
}

// The agent's event stream, taken out of the state for a fake driver to read.
EventReceiver take_events(AgentHandle& agent) {
  auto state = lock_state(agent.shared(), "test");
  EventReceiver rx = std::move(*state->event_rx);
  state->event_rx.reset();
  return rx;
}

struct Case {
  const char* name;
  std::string typed;
  Driver driver;
  bool success;
  std::string message;
  int commands;
  std::string command_url;
  std::optional<std::string> credentials;
};

TEST(AddNetwork, RepliesForEveryOutcomeWithoutCredentials) {
  const std::vector<Case> cases = {
      {"credentials split off", "https://user:s3cret@example.com/net.toml", Driver::Succeed, true,
       "Network 'https://****@example.com/net.toml' added successfully", 1,
       "https://example.com/net.toml", "https://user:s3cret@example.com/net.toml"},
      {"no credentials", "file:///etc/tavrine/net.toml", Driver::Succeed, true,
       "Network 'file:///etc/tavrine/net.toml' added successfully", 1,
       "file:///etc/tavrine/net.toml", std::nullopt},
      {"controller scheme in any case", "CoNtRoLlEr://5f0c", Driver::Succeed, false,
       "Failed to add network 'CoNtRoLlEr://5f0c': Controller-managed networks cannot be added "
       "or removed manually: controller://5f0c",
       0, "", std::nullopt},
      {"empty text", "", Driver::Succeed, false,
       "Failed to add network '': Configuration parse error: Failed to parse URL: relative URL "
       "without a base",
       0, "", std::nullopt},
      {"driver error", "https://example.com/a", Driver::Fail, false,
       "Failed to add network 'https://example.com/a': Network already exists: "
       "https://example.com/a",
       1, "https://example.com/a", std::nullopt},
      {"reply dropped", "https://example.com/a", Driver::DropReply, false,
       "Failed to add network 'https://example.com/a': Configuration parse error: Agent driver "
       "reply channel closed",
       1, "https://example.com/a", std::nullopt},
      {"driver gone", "https://example.com/a", Driver::Gone, false,
       "Failed to add network 'https://example.com/a': Configuration parse error: Agent driver is "
       "not running",
       0, "", std::nullopt},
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
    auto reply = rt.block_on(add_network_request(clone, c.typed));
    EXPECT_EQ(reply.success, c.success);
    EXPECT_EQ(reply.message, c.message);
    EXPECT_EQ(seen.commands, c.commands);
    EXPECT_EQ(seen.url, c.command_url);
    EXPECT_EQ(seen.credentials, c.credentials);
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
}

TEST(AddNetwork, NoAgentAndNormalisedSuccessLog) {
  tavrine_p2p_proto::testing::LogCapture log;
  runtime::ManualRuntime rt;
  auto none = []() -> runtime::Task<std::optional<AgentHandle>> { co_return std::nullopt; };
  auto reply = rt.block_on(add_network_request(none, "https://example.com/a"));
  EXPECT_FALSE(reply.success);
  EXPECT_EQ(reply.message, "Agent is not running");

  auto agent = AgentHandle::create(test_config(), runtime::CancellationToken());
  Seen seen;
  auto rx = take_events(agent);
  auto driver = rt.spawn(fake_driver(std::move(rx), Driver::Succeed, &seen));
  auto clone = [&]() -> runtime::Task<std::optional<AgentHandle>> { co_return agent.clone(); };
  reply = rt.block_on(add_network_request(clone, "HTTPS://Example.COM/a"));
  EXPECT_EQ(reply.message, "Network 'HTTPS://Example.COM/a' added successfully");
  EXPECT_EQ(log.matching("Network 'https://example.com/a' added successfully").size(), 1u);
  EXPECT_EQ(log.matching("Add network request received: HTTPS://Example.COM/a").size(), 1u);
  // The request's handle was released: only the test's own handle count is left.
  EXPECT_EQ(lock_state(agent.shared(), "test")->handle_count, 0u);
}

}  // namespace
}  // namespace tavrine_agent::agent
