/*
 * Turns the listen text into checked loopback addresses, makes sure a token file exists, binds the
 * first address that accepts and drives the gRPC server until it ends or a stop outlasts its
 * bound. run_api_server does these steps in that order, so an address error comes back only after
 * the token step. It takes the shared state's lock briefly to copy the token path, then serves
 * without holding it, since connect_agent and other users of the state need that lock while calls
 * run. Failures before or during serving come back as an ApiServerError whose kind picks the
 * message prefix.
 */
#include "tavrine-agent/grpc/server.hpp"

#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <charconv>

#include "base/log/log.hpp"
#include "rpc/grpc/tcp_server.hpp"
#include "runtime/time.hpp"
#include "tavrine-agent/agent/env.hpp"
#include "tavrine-agent/grpc/auth.hpp"
#include "tavrine-agent/grpc/status_service.hpp"
#include "tavrine-controller-api/ip.hpp"

namespace tavrine_agent::grpc {
namespace {

constexpr std::string_view kLog = "tavrine_agent::grpc::server";
constexpr auto kGracefulBound = std::chrono::seconds(1);

namespace ip = tavrine_controller_api::ip;

bool is_loopback(const ip::IpAddr& a) {
  if (a.is_v4()) return a.v4().octets[0] == 127;
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  const auto& b = a.v6().octets;
  if (b == one) return true;
  // An IPv4-mapped loopback address.
  bool mapped = std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; }) &&
                b[10] == 0xff && b[11] == 0xff;
  return mapped && b[12] == 127;
}

// Races the server against "stop token cancelled, then 1 second".
struct ServeUntilShutdown {
  rpc::grpc::ServeFuture server;
  runtime::WaitForCancellation stopped;
  std::optional<runtime::Sleep> bound;

  // Ready with the server's result, or with nothing when the bound elapsed.
  runtime::Poll<std::optional<std::error_code>> poll(runtime::Context& cx) {
    // The server is polled first, so a result that is ready in the same pass as the elapsed bound
    // is returned rather than dropped.
    auto r = server.poll(cx);
    if (r.is_ready()) return std::optional<std::error_code>(r.value());
    // The sleep is created only once the stop is seen, so the second counts from there and not
    // from the start of serving. An engaged bound also keeps the finished stop future from being
    // polled again.
    if (!bound) {
      if (stopped.poll(cx).is_pending()) return runtime::pending;
      bound.emplace(runtime::sleep(kGracefulBound));
    }
    // A newly created sleep is polled in this same pass; returning pending without that would
    // leave nothing registered to wake the task when the bound elapses.
    if (bound->poll(cx).is_ready()) return std::optional<std::error_code>();
    return runtime::pending;
  }
};

// Authorizes every call against the token file before its handler runs.
std::shared_ptr<AgentServiceServer> make_router(std::shared_ptr<AgentService> handlers,
                                                std::filesystem::path token_path) {
  // The path is moved into the closure, so the check does not depend on the caller's copy staying
  // alive.
  return std::make_shared<AgentServiceServer>(std::move(handlers),
                                              [path = std::move(token_path)](const Metadata& md) {
                                                return auth::authorize_request(md, path);
                                              });
}

}  // namespace

// A quarter of the soft descriptor limit, clamped: 400 gives 100, 10 gives 2 and is raised to 4,
// 4096 gives 1024 and is cut to 256. If the limit cannot be read or is unlimited, 1024 stands in,
// which gives 256.
std::size_t api_connection_limit() {
  rlimit lim{};
  std::uint64_t soft = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) soft = lim.rlim_cur;
  return std::clamp<std::uint64_t>(soft / 4, 4, kMaxApiConnections);
}

rpc::grpc::ServerOptions server_options() {
  rpc::grpc::ServerOptions o;
  o.preface_timeout = kApiPrefaceTimeout;
  o.idle_timeout = kApiIdleTimeout;
  o.max_connections = api_connection_limit();
  return o;
}

// The semaphore has one permit and the Guard carries it, so the state stays locked for as long as
// the Guard lives. The lock is not reentrant: code that awaits lock() again while it holds a Guard
// waits for itself.
runtime::Task<SharedApiServerState::Guard> SharedApiServerState::lock() {
  auto permit = co_await lock_.acquire(1);
  // The semaphore is never closed.
  co_return Guard(std::move(*permit), &state_);
}

std::string ApiServerError::to_string() const {
  switch (kind) {
    case Kind::TokenGeneration:
      return "Failed to generate authentication token: " + detail;
    case Kind::Bind:
      return "Failed to bind gRPC server: " + detail;
    case Kind::Serve:
      return "Failed to serve gRPC API: " + detail;
  }
  // Reached only by a kind outside the enumerators; it also gives every path a return value.
  return detail;
}

