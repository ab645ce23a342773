// The local API server: its shared state, the token check at start, the listener, and the
// graceful stop on the run's stop token.
//
// Flow: run_api_server runs on the run body's task. The gRPC layer spawns one task per
// connection on the same runtime; every call is authorized against the token file before its
// handler starts. Cancelling the stop token closes the listener, sends GOAWAY on every
// connection and waits for the calls in flight, at most 1 second; what is left then is dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rpc/grpc/server_session.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"
#include "tavrine-agent/agent/config.hpp"
#include "tavrine-agent/agent/inner.hpp"
#include "tavrine-agent/agent/start.hpp"
#include "tavrine-agent/grpc/agent_service.hpp"

namespace tavrine_agent::grpc {

// What the handlers share: the configuration copy, its path, the token path and the running
// agent (absent while stopped). Guarded by SharedApiServerState's asynchronous lock.
struct ApiServerState {
  agent::config::AgentConfig config;
  std::filesystem::path config_path;
  std::filesystem::path token_path;
  std::optional<agent::start::RunningAgent> agent;
};

// ApiServerState behind an asynchronous lock: waiters are served in order and may hold the lock
// across a suspension (the agent start does).
class SharedApiServerState {
 public:
  explicit SharedApiServerState(ApiServerState state) : state_(std::move(state)) {}

  class Guard {
   public:
    ApiServerState& operator*() const { return *state_; }
    ApiServerState* operator->() const { return state_; }

   private:
    friend class SharedApiServerState;
    Guard(runtime::SemaphorePermit permit, ApiServerState* state)
        : permit_(std::move(permit)), state_(state) {}
    runtime::SemaphorePermit permit_;
    ApiServerState* state_;
  };

  runtime::Task<Guard> lock();

 private:
  runtime::Semaphore lock_{1};
  ApiServerState state_;
};

struct ServerContext {
  std::filesystem::path work_dir;  // the temporary directory joined with "tavrine"
  std::shared_ptr<SharedApiServerState> state;
  runtime::CancellationToken stop;
};

// The object every handler gets: the context's work directory and state, the token path taken
// at start and a clone of the stop token.
struct ApiService {
  std::filesystem::path work_dir;
  std::shared_ptr<SharedApiServerState> state;
  std::filesystem::path token_path;
  runtime::CancellationToken stop;
};

struct ApiServerError {
  enum class Kind { TokenGeneration, Bind, Serve };
  Kind kind;
  std::string detail;
  // "Failed to generate authentication token: {}", "Failed to bind gRPC server: {}",
  // "Failed to serve gRPC API: {}".
  std::string to_string() const;
};

struct ServeOptions {
  // Builds the handlers around the service object; the default (StatusService) serves the
  // status calls and answers the others "not available yet".
  std::function<std::shared_ptr<AgentService>(std::shared_ptr<const ApiService>)> handlers;
  // The group the token file is made readable for (0640); owner only (0600) when absent.
  std::optional<unsigned> token_group;
  // Told the bound port once the listener is up (tests listen on port 0).
  std::function<void(std::uint16_t)> on_listening;
};

inline constexpr std::string_view kDefaultApiListen = "127.0.0.1:22527";

// Bounds on the API's connections: silence before the first bytes and between calls, and the
// number served at once (a quarter of the descriptor limit, 4 to kMaxApiConnections).
inline constexpr std::chrono::seconds kApiPrefaceTimeout{5};
inline constexpr std::chrono::seconds kApiIdleTimeout{60};
inline constexpr std::size_t kMaxApiConnections = 256;
std::size_t api_connection_limit();
rpc::grpc::ServerOptions server_options();

// Serves until the stop token is cancelled (then stops gracefully, at most 1 second) or the
// server fails. `TAVRINE_API_LISTEN` empty: returns at once without touching the token file.
// A token length (`TAVRINE_API_TOKEN_LEN`) outside 16..1024 fails with TokenGeneration. A listen
// address that is not loopback (a literal such as 0.0.0.0 or [::], or a name resolving
// elsewhere) fails with Bind: the API is plaintext and carries the bearer token.
// Connections are bounded (see server_options) so that local clients cannot starve the agent of
// descriptors.
runtime::Task<std::expected<void, ApiServerError>> run_api_server(ServerContext context,
                                                                  ServeOptions options = {});

inline constexpr std::string_view kAgentAlreadyConnected = "Agent is already connected";

// Why a join with join keys failed: a reason of the agent's own (the new secret was not stored),
// or, with `controller`, the controller client's failure already in its reply text.
struct JoinFailure {
  std::string message;
  bool controller = false;
};
// The one line the user sees: "Failed to join: {}" with the agent's reason, or the controller
// failure's text as it is.
std::string join_error_message(JoinFailure failure);

// Starts the agent from a copy of the state's configuration; the caller's composition of the
// agent (its component factories) sits behind it.
using AgentStarter =
    std::function<runtime::Task<std::expected<agent::start::RunningAgent, agent::AgentError>>(
        agent::config::AgentConfig config, std::filesystem::path config_path)>;

// Starts the agent unless one runs, holding the state lock for the whole start so that status
// calls and a second start wait for it. Errors: "Agent is already connected" (nothing else
// happens) and "Failed to start agent: {}" with the start error's text (the slot stays empty).
runtime::Task<std::expected<void, std::string>> connect_agent(
    std::shared_ptr<SharedApiServerState> state, AgentStarter start);

// The listen text split and resolved: "host:port", "[v6]:port". Errors as Bind details.
struct ListenAddress {
  std::string ip;
  std::uint16_t port = 0;
  bool loopback = false;
};
std::expected<std::vector<ListenAddress>, std::string> resolve_listen_address(
    std::string_view text);

}  // namespace tavrine_agent::grpc
