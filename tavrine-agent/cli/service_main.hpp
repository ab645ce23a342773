// The `service run` path between the command and the run body: under a service manager (the
// notify socket is there) the service main reports running, stop progress every 2 s while a stop
// is under way, and stopped; otherwise (error 1063) the agent runs in the foreground. Either way
// the run body runs on a multi-threaded runtime built for it, and SIGINT/SIGTERM are taken by
// one watcher thread: in service mode as the stop control, in the foreground as Ctrl+C.
//
// Threads: the calling thread blocks in the runtime; the signal watcher and (in service mode)
// the pending-stop reporter run beside it. The control handler never blocks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/service_manager.hpp"
#include "runtime/cancellation.hpp"
#include "tavrine-agent/cli/report.hpp"
#include "tavrine-agent/cli/service_runtime.hpp"

namespace tavrine_agent::cli::service_main {

inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
inline constexpr std::chrono::milliseconds kStopWaitHint{10000};
inline constexpr std::chrono::seconds kPendingStopPeriod{2};

// The service events: false = a stop was requested, true = the run has finished. Several
// senders, one receiver; sending never blocks.
class ServiceEvents {
 public:
  void send(bool finished);
  // The next message, or nothing when `timeout` passes first.
  std::optional<bool> receive(std::optional<std::chrono::milliseconds> timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<bool> queue_;
};

// The control handler: a stop queues `false` and cancels the token; interrogate does nothing;
// anything else is not implemented (120).
std::uint32_t handle_service_control(std::uint32_t control, ServiceEvents& events,
                                     const runtime::CancellationToken& stop_token);

// The pending-stop reporter: nothing until a stop; then a stop-pending report at once and every
// 2 s with checkpoints 1, 2, 3, ... (a repeated stop re-reports the same checkpoint), until the
// run has finished. A failed report is logged and ends the reporter. `period` is the 2 s (tests
// shorten it).
void report_pending_stop(ServiceEvents& events, platform::service::ServiceNotifier& notifier,
                         std::chrono::milliseconds period = kPendingStopPeriod);

// Runs the run body on a runtime of its own and shuts the runtime down, waiting at most 1 s for
// outstanding blocking work.
std::expected<void, std::string> run_agent_runtime(std::filesystem::path config_path,
                                                   std::filesystem::path token_path,
                                                   std::vector<std::string> join_keys,
                                                   std::optional<runtime::CancellationToken> stop,
                                                   service_runtime::RunDeps deps);

// The service main for one run under a service manager, given its notifier. Running is reported
// only once the run is up (the API bound and the agent started), so that the manager's start
// waits for it; a run that fails gives its error back, for the process to exit non-zero with it.
std::expected<void, std::string> service_main(
    std::filesystem::path config_path, std::filesystem::path token_path,
    std::shared_ptr<platform::service::ServiceNotifier> notifier,
    std::function<service_runtime::RunDeps()> make_deps);

// `service run`: the service main when a service manager started this process, else the
// foreground run with the join keys.
CommandResult run_win(std::filesystem::path config_path, std::filesystem::path token_path,
                      std::vector<std::string> join_keys,
                      std::function<service_runtime::RunDeps()> make_deps);

// A log sink that goes away (the reader of a pipe on standard error, a supervisor's logger that
// ended) costs the run the lines it would have taken, not its life: writes then fail with EPIPE.
// The program entry installs it for `service run` before its first log line.
void survive_broken_pipes();

// The composition root, installed by the program entry before the command runs.
void install_run_deps(std::function<service_runtime::RunDeps()> make_deps);
std::function<service_runtime::RunDeps()> installed_run_deps();

}  // namespace tavrine_agent::cli::service_main