std::expected<std::vector<ListenAddress>, std::string> resolve_listen_address(
    std::string_view text) {
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:22527"
  // splits into "[::1]" and "22527".
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("invalid socket address");
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  std::uint16_t port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first non-digit and reports overflow of the 16-bit port, so "80x"
  // fails on the end pointer and "70000" on the error code. Port 0 passes and leaves the choice to
  // the system.
  if (port_text.empty() || ec != std::errc() || p != port_text.data() + port_text.size()) {
    return std::unexpected("invalid port value");
  }
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  if (auto literal = ip::parse_ip(host)) {
    // An IPv6 literal needs its brackets: in "::1:80" the split would otherwise guess where the
    // address ends.
    if (!literal->is_v4() && !bracketed) return std::unexpected("invalid socket address");
    return std::vector<ListenAddress>{{literal->to_string(), port, is_loopback(*literal)}};
  }
  addrinfo hints{};
  // One socket type keeps the resolver from listing the same address once per type; AI_NUMERICSERV
  // stops it from looking the port up as a service name.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string host_s(host);
  std::string port_s(port_text);
  if (int rc = ::getaddrinfo(host_s.c_str(), port_s.c_str(), &hints, &res); rc != 0) {
    return std::unexpected(std::string(::gai_strerror(rc)));
  }
  std::vector<ListenAddress> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char buf[NI_MAXHOST];
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) !=
        0) {
      continue;
    }
    std::string_view numeric(buf);
    // Drops an IPv6 zone before parsing: "fe80::1%eth0" becomes "fe80::1". Without a '%', find
    // returns npos and the whole text is kept.
    numeric = numeric.substr(0, numeric.find('%'));
    auto a = ip::parse_ip(numeric);
    if (!a) continue;
    out.push_back({a->to_string(), port, is_loopback(*a)});
  }
  ::freeaddrinfo(res);
  if (out.empty()) return std::unexpected("could not resolve to any address");
  return out;
}

std::string join_error_message(JoinFailure failure) {
  // The controller's text passes through unprefixed because it is already worded for the user.
  if (failure.controller) return std::move(failure.message);
  return fmt::format("Failed to join: {}", failure.message);
}

runtime::Task<std::expected<void, std::string>> connect_agent(
    std::shared_ptr<SharedApiServerState> state, AgentStarter start) {
  // Held until the coroutine ends, so the check for a running agent and the later emplace cannot
  // be split by another start.
  auto guard = co_await state->lock();
  if (guard->agent) {
    BASE_LOG_TRACE(kLog, "Agent is already connected");
    co_return std::unexpected(std::string(kAgentAlreadyConnected));
  }
  // Both are copies, so a failed start leaves the stored configuration and path as they were and a
  // later attempt begins from the same values.
  auto config = guard->config;
  auto path = guard->config_path;
  BASE_LOG_INFO(kLog, "Connecting to networks");
  auto started = co_await start(std::move(config), std::move(path));
  if (!started) {
    std::string text = started.error().to_string();
    BASE_LOG_ERROR(kLog, "Failed to start agent: {}", text);
    co_return std::unexpected("Failed to start agent: " + text);
  }
  guard->agent.emplace(std::move(*started));
  BASE_LOG_INFO(kLog, "Agent connected successfully");
  co_return std::expected<void, std::string>{};
}

