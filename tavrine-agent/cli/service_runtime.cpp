#include "tavrine-agent/cli/service_runtime.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>

#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"
#include "rpc/grpc/tcp_server.hpp"
#include "runtime/core.hpp"
#include "runtime/time.hpp"
#include "tavrine-agent/agent/env.hpp"
#include "tavrine-agent/agent/stop.hpp"
#include "tavrine-agent/cli/build_info.hpp"
#include "tavrine-agent/cli/service.hpp"
#include "tavrine-agent/grpc/header_check.hpp"

namespace tavrine_agent::cli::service_runtime {
namespace {

constexpr std::string_view kLog = "tavrine_agent::cli::service_runtime";
constexpr std::string_view kServerLog = "tavrine_agent::grpc::server";

using Result = std::expected<void, std::string>;

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

std::optional<std::string> read_token(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  auto t = trim(ss.str());
  if (t.empty()) return std::nullopt;
  return t;
}

std::expected<std::string, std::string> path_to_string(const std::filesystem::path& p,
                                                       std::string_view label) {
  auto text = p.string();
  if (!base::is_utf8(text)) return std::unexpected(fmt::format("Invalid {} path", label));
  return text;
}

// The pending-update marker beside the configuration: logged and removed.
void check_pending_update_marker(const std::string& config_path, std::string_view version) {
  auto dir = std::filesystem::path(config_path).parent_path();
  auto marker = (dir.empty() ? std::filesystem::path(".") : dir) / "pending-update";
  std::error_code ec;
  if (!std::filesystem::exists(marker, ec)) return;
  std::ifstream in(marker, std::ios::binary);
  if (!in) {
    BASE_LOG_WARN(kLog, "Could not read the pending-update marker {}: {}", marker.string(),
                  "unreadable");
    return;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  auto text = trim(ss.str());
  in.close();
  if (!std::filesystem::remove(marker, ec) && ec)
    BASE_LOG_WARN(kLog, "Could not remove the pending-update marker: {}", ec.message());
  if (text.empty()) {
    BASE_LOG_WARN(kLog, "The pending-update marker {} was empty; ignoring it", marker.string());
  } else if (text == version) {
    BASE_LOG_INFO(kLog, "Update completed: now running Tavrine {}", version);
  } else {
    BASE_LOG_WARN(kLog, "Update to Tavrine {} did not happen: still running {}", text, version);
  }
}

struct ListenAddr {
  std::string ip;
  std::uint16_t port;
};

std::expected<std::vector<ListenAddr>, std::string> resolve_listen(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::unexpected(std::string("invalid socket address"));
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return std::unexpected(std::string(::gai_strerror(rc)));
  std::vector<ListenAddr> out;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    char ip[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, ip, sizeof ip, serv, sizeof serv,
                      NI_NUMERICHOST | NI_NUMERICSERV) == 0)
      out.push_back({ip, static_cast<std::uint16_t>(std::stoul(serv))});
  }
  ::freeaddrinfo(res);
  if (out.empty()) return std::unexpected(std::string("could not resolve to any address"));
  return out;
}

// Ready with the inner output, or with nothing once `stop` is cancelled (the inner is dropped).
struct UnlessStopped {
  runtime::Task<std::expected<std::size_t, std::string>> inner;
  runtime::WaitForCancellation stop;
  runtime::Poll<std::optional<std::expected<std::size_t, std::string>>> poll(runtime::Context& cx) {
    if (auto r = inner.poll(cx); r.is_ready()) return std::optional(std::move(r).value());
    if (stop.poll(cx).is_ready()) return std::optional<std::expected<std::size_t, std::string>>();
    return runtime::pending;
  }
};

// Ready when either token is cancelled; an interrupt cancels the stop token too.
struct StopOrInterrupt {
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

// Ready with the serve outcome, or with nothing once the stop (or an interrupt) comes.
struct ServeUntil {
  rpc::grpc::ServeFuture* serve;
  StopOrInterrupt stop;
  runtime::Poll<std::optional<std::error_code>> poll(runtime::Context& cx) {
    if (auto r = serve->poll(cx); r.is_ready()) return std::optional(std::move(r).value());
    if (stop.poll(cx).is_ready()) return std::optional<std::error_code>();
    return runtime::pending;
  }
};

// Serving, graceful stop and grace period of the local API server.
runtime::Task<std::expected<void, ApiServerError>> run_api_server(
    const service_state::ApiServiceContext& ctx, const RunDeps& deps) {
  using E = ApiServerError;
  auto listen = agent::env::env_api_listen();
  if (listen.empty()) {
    BASE_LOG_INFO(kServerLog, "{}", agent::env::kApiServerDisabled);
    // Without a server nothing else ends the run: wait for a stop or an interrupt.
    co_await shutdown_signal(ctx.stop_token, deps.interrupt);
    co_return std::expected<void, E>{};
  }
  auto len = agent::env::env_u64("API_TOKEN_LEN", kDefaultApiTokenLen);
  std::string token_path;
  {
    auto permit = co_await ctx.state->lock.acquire();
    token_path = ctx.state->token_path;
  }
  if (read_token(token_path)) {
    BASE_LOG_TRACE(kServerLog, "Auth token {} loaded successfully", token_path);
  } else {
    BASE_LOG_TRACE(kServerLog, "No auth token {} found, creating new one...", token_path);
    if (auto made = ensure_api_token(token_path, len); !made) {
      BASE_LOG_ERROR(kServerLog, "Failed to create auth token {}: {}", token_path, made.error());
      co_return std::unexpected(E{E::Kind::TokenGeneration, made.error()});
    }
    BASE_LOG_TRACE(kServerLog, "Auth token {} created successfully", token_path);
  }

  auto addrs = resolve_listen(listen);
  if (!addrs) co_return std::unexpected(E{E::Kind::Bind, addrs.error()});
  auto handle = runtime::Handle::current();
  std::optional<rpc::grpc::TcpListener> listener;
  std::string last_error;
  for (const auto& a : *addrs) {
    auto bound = rpc::grpc::TcpListener::bind(handle, a.ip, a.port);
    if (bound) {
      listener.emplace(std::move(*bound));
      break;
    }
    last_error = fmt::format("{} (os error {})", bound.error().message(), bound.error().value());
  }
  if (!listener) co_return std::unexpected(E{E::Kind::Bind, last_error});
  BASE_LOG_INFO(kServerLog, "gRPC server listening on {}", listen);

  rpc::grpc::ServeFuture serve(handle, std::move(*listener), deps.api_service(ctx));
  auto first = co_await ServeUntil{&serve, shutdown_signal(ctx.stop_token, deps.interrupt)};
  if (first && *first) co_return std::unexpected(E{E::Kind::Serve, first->message()});
  if (!first) {
    // The calls of the local API are short; dropping the serve future ends every connection.
    BASE_LOG_INFO(kServerLog, "Shutdown signal received, starting graceful shutdown");
  }
  co_return std::expected<void, E>{};
}

runtime::Task<void> shutdown_task(agent::start::RunningAgent running) {
  co_await agent::stop::shutdown_agent(running.target);
  running.target.reset();
  running.agent.drop();
}

runtime::Task<void> shutdown_running_agent(const service_state::ApiServiceContext& ctx) {
  std::optional<agent::start::RunningAgent> running;
  {
    auto permit = co_await ctx.state->lock.acquire();
    running = std::exchange(ctx.state->agent, std::nullopt);
    if (running) service_state::grpc_sync_config_from_agent(*ctx.state, *running);
  }
  if (!running) co_return;
  BASE_LOG_INFO(kLog, "Shutting down agent and resetting DNS");
  bool ended = co_await run_with_timeout(shutdown_task(std::move(*running)), kAgentShutdownTimeout);
  if (!ended) {
    BASE_LOG_WARN(
        kLog, "Agent shutdown did not finish within {}; exiting with an incomplete teardown", "3s");
  }
}

}  // namespace

std::string ApiServerError::to_string() const {
  switch (kind) {
    case Kind::TokenGeneration:
      return fmt::format("Failed to generate authentication token: {}", detail);
    case Kind::Bind:
      return fmt::format("Failed to bind gRPC server: {}", detail);
    case Kind::Serve:
      return fmt::format("Failed to serve gRPC API: {}", detail);
  }
  return detail;
}

std::expected<void, std::string> ensure_api_token(const std::filesystem::path& path,
                                                  std::uint64_t len) {
  if (read_token(path)) return {};
  if (len > kMaxApiTokenLen)
    return std::unexpected(
        fmt::format("TAVRINE_API_TOKEN_LEN {} is above the limit of {}", len, kMaxApiTokenLen));
  std::vector<std::uint8_t> bytes(len);
  base::random_bytes(bytes);
  std::string token = base::hex_encode_lower(bytes);
  std::fill(bytes.begin(), bytes.end(), 0);
  auto written = agent::config::atomic_replace_file(path, token, 0600);
  service::wipe(token);
  if (!written) {
    auto text = written.error().to_string();
    BASE_LOG_ERROR(kServerLog, "Failed to write gRPC auth token to {}: {}", path.string(), text);
    return std::unexpected(text);
  }
  BASE_LOG_INFO(kServerLog, "Created new gRPC auth token and saved to {}", path.string());
  return {};
}

std::function<std::optional<rpc::grpc::Status>(const rpc::grpc::Metadata&)> token_header_check(
    std::filesystem::path token_path) {
  return [path = std::move(token_path)](
             const rpc::grpc::Metadata& headers) -> std::optional<rpc::grpc::Status> {
    auto token = read_token(path);
    if (!token) return rpc::grpc::Status(rpc::grpc::Code::Unauthenticated, "token unavailable");
    auto verdict = grpc::check_bearer_token(headers, *token);
    service::wipe(*token);
    return verdict;
  };
}

runtime::Task<bool> run_with_timeout(runtime::Task<void> future, std::chrono::milliseconds bound) {
  auto handle = runtime::spawn(std::move(future));
  auto waited = co_await runtime::timeout(bound, std::move(handle));
  co_return waited.has_value();
}

runtime::Task<std::expected<void, std::string>> connect_task(
    service_state::ApiServiceContext service, std::vector<std::string> join_keys,
    runtime::CancellationToken stop_token, bool auto_connect, JoinNetworks join_networks) {
  Result outcome;
  if (auto_connect) {
    auto connected = co_await service_state::connect_agent(service.state);
    if (connected) {
      BASE_LOG_INFO(kLog, "Agent connected successfully");
    } else if (connected.error() == service_state::kAlreadyConnected) {
      BASE_LOG_TRACE(kLog, "Agent is already connected");
    } else {
      BASE_LOG_ERROR(kLog, "{}", connected.error());
      for (auto& k : join_keys) service::wipe(k);
      join_keys.clear();
      outcome = std::unexpected(connected.error());
    }
  }
  if (outcome && !join_keys.empty()) {
    if (!join_networks) {
      for (auto& k : join_keys) service::wipe(k);
      outcome = std::unexpected(std::string(
          "Failed to join: joining with join keys needs the controller client, which this build "
          "lacks"));
      BASE_LOG_ERROR(kLog, "{}", outcome.error());
    } else {
      // A stop while the join waits on the controller abandons it.
      auto joined = co_await UnlessStopped{join_networks(service, std::move(join_keys)),
                                           stop_token.cancelled()};
      if (!joined) {
        outcome = std::unexpected(std::string("Failed to join: the service is stopping"));
        BASE_LOG_ERROR(kLog, "{}", outcome.error());
      } else if (!*joined) {
        outcome = std::unexpected(joined->error());
        BASE_LOG_ERROR(kLog, "{}", outcome.error());
      } else if (**joined == 0) {
        BASE_LOG_INFO(kLog, "Join keys supplied but no network was joined.");
      } else {
        BASE_LOG_INFO(kLog, "Joined {} network(s) via join key(s)", **joined);
      }
    }
  }
  if (!outcome) stop_token.cancel();
  co_return outcome;
}

runtime::Task<std::expected<void, std::string>> run_agent(
    std::filesystem::path config_path, std::filesystem::path token_path,
    std::vector<std::string> join_keys, std::optional<runtime::CancellationToken> stop_token,
    RunDeps deps) {
  runtime::CancellationToken stop = stop_token ? *stop_token : runtime::CancellationToken();

  // Preparing.
  auto config_text = path_to_string(config_path, "config");
  if (!config_text) co_return std::unexpected(config_text.error());
  auto token_text = path_to_string(token_path, "token");
  if (!token_text) co_return std::unexpected(token_text.error());
  BASE_LOG_INFO(kLog, "Loading or generating agent config from {}...", *config_text);
  auto config = agent::config::AgentConfig::load_or_generate(config_path);
  if (!config) {
    auto text = config.error().to_string();
    BASE_LOG_ERROR(kLog, "Failed to load/generate agent config: {}", text);
    co_return std::unexpected(text);
  }
  BASE_LOG_INFO(kLog, "Agent config loaded/generated successfully");
  BASE_LOG_INFO(kLog, "I am {}", config->identity.pk.to_string());
  check_pending_update_marker(*config_text, build_info().version);
  bool auto_connect = config->auto_connect.value_or(true);
  auto ctx = service_state::new_api_service_context(std::move(*config), *config_text, *token_text,
                                                    stop, deps.start_agent);

  // Starting and serving.
  auto connect = runtime::spawn(
      connect_task(ctx, std::move(join_keys), stop, auto_connect, deps.join_networks));
  auto served = co_await run_api_server(ctx, deps);

  // Joining, then stopping.
  auto connected = co_await std::move(connect);
  co_await shutdown_running_agent(ctx);

  if (!connected) {
    co_return std::unexpected(
        fmt::format("agent service startup task failed: {}", connected.error().message()));
  }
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
