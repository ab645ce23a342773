// The agent run body: what the agent process does from start to stop, as the installed service
// or in the foreground. It loads (or generates) the configuration, spawns the connect task that
// starts the agent and joins networks, serves the local API until the stop token is cancelled
// (or, with the server disabled, waits for that token), then waits for the connect task and
// stops the agent within 3 s.
//
// Flow: `run_agent` runs on the caller's task on a multi-threaded runtime; the connect task, the
// API server's connections and the agent shutdown task are tasks of their own there.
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

#include "rpc/grpc/service.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/task.hpp"
#include "tavrine-agent/cli/service_state.hpp"

namespace tavrine_agent::cli::service_runtime {

inline constexpr std::chrono::seconds kApiShutdownGrace{1};
inline constexpr std::chrono::seconds kAgentShutdownTimeout{3};
inline constexpr std::uint64_t kDefaultApiTokenLen = 24;
// A new token needs a random buffer of this many bytes at most.
inline constexpr std::uint64_t kMaxApiTokenLen = 4096;

struct ApiServerError {
  enum class Kind { TokenGeneration, Bind, Serve };
  Kind kind;
  std::string detail;
  // "Failed to generate authentication token: {}", "Failed to bind gRPC server: {}",
  // "Failed to serve gRPC API: {}".
  std::string to_string() const;
};

// Joins with the given keys; the number of networks joined, or the user's error text. Empty in a
// build without the controller client.
using JoinNetworks = std::function<runtime::Task<std::expected<std::size_t, std::string>>(
    service_state::ApiServiceContext, std::vector<std::string>)>;

// What the run body builds on; the composition root fills it with production parts.
struct RunDeps {
  service_state::AgentStarter start_agent;
  // The local API service served for the context.
  std::function<std::shared_ptr<rpc::grpc::Service>(const service_state::ApiServiceContext&)>
      api_service;
  JoinNetworks join_networks;
  // Cancelled when a console interrupt (Ctrl+C, or a termination signal in the foreground)
  // arrives; absent: interrupts are not watched.
  std::optional<runtime::CancellationToken> interrupt;
};

// Errors: "Invalid {} path", the configuration error, "agent service startup task failed: {}",
// the connect task's error, "gRPC server failed: {}".
runtime::Task<std::expected<void, std::string>> run_agent(
    std::filesystem::path config_path, std::filesystem::path token_path,
    std::vector<std::string> join_keys, std::optional<runtime::CancellationToken> stop_token,
    RunDeps deps);

// The connect task body: starts the agent when `auto_connect`, then joins with the keys. On an
// error it cancels `stop_token` before returning. A stop during the join abandons it.
runtime::Task<std::expected<void, std::string>> connect_task(
    service_state::ApiServiceContext service, std::vector<std::string> join_keys,
    runtime::CancellationToken stop_token, bool auto_connect, JoinNetworks join_networks);

// Makes sure the token file at `path` exists and holds a token; creates one of `len` random
// bytes (lower-case hex, mode 0600, written atomically) when it is missing or empty. The
// configured path only: a token elsewhere would not be the one requests are checked against.
std::expected<void, std::string> ensure_api_token(const std::filesystem::path& path,
                                                  std::uint64_t len);

// The header check of the served API: the request's bearer token against the token file, read
// afresh on every request.
std::function<std::optional<rpc::grpc::Status>(const rpc::grpc::Metadata&)> token_header_check(
    std::filesystem::path token_path);

// Spawns `future` and waits at most `bound` for it; true when it ended in time (normally, by
// fault or by cancellation). On false the task runs on, detached.
runtime::Task<bool> run_with_timeout(runtime::Task<void> future, std::chrono::milliseconds bound);

}  // namespace tavrine_agent::cli::service_runtime