runtime::Task<std::expected<void, ApiServerError>> run_api_server(ServerContext context,
                                                                  ServeOptions options) {
  using K = ApiServerError::Kind;
  std::string listen = agent::env::env_string("API_LISTEN", std::string(kDefaultApiListen));
  // An empty listen text is a successful return, not an error, and comes before the state lock and
  // the token file are touched.
  if (listen.empty()) {
    BASE_LOG_INFO(kLog,
                  "gRPC server disabled: no listen address configured (TAVRINE_API_LISTEN is "
                  "empty)");
    co_return std::expected<void, ApiServerError>{};
  }
  std::uint64_t token_len = agent::env::env_u64("API_TOKEN_LEN", auth::kDefaultTokenLen);

  std::filesystem::path token_path;
  {
    // The inner scope releases the lock right after the copy. Kept for the whole run, it would
    // block every handler that needs the state.
    auto guard = co_await context.state->lock();
    token_path = guard->token_path;
  }

  // The configured token length matters only if no token could be read; an existing file is used
  // whatever the variable says.
  if (auto loaded = auth::read_api_token_file(token_path)) {
    BASE_LOG_TRACE(kLog, "Auth token {} loaded successfully", token_path.string());
  } else {
    BASE_LOG_TRACE(kLog, "No auth token {} found, creating new one...", token_path.string());
    // A short token can be guessed and a huge one would be read on every request.
    if (token_len < auth::kMinTokenLen || token_len > auth::kMaxTokenLen) {
      std::string why = "token length " + std::to_string(token_len) +
                        " (TAVRINE_API_TOKEN_LEN) is outside 16 to 1024 bytes";
      BASE_LOG_ERROR(kLog, "Failed to create auth token {}: {}", token_path.string(), why);
      co_return std::unexpected(ApiServerError{K::TokenGeneration, why});
    }
    auto created = auth::create_api_token(token_path, token_len, options.token_group);
    if (!created) {
      BASE_LOG_ERROR(kLog, "Failed to create auth token {}: {}", token_path.string(),
                     created.error().message);
      co_return std::unexpected(ApiServerError{K::TokenGeneration, created.error().message});
    }
    BASE_LOG_TRACE(kLog, "Auth token {} created successfully", token_path.string());
  }

  auto addresses = resolve_listen_address(listen);
  if (!addresses) co_return std::unexpected(ApiServerError{K::Bind, addresses.error()});
  // The API is plaintext and its bearer token would cross the network in the clear: it is
  // served on loopback addresses only, whether named or written out.
  for (const auto& a : *addresses) {
    if (!a.loopback) {
      co_return std::unexpected(ApiServerError{
          K::Bind, listen + " is not a loopback address (" + a.ip +
                       "): the local API is served without TLS, so its token would cross the "
                       "network in the clear"});
    }
  }
  auto handle = runtime::Handle::current();
  std::optional<rpc::grpc::TcpListener> listener;
  std::string last_error = "could not resolve to any address";
  const ListenAddress* bound_to = nullptr;
  // Addresses are tried in resolver order and the first successful bind wins. If none succeeds,
  // only the last failure is reported.
  for (const auto& a : *addresses) {
    auto l = rpc::grpc::TcpListener::bind(handle, a.ip, a.port);
    if (l) {
      listener.emplace(std::move(*l));
      // Points into `addresses`, which stays alive and unchanged in this coroutine's frame.
      bound_to = &a;
      break;
    }
    last_error = l.error().message() + " (os error " + std::to_string(l.error().value()) + ")";
  }
  if (!listener) co_return std::unexpected(ApiServerError{K::Bind, last_error});
  BASE_LOG_DEBUG(kLog, "gRPC server listening on {}:{}", bound_to->ip, listener->port());
  // Reports the listener's own port, not the requested one, so a listen port of 0 yields the port
  // really bound. The callback runs before serving starts.
  if (options.on_listening) options.on_listening(listener->port());

  auto service = std::make_shared<const ApiService>(
      ApiService{context.work_dir, context.state, token_path, context.stop});
  std::shared_ptr<AgentService> handlers =
      options.handlers ? options.handlers(service) : std::make_shared<StatusService>(service);
  auto router = make_router(std::move(handlers), token_path);

  // The stop token is used twice here: the server gets it to begin its graceful stop, and
  // `stopped` waits on it to start the one-second bound.
  ServeUntilShutdown run{
      rpc::grpc::ServeFuture(handle, std::move(*listener), router, server_options(), context.stop),
      context.stop.cancelled(), std::nullopt};
  struct Logged {
    ServeUntilShutdown* run;
    runtime::WaitForCancellation stop;
    bool logged = false;
    runtime::Poll<std::optional<std::error_code>> poll(runtime::Context& cx) {
      // Once `logged` is set the finished stop future is not polled again and the message appears
      // once. This wrapper only observes; the outcome comes from `run`, which must outlive it
      // because it is held by pointer.
      if (!logged && stop.poll(cx).is_ready()) {
        logged = true;
        BASE_LOG_INFO(kLog, "Shutdown signal received, starting graceful shutdown");
      }
      return run->poll(cx);
    }
  };
  // Awaited as a named value: GCC 12 may destroy a braced temporary of a co_await twice.
  Logged logged{&run, context.stop.cancelled()};
  auto outcome = co_await logged;
  // An empty outer optional means the bound elapsed, which still counts as a successful stop.
  if (!outcome) {
    BASE_LOG_WARN(kLog,
                  "gRPC server did not finish graceful shutdown within {}; abandoning in-flight "
                  "connections",
                  "1s");
    co_return std::expected<void, ApiServerError>{};
  }
  // The inner error_code converts to true only when nonzero, so a server that ended without error
  // falls through to success.
  if (*outcome) {
    co_return std::unexpected(ApiServerError{K::Serve, outcome->message()});
  }
  co_return std::expected<void, ApiServerError>{};
}

}  // namespace tavrine_agent::grpc
