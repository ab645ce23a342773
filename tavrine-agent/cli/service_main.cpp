#include "tavrine-agent/cli/service_main.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "runtime/runtime.hpp"
#include "tavrine-agent/agent/netif/memory_trim.hpp"
#include "tavrine-agent/cli/service.hpp"

namespace tavrine_agent::cli::service_main {
namespace {

namespace ps = platform::service;
constexpr std::string_view kLog = "tavrine_agent::cli::service";

std::string quoted(const std::filesystem::path& p) {
  std::string out = "\"";
  for (char c : p.string()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::mutex deps_mu;
std::function<service_runtime::RunDeps()> deps_factory;  // guarded by deps_mu

// SIGINT and SIGTERM go to one watcher thread for the rest of the process. Blocked here, before
// the runtime starts its threads, so that every later thread inherits the mask.
void watch_stop_signals(std::function<void(int)> on_signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
    base::fatal("failed to install Ctrl+C handler");
  std::thread([set, on_signal = std::move(on_signal)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      on_signal(sig);
    }
  }).detach();
}

// A service starts with the soft limit of 1024 descriptors that systemd gives, while a gateway's
// flows alone may hold over 5000 sockets: past 1024 the local API, the network definition's
// reads and new flows all failed with "Too many open files". The hard limit is the one the host
// means to set.
void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
    BASE_LOG_WARN(kLog, "Failed to raise the open file limit to {}: {}", lim.rlim_max,
                  std::strerror(errno));
}

void ignore_write(int) {}

}  // namespace

void survive_broken_pipes() {
  // A handler rather than SIG_IGN: the programs the agent runs start with the default again.
  struct sigaction sa {};
  sa.sa_handler = ignore_write;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGPIPE, &sa, nullptr) != 0) base::fatal("failed to install a SIGPIPE handler");
}

void ServiceEvents::send(bool finished) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(finished);
  }
  cv_.notify_one();
}

std::optional<bool> ServiceEvents::receive(std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock lock(mu_);
  auto has = [&] { return !queue_.empty(); };
  if (timeout) {
    if (!cv_.wait_for(lock, *timeout, has)) return std::nullopt;
  } else {
    cv_.wait(lock, has);
  }
  bool v = queue_.front();
  queue_.pop_front();
  return v;
}

std::uint32_t handle_service_control(std::uint32_t control, ServiceEvents& events,
                                     const runtime::CancellationToken& stop_token) {
  switch (control) {
    case kServiceControlStop:
      events.send(false);
      stop_token.cancel();
      return kNoError;
    case kServiceControlInterrogate:
      return kNoError;
    default:
      return kErrorCallNotImplemented;
  }
}

void report_pending_stop(ServiceEvents& events, ps::ServiceNotifier& notifier,
                         std::chrono::milliseconds period) {
  auto first = events.receive(std::nullopt);
  if (!first || *first) return;
  std::uint32_t n = 1;
  for (;;) {
    ps::ServiceStatus pending{ps::CurrentState::StopPending, n,
                              static_cast<std::uint32_t>(kStopWaitHint.count())};
    if (auto r = notifier.report(pending); !r) {
      BASE_LOG_ERROR(kLog, "Failed to report the pending stop: {}", r.error().text);
      return;
    }
    auto next = events.receive(period);
    if (!next) {
      ++n;
    } else if (*next) {
      return;
    }
  }
}

std::expected<void, std::string> run_agent_runtime(std::filesystem::path config_path,
                                                   std::filesystem::path token_path,
                                                   std::vector<std::string> join_keys,
                                                   std::optional<runtime::CancellationToken> stop,
                                                   service_runtime::RunDeps deps) {
  agent::netif::limit_allocator_arenas();
  raise_descriptor_limit();
  // Kept past a shutdown that overruns its bound: the process ends soon after anyway.
  auto* rt = new runtime::Runtime(runtime::Runtime::multi_thread());
  auto result = rt->block_on(service_runtime::run_agent(std::move(config_path),
                                                        std::move(token_path), std::move(join_keys),
                                                        std::move(stop), std::move(deps)));
  auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto finished = std::make_shared<bool>(false);
  auto shut_down = [rt, done, finished] {
    rt->shutdown();
    delete rt;
    std::lock_guard lock(done->first);
    *finished = true;
    done->second.notify_one();
  };
  try {
    std::thread(shut_down).detach();
  } catch (const std::system_error&) {
    shut_down();  // no room for a thread under the task limit: without the bound, then
  }
  {
    std::unique_lock lock(done->first);
    done->second.wait_for(lock, std::chrono::seconds(1), [&] { return *finished; });
  }
  BASE_LOG_TRACE(kLog, "Runtime finished");
  return result;
}

