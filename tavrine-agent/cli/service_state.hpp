// The local API server's shared state: the configuration the service holds, its paths, and the
// running agent, behind one asynchronous first-come first-served lock. The connect task and the
// StartAgent handler start the agent through `connect_agent`; the service run takes the agent out
// at stop.
//
// Lock order: this state's lock, then the agent's own state lock.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/cancellation.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"
#include "tavrine-agent/agent/config.hpp"
#include "tavrine-agent/agent/error.hpp"
#include "tavrine-agent/agent/start.hpp"

namespace tavrine_agent::cli::service_state {

inline constexpr std::string_view kAlreadyConnected = "Agent is already connected";

// Starts an agent from a configuration and its file's path: the composition root's
// `Agent::start` with every production component.
using AgentStarter = std::function<
    runtime::Task<std::expected<agent::start::RunningAgent, agent::error::ContextError>>(
        agent::config::AgentConfig, std::filesystem::path)>;

struct ApiServerState {
  ApiServerState(agent::config::AgentConfig cfg, std::string cfg_path, std::string tok_path,
                 AgentStarter starter)
      : config(std::move(cfg)),
        config_path(std::move(cfg_path)),
        token_path(std::move(tok_path)),
        start_agent(std::move(starter)) {}

  runtime::Semaphore lock{1};
  // Guarded by `lock`.
  agent::config::AgentConfig config;
  std::string config_path;
  std::string token_path;
  std::optional<agent::start::RunningAgent> agent;
  // Set once at construction.
  const AgentStarter start_agent;
};

struct ApiServiceContext {
  std::filesystem::path working_directory;
  std::shared_ptr<ApiServerState> state;
  runtime::CancellationToken stop_token;
};

// Builds the state (no agent) and the context; the working directory is the system temporary
// directory joined with "tavrine".
ApiServiceContext new_api_service_context(agent::config::AgentConfig config,
                                          std::string config_path, std::string token_path,
                                          runtime::CancellationToken stop_token,
                                          AgentStarter starter);

// Holds the state's lock for the whole start. An agent already held: fails with exactly
// "Agent is already connected". A failed start: "Failed to start agent: {}".
runtime::Task<std::expected<void, std::string>> connect_agent(
    std::shared_ptr<ApiServerState> state);

// Under the caller's hold of the state lock: replaces the state's configuration with the
// running agent's (read under the agent's own lock, label "grpc_sync_config_from_agent").
void grpc_sync_config_from_agent(ApiServerState& state, const agent::start::RunningAgent& agent);

}  // namespace tavrine_agent::cli::service_state
