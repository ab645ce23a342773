// The agent run body: what the agent process does from start to stop, as the installed service
// or in the foreground. It loads (or generates) the configuration, spawns the connect task that
// starts the agent and joins networks, serves the local API until the stop token is cancelled
// (or, with the server disabled, waits for that token), then waits for the connect task and
// stops the agent within 3 s.
//
// Flow: `run_agent` runs on the caller's task on a multi-threaded runtime; the connect task, the
// API server's connections, the interrupt watcher and the agent shutdown task are tasks of their
// own there.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/cancellation.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "tavrine-agent/agent/config.hpp"
#include "tavrine-agent/grpc/server.hpp"
#include "tavrine-agent/grpc/server_frame.hpp"

namespace tavrine_agent::cli::service_runtime {

inline constexpr std::chrono::seconds kAgentShutdownTimeout{3};

// Joins with the given keys; the number of networks joined, or why not. Empty in a build without
// the controller client.
using JoinNetworks = std::function<runtime::Task<std::expected<std::size_t, grpc::JoinFailure>>(
    grpc::ServerContext, std::vector<std::string>)>;

// The join's check of the configuration save that stores the controller's shared secret: a
// success lets the join go on; a failure, logged at trace level, ends the join with the save
// error's text (it names the file and the cause, never the secret).
std::expected<void, grpc::JoinFailure> save_config_with_shared_secret(
    std::expected<void, agent::config::ConfigError> saved);

// The handler factory of the local API server (grpc::ServeOptions::handlers).
using HandlerFactory =
    std::function<std::shared_ptr<grpc::AgentService>(std::shared_ptr<const grpc::ApiService>)>;

// What the run body builds on; the composition root fills it with production parts.
struct RunDeps {
  grpc::AgentStarter start_agent;
  // The handlers served; empty: the local API handlers over `start_agent` and `stop_agent`.
  HandlerFactory handlers;
  // The stop sequence of StopAgent; empty: the production one.
  grpc::AgentStopper stop_agent;
  JoinNetworks join_networks;
  // Cancelled when a console interrupt (Ctrl+C, or a termination signal in the foreground)
  // arrives; absent: interrupts are not watched.
  std::optional<runtime::CancellationToken> interrupt;
  // Told the API server's port once it listens (tests listen on port 0).
  std::function<void(std::uint16_t)> on_listening;
  // Called once when the run is up: the API listener bound (or the server disabled) and the
  // agent started (or auto-connect off). Never called for a run that fails before that.
  std::function<void()> on_ready;
};

// What the run body starts from: the local API's context (work folder, shared state with the
// loaded configuration, the stop token), the join keys and whether to connect at once.
struct ServiceRuntime {
  grpc::ServerContext service;
  std::vector<std::string> join_keys;
  runtime::CancellationToken stop_token;
  bool auto_connect = true;
};

// Loads (or generates) the configuration and builds the ServiceRuntime; nothing is started.
// Errors: "Invalid {} path", the configuration error.
std::expected<ServiceRuntime, std::string> prepare_service_runtime(
    const std::filesystem::path& config_path, const std::filesystem::path& token_path,
    std::vector<std::string> join_keys, runtime::CancellationToken stop_token);

// Errors: those of prepare_service_runtime, "agent service startup task failed: {}", the connect
// task's error, "gRPC server failed: {}".
runtime::Task<std::expected<void, std::string>> run_agent(
    std::filesystem::path config_path, std::filesystem::path token_path,
    std::vector<std::string> join_keys, std::optional<runtime::CancellationToken> stop_token,
    RunDeps deps);

// The connect task body: starts the agent when `auto_connect`, then joins with the keys. On an
// error it cancels `stop_token` before returning. A stop during the join abandons it.
// `on_started` is called once the agent is up (at once without auto-connect), before the join.
// With `serving`, nothing starts before it yields true: a channel closed unsent (the local API
// could not listen) ends the task at once, without an error of its own.
runtime::Task<std::expected<void, std::string>> connect_task(
    grpc::ServerContext service, grpc::AgentStarter start, std::vector<std::string> join_keys,
    runtime::CancellationToken stop_token, bool auto_connect, JoinNetworks join_networks,
    std::function<void()> on_started = {},
    std::optional<runtime::oneshot::Receiver<bool>> serving = std::nullopt);

// Spawns `future` and waits at most `bound` for it; true when it ended in time (normally, by
// fault or by cancellation). On false the task runs on, detached.
runtime::Task<bool> run_with_timeout(runtime::Task<void> future, std::chrono::milliseconds bound);

}  // namespace tavrine_agent::cli::service_runtime
