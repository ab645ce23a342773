/*
 * Runs the agent process from loading its configuration to tearing the agent down. The serving
 * side and the connect task meet through a one-shot channel and the shared stop token: once the
 * API listens, the channel lets the connect task start the agent and join networks. A connect
 * error cancels the token, which ends the serving; a failed bind sends `false`, which ends the
 * connect task. The agent lives in a slot of the locked shared state, which the run empties after
 * the connect task has ended.
 */
#include "tavrine-agent/cli/service_runtime.hpp"

#include <fmt/format.h>

#include <atomic>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "runtime/core.hpp"
#include "runtime/time.hpp"
#include "tavrine-agent/agent/bundle/names.hpp"
#include "tavrine-agent/agent/env.hpp"
#include "tavrine-agent/agent/stop.hpp"
#include "tavrine-agent/agent/update/marker.hpp"
#include "tavrine-agent/cli/build_info.hpp"
#include "tavrine-agent/cli/service.hpp"

namespace tavrine_agent::cli::service_runtime {
namespace {

constexpr std::string_view kLog = "tavrine_agent::cli::service_runtime";

using Result = std::expected<void, std::string>;

std::expected<std::string, std::string> path_to_string(const std::filesystem::path& p,
                                                       std::string_view label) {
  auto text = p.string();
  if (!base::is_utf8(text)) return std::unexpected(fmt::format("Invalid {} path", label));
  return text;
}

// Ready with the inner output, or with nothing once `stop` is cancelled (the inner is dropped).
struct UnlessStopped {
  using Joined = std::expected<std::size_t, grpc::JoinFailure>;
  runtime::Task<Joined> inner;
  runtime::WaitForCancellation stop;
  runtime::Poll<std::optional<Joined>> poll(runtime::Context& cx) {
    // The join is polled first, so one that finishes in the same wake as the stop still hands over
    // its result. While both are pending, both have been polled with this context, so either can
    // wake the task.
    if (auto r = inner.poll(cx); r.is_ready()) return std::optional(std::move(r).value());
    if (stop.poll(cx).is_ready()) return std::optional<Joined>();
    return runtime::pending;
  }
};

// Ready when either token is cancelled; an interrupt cancels the stop token too.
struct StopOrInterrupt {
  // A copy of the run's token; copies share one state, so cancelling it here reaches the server
  // and the connect task.
  runtime::CancellationToken stop;
  runtime::WaitForCancellation stop_wait;
  std::optional<runtime::CancellationToken> interrupt;
  std::optional<runtime::WaitForCancellation> interrupt_wait;
  runtime::Poll<void> poll(runtime::Context& cx) {
    if (stop_wait.poll(cx).is_ready()) return runtime::ready;
    if (interrupt_wait && interrupt_wait->poll(cx).is_ready()) {
      stop.cancel();
      return runtime::ready;
    }
    return runtime::pending;
  }
};

StopOrInterrupt shutdown_signal(const runtime::CancellationToken& stop,
                                const std::optional<runtime::CancellationToken>& interrupt) {
  StopOrInterrupt s{stop, stop.cancelled(), interrupt, std::nullopt};
  if (interrupt) s.interrupt_wait.emplace(interrupt->cancelled());
  return s;
}

// Takes the agent by value, so that the task still owns it when the caller's 3 s bound passes and
// it runs on detached.
runtime::Task<void> shutdown_task(agent::start::RunningAgent running) {
  co_await agent::stop::shutdown_agent(running.target);
  running.target.reset();
  running.agent.drop();
}

runtime::Task<void> shutdown_running_agent(const grpc::ServerContext& ctx) {
  std::optional<agent::start::RunningAgent> running;
  {
    auto guard = co_await ctx.state->lock();
    // Emptying the slot under the lock hands the agent to one stopper; the lock is released before
    // the shutdown, which may take seconds. A plain move would leave the optional engaged, with a
    // moved-from agent in it.
    running = std::exchange(guard->agent, std::nullopt);
    if (running) grpc::grpc_sync_config_from_agent(guard->config, running->agent);
  }
  if (!running) co_return;
  BASE_LOG_INFO(kLog, "Shutting down agent and resetting DNS");
  bool ended = co_await run_with_timeout(shutdown_task(std::move(*running)), kAgentShutdownTimeout);
  if (!ended) {
    BASE_LOG_WARN(
        kLog, "Agent shutdown did not finish within {}; exiting with an incomplete teardown", "3s");
  }
}

// Turns a console interrupt into the stop: the server's shutdown signal, and with the server
// disabled the only thing that ends the run besides the stop token.
runtime::Task<void> watch_interrupt(runtime::CancellationToken stop,
                                    runtime::CancellationToken interrupt) {
  auto signal = shutdown_signal(stop, interrupt);
  co_await signal;
}

}  // namespace

runtime::Task<bool> run_with_timeout(runtime::Task<void> future, std::chrono::milliseconds bound) {
  // A task of its own, because the timeout then gives up only the handle; awaited directly, the
  // shutdown would be destroyed halfway.
  auto handle = runtime::spawn(std::move(future));
  auto waited = co_await runtime::timeout(bound, std::move(handle));
  co_return waited.has_value();
}

std::expected<void, grpc::JoinFailure> save_config_with_shared_secret(
    std::expected<void, agent::config::ConfigError> saved) {
  if (saved) return {};
  std::string text = saved.error().to_string();
  BASE_LOG_TRACE(kLog, "Failed to save config with shared_secret: {}", text);
  return std::unexpected(grpc::JoinFailure{std::move(text)});
}

runtime::Task<std::expected<void, std::string>> connect_task(
    grpc::ServerContext service, grpc::AgentStarter start, std::vector<std::string> join_keys,
    runtime::CancellationToken stop_token, bool auto_connect, JoinNetworks join_networks,
    std::function<void()> on_started, std::optional<runtime::oneshot::Receiver<bool>> serving) {
  if (serving) {
    auto listening = co_await std::move(*serving);
    // A sender dropped unsent and a sent `false` both mean that the API does not listen. The stop
    // token is left alone, since run_agent does not wait on it after a failed serve.
    if (!listening || !*listening) {
      for (auto& k : join_keys) service::wipe(k);
      co_return std::expected<void, std::string>{};
    }
  }
  Result outcome;
  if (auto_connect) {
    auto connected = co_await grpc::connect_agent(service.state, std::move(start));
    if (connected) {
      BASE_LOG_INFO(kLog, "Agent connected successfully");
    } else if (connected.error() == grpc::kAgentAlreadyConnected) {
      BASE_LOG_TRACE(kLog, "Agent is already connected");
    } else {
      BASE_LOG_ERROR(kLog, "{}", connected.error());
      for (auto& k : join_keys) service::wipe(k);
      join_keys.clear();
      outcome = std::unexpected(connected.error());
    }
  }
  // Told before the join, so that a slow controller does not hold back the run's readiness.
  if (outcome && on_started) on_started();
  if (outcome && !join_keys.empty()) {
    if (!join_networks) {
      for (auto& k : join_keys) service::wipe(k);
      outcome = std::unexpected(grpc::join_error_message(
          {"joining with join keys needs the controller client, which this build lacks"}));
      BASE_LOG_ERROR(kLog, "{}", outcome.error());
    } else {
      // A stop while the join waits on the controller abandons it. The wait is named before it
      // is awaited: GCC 12 destroys the members of an aggregate built inside a co_await
      // expression twice.
      UnlessStopped join{join_networks(service, std::move(join_keys)), stop_token.cancelled()};
      auto joined = co_await std::move(join);
      // Three outcomes are nested here: an empty optional is a stop, an error inside it is a
      // failed join, and a number is the networks joined. Zero is logged but is still a success.
      if (!joined) {
        outcome = std::unexpected(grpc::join_error_message({"the service is stopping"}));
        BASE_LOG_ERROR(kLog, "{}", outcome.error());
      } else if (!*joined) {
        outcome = std::unexpected(grpc::join_error_message(std::move(joined->error())));
        BASE_LOG_ERROR(kLog, "{}", outcome.error());
      } else if (**joined == 0) {
        BASE_LOG_INFO(kLog, "Join keys supplied but no network was joined.");
      } else {
        BASE_LOG_INFO(kLog, "Joined {} network(s) via join key(s)", **joined);
      }
    }
  }
  // run_agent waits on this token; without the cancel a failed start would leave it serving with
  // no agent.
  if (!outcome) stop_token.cancel();
  co_return outcome;
}

std::expected<ServiceRuntime, std::string> prepare_service_runtime(
    const std::filesystem::path& config_path, const std::filesystem::path& token_path,
    std::vector<std::string> join_keys, runtime::CancellationToken stop_token) {
  // Both paths are checked before the load, which may write a new configuration file.
  auto config_text = path_to_string(config_path, "config");
  if (!config_text) return std::unexpected(config_text.error());
  auto token_text = path_to_string(token_path, "token");
  if (!token_text) return std::unexpected(token_text.error());
  BASE_LOG_INFO(kLog, "Loading or generating agent config from {}...", *config_text);
  auto config = agent::config::AgentConfig::load_or_generate(config_path);
  if (!config) {
    auto text = config.error().to_string();
    BASE_LOG_ERROR(kLog, "Failed to load/generate agent config: {}", text);
    return std::unexpected(text);
  }
  BASE_LOG_INFO(kLog, "Agent config loaded/generated successfully");
  BASE_LOG_INFO(kLog, "I am {}", config->identity.pk.to_string());
  agent::update::check_pending_update_marker(config_path, build_info().version);
  ServiceRuntime out;
  // A configuration without the setting connects; only an explicit false holds the agent back. It
  // is read here, before the configuration is moved into the shared state.
  out.auto_connect = config->auto_connect.value_or(true);
  out.service.work_dir = agent::bundle::default_bundle_directory();
  out.service.state = std::make_shared<grpc::SharedApiServerState>(
      grpc::ApiServerState{std::move(*config), *config_text, *token_text, std::nullopt});
  out.service.stop = stop_token;
  out.join_keys = std::move(join_keys);
  out.stop_token = std::move(stop_token);
  return out;
}

runtime::Task<std::expected<void, std::string>> run_agent(
    std::filesystem::path config_path, std::filesystem::path token_path,
    std::vector<std::string> join_keys, std::optional<runtime::CancellationToken> stop_token,
    RunDeps deps) {
  // A run without a caller's token still needs one, for the interrupt and a failed connect to
  // cancel.
  runtime::CancellationToken stop = stop_token ? *stop_token : runtime::CancellationToken();

  auto prepared = prepare_service_runtime(config_path, token_path, std::move(join_keys), stop);
  if (!prepared) co_return std::unexpected(prepared.error());
  grpc::ServerContext ctx = prepared->service;
  bool auto_connect = prepared->auto_connect;
  join_keys = std::move(prepared->join_keys);

  // Starting and serving.
  std::optional<runtime::JoinHandle<void>> interrupt_watch;
  if (deps.interrupt)
    interrupt_watch.emplace(runtime::spawn(watch_interrupt(stop, *deps.interrupt)));
  // Ready once both the agent is up and the API listens; whichever comes second tells.
  auto readiness = std::make_shared<std::atomic<int>>(2);
  // `fetch_sub` gives the old value: the first caller sees 2, the second sees 1 and calls
  // `on_ready`. The count is atomic because the connect task and the server may run on different
  // threads. A failed start leaves it above 0, so `on_ready` is not called.
  auto one_ready = [readiness, on_ready = deps.on_ready] {
    if (readiness->fetch_sub(1) == 1 && on_ready) on_ready();
  };
  // The agent starts once the API listens: a second run on a host whose agent already serves
  // fails to bind, and must not first clear that agent's firewall rules and DNS state, as an
  // agent's start and stop do.
  auto [serving_tx, serving_rx] = runtime::oneshot::channel<bool>();
  auto serving = std::make_shared<runtime::oneshot::Sender<bool>>(std::move(serving_tx));
  // With no address to listen on, `on_listening` cannot open the gate, so the gate and the
  // server's half of the readiness are both settled here.
  if (agent::env::env_string("API_LISTEN", std::string(grpc::kDefaultApiListen)).empty()) {
    one_ready();
    (void)serving->send(true);
  }
  auto connect =
      runtime::spawn(connect_task(ctx, deps.start_agent, std::move(join_keys), stop, auto_connect,
                                  deps.join_networks, one_ready, std::move(serving_rx)));
  grpc::ServeOptions options;
  options.handlers =
      deps.handlers ? deps.handlers : grpc::api_handlers(deps.start_agent, deps.stop_agent);
  options.on_listening = [one_ready, serving,
                          on_listening = deps.on_listening](std::uint16_t port) {
    if (on_listening) on_listening(port);
    (void)serving->send(true);
    one_ready();
  };
  // The `false` sent after this counts only when nothing was sent before: the channel carries one
  // value, so after a successful bind the earlier `true` stands.
  auto served = co_await grpc::run_api_server(ctx, std::move(options));
  (void)serving->send(false);
  if (served) {
    // A disabled server returns at once; the run still lasts until the stop.
    auto stopped = stop.cancelled();
    // After a served run the token is already cancelled and this passes at once. A failed serve
    // skips it, since nothing may ever cancel the token.
    co_await stopped;
  }
  if (interrupt_watch) interrupt_watch->abort();

  // Joining, then stopping.
  auto connected = co_await std::move(connect);
  co_await shutdown_running_agent(ctx);

  if (!connected) {
    co_return std::unexpected(
        fmt::format("agent service startup task failed: {}", connected.error().message()));
  }
  // The connect error goes first because it cancels the token and so ends the serving. After a
  // failed bind the connect task ends without an error, and the server's error is the one
  // returned.
  if (!*connected) co_return std::unexpected(connected->error());
  if (!served) {
    auto text = fmt::format("gRPC server failed: {}", served.error().to_string());
    BASE_LOG_ERROR(kLog, "{}", text);
    co_return std::unexpected(text);
  }
  BASE_LOG_TRACE(kLog, "gRPC server shut down");
  co_return std::expected<void, std::string>{};
}

}  // namespace tavrine_agent::cli::service_runtime