std::expected<void, std::string> service_main(std::filesystem::path config_path,
                                              std::filesystem::path token_path,
                                              std::shared_ptr<ps::ServiceNotifier> notifier,
                                              std::function<service_runtime::RunDeps()> make_deps) {
  runtime::CancellationToken stop_token;
  auto child = stop_token.child_token();
  auto events = std::make_shared<ServiceEvents>();
  watch_stop_signals([events, stop_token](int) {
    handle_service_control(kServiceControlStop, *events, stop_token);
  });
  auto deps = make_deps();
  deps.on_ready = [notifier] {
    if (auto r = notifier->report({ps::CurrentState::Running, 0, 0}); !r)
      base::fatal("Failed to set service status to running");
  };
  std::thread reporter([events, notifier] { report_pending_stop(*events, *notifier); });
  auto result =
      run_agent_runtime(std::move(config_path), std::move(token_path), {}, child, std::move(deps));
  if (!result) BASE_LOG_ERROR(kLog, "Failed to start agent: {}", result.error());
  events->send(true);
  reporter.join();
  if (auto r = notifier->report({ps::CurrentState::Stopped, 0, 0}); !r)
    base::fatal("Failed to set service status to stopped");
  return result;
}

CommandResult run_win(std::filesystem::path config_path, std::filesystem::path token_path,
                      std::vector<std::string> join_keys,
                      std::function<service_runtime::RunDeps()> make_deps) {
  BASE_LOG_DEBUG(kLog, "run_win() called with config_path={}, token_path={}, {} join_key(s)",
                 quoted(config_path), quoted(token_path), join_keys.size());
  if (!make_deps) return std::unexpected(ErrorReport{"the agent is not part of this program", {}});
  BASE_LOG_DEBUG(kLog, "Attempting to start Windows service dispatcher...");
  auto notifier = ps::connect_service_notifier();
  if (notifier) {
    for (auto& k : join_keys) service::wipe(k);
    auto result = service_main(std::move(config_path), std::move(token_path), std::move(*notifier),
                               std::move(make_deps));
    if (!result) return std::unexpected(ErrorReport{result.error(), {}});
    BASE_LOG_DEBUG(kLog, "Windows service dispatcher started successfully");
    return {};
  }
  BASE_LOG_DEBUG(kLog, "Windows service dispatcher failed: {}", notifier.error().text);
  if (!service::is_windows_error(notifier.error(), ps::kErrorFailedServiceControllerConnect)) {
    for (auto& k : join_keys) service::wipe(k);
    return std::unexpected(ErrorReport{"IO error in winapi call", {notifier.error().text}});
  }
  BASE_LOG_DEBUG(kLog,
                 "Detected error 1063: Not running as Windows service, falling back to direct "
                 "execution");
  auto deps = make_deps();
  runtime::CancellationToken interrupt;
  deps.interrupt = interrupt;
  watch_stop_signals([interrupt](int) { interrupt.cancel(); });
  auto result = run_agent_runtime(std::move(config_path), std::move(token_path),
                                  std::move(join_keys), std::nullopt, std::move(deps));
  if (!result) return std::unexpected(ErrorReport{result.error(), {}});
  return {};
}

void install_run_deps(std::function<service_runtime::RunDeps()> make_deps) {
  std::lock_guard lock(deps_mu);
  deps_factory = std::move(make_deps);
}

std::function<service_runtime::RunDeps()> installed_run_deps() {
  std::lock_guard lock(deps_mu);
  return deps_factory;
}

}  // namespace tavrine_agent::cli::service_main
