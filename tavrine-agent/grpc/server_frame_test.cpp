/*
 * Drives a ServerFrame over real shared state, with fake start and stop functions that only count
 * their calls. A single test walks one agent through a failed start, a start, a refused second
 * start, a configuration change, a stop and a refused second stop, and each step relies on the
 * state left by the one before.
 */
#include "tavrine-agent/grpc/server_frame.hpp"

#include <gtest/gtest.h>

#include "runtime/manual.hpp"
#include "tavrine-agent/agent/agent_testing.hpp"
#include "tavrine-p2p-proto/testing_log.hpp"

namespace tavrine_agent::grpc {
namespace {

using agent::testing::test_config;
using agent::testing::url;

// Shared with the fakes through a raw pointer, so it must outlive the frame; the test declares it
// first. `fail` is read at each start and can be flipped between calls.
struct Starts {
  int calls = 0;
  bool fail = false;
  int stops = 0;
};

std::shared_ptr<ServerFrame> frame_over(std::shared_ptr<SharedApiServerState> state, Starts* s) {
  AgentStarter start = [s](agent::config::AgentConfig config, std::filesystem::path)
      -> runtime::Task<std::expected<agent::start::RunningAgent, agent::AgentError>> {
    // Counted before the failure check, so failed attempts are included.
    ++s->calls;
    if (s->fail)
      co_return std::unexpected(agent::AgentError::wrapped("failed to bind p2p endpoint: busy"));
    // The stop target is non-null because disconnect_agent skips the stopper for a null one, and
    // the stop count would stay at 0.
    agent::start::RunningAgent running{std::make_shared<agent::stop::StopTarget>(), 0,
                                       agent::AgentHandle::create(std::move(config), {})};
    co_return running;
  };
  AgentStopper stop = [s](std::shared_ptr<agent::stop::StopTarget>) -> runtime::Task<void> {
    ++s->stops;
    co_return;
  };
  return make_server_frame(std::move(state), std::move(start), std::move(stop));
}

TEST(ServerFrame, StartsOnceStopsOnceAndKeepsTheAgentsConfiguration) {
  tavrine_p2p_proto::testing::LogCapture log;
  runtime::ManualRuntime rt;
  auto state = std::make_shared<SharedApiServerState>(
      ApiServerState{test_config(), "config.toml", "auth.token", std::nullopt});
  Starts s;
  auto frame = frame_over(state, &s);

  s.fail = true;
  auto failed = rt.block_on(frame->connect_agent());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to start agent: failed to bind p2p endpoint: busy");
  EXPECT_EQ(log.matching("Failed to start agent: failed to bind p2p endpoint: busy").size(), 1u);
  // The failed start left the slot empty, so there is no handle to clone.
  EXPECT_FALSE(rt.block_on(frame->clone_running_agent()));

  s.fail = false;
  EXPECT_TRUE(rt.block_on(frame->connect_agent()));
  auto again = rt.block_on(frame->connect_agent());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Agent is already connected");
  // One failed start plus one successful start; the refused third attempt returned before reaching
  // the starter.
  EXPECT_EQ(s.calls, 2);

  // A change the running agent made is in the server's copy after the stop.
  {
    // The scope ends the hold on the agent's state before the disconnect, which locks that same
    // state to copy the configuration.
    auto handle = rt.block_on(frame->clone_running_agent());
    ASSERT_TRUE(handle);
    auto inner = agent::lock_state(handle->shared(), "test");
    inner->config.network.emplace(url("https://example.com/n"),
                                  network::Network(url("https://example.com/n"), std::nullopt));
  }
  auto stopped = rt.block_on(frame->disconnect_agent());
  EXPECT_TRUE(stopped.success);
  EXPECT_EQ(s.stops, 1);
  // A change that does nothing serves as a read of the server's copy: the network added through
  // the agent's handle is there after the stop.
  EXPECT_EQ(rt.block_on(frame->change_config([](auto&) {})).network.size(), 1u);
  auto twice = rt.block_on(frame->disconnect_agent());
  EXPECT_FALSE(twice.success);
  EXPECT_EQ(twice.message, "Agent is already disconnected");
  // Still 1, since the second disconnect found an empty slot and returned before the stopper.
  EXPECT_EQ(s.stops, 1);
}

}  // namespace
}  // namespace tavrine_agent::grpc
