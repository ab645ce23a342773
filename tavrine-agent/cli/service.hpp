// The `tavrine service` commands that manage the installed service (install, uninstall, start,
// stop, restart, status) over the service manager layer, the stop wait, and the checks the
// `service run` path and the update installer share.
//
// Everything here runs on the calling thread with blocking calls. Each command collects what it
// prints in a ServiceCommandOutput; `print_command_output` is the one place that prints it and
// picks the exit status.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/service_manager.hpp"
#include "tavrine-agent/cli/commands.hpp"
#include "tavrine-agent/cli/report.hpp"

namespace tavrine_agent::cli::service {

inline constexpr std::string_view kServiceName = "tavrine";
inline constexpr std::string_view kJoinKeyPrefix = "tavrine_jk_";

struct ServiceCommandOutput {
  std::vector<std::string> output_lines;
  std::vector<std::string> error_lines;
  bool failed = false;

  static ServiceCommandOutput success(std::string line) { return {{std::move(line)}, {}, false}; }
  static ServiceCommandOutput failure(std::string line) { return {{}, {std::move(line)}, true}; }
  void add_error(std::string line) { error_lines.push_back(std::move(line)); }
  void add_output(std::string line) { output_lines.push_back(std::move(line)); }
  // The two administrator-hint lines, in order.
  void add_admin_hint();
  friend bool operator==(const ServiceCommandOutput&, const ServiceCommandOutput&) = default;
};

// Writes the output lines to stdout and the error lines to stderr, each with a line feed; ends
// the process with status 1 (after flushing) when `failed` is set.
void print_command_output(const ServiceCommandOutput& output);

enum class ServiceState { NotInstalled, Stopped, StartPending, StopPending, Running, Other };

struct ServiceProgress {
  ServiceState state = ServiceState::NotInstalled;
  std::uint32_t checkpoint = 0;
  std::chrono::milliseconds wait_hint{0};
  friend bool operator==(const ServiceProgress&, const ServiceProgress&) = default;
};

enum class StopWaitOutcome { Stopped, NoProgress, TimedOut };

// Whether the failed operation is that Windows error. Compares the number the service layer
// carries; a text that merely holds the digits is not that error.
bool is_windows_error(const platform::service::ServiceError& error, std::uint32_t code);

// The state of the service; a missing service is the NotInstalled reading, not an error.
std::expected<ServiceProgress, platform::service::ServiceError> query_service_state(
    platform::service::ServiceManager& manager);
// True only for a successful StopPending reading.
bool service_is_stopping(platform::service::ServiceManager& manager);

// How a stop wait passes time and prints its one waiting line; tests drive a virtual clock.
struct WaitClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(std::string_view)> print_line;
  static WaitClock real();
};

// Polls the service until it is stopped or gone, it stops making progress, or 600 s pass.
// Error: a failed state read (not retried).
std::expected<StopWaitOutcome, platform::service::ServiceError> wait_for_service_stop(
    platform::service::ServiceManager& manager, WaitClock& clock);

// "%ProgramData%" replaced by the data root ($PROGRAMDATA, else /var/lib); in such a path the
// Windows separators of the built-in defaults become "/". Any other path is returned unchanged.
std::filesystem::path expand_program_data(const std::filesystem::path& path);

// What install needs beyond its options: the manager, the running program's path, and the
// directory checks' environment.
struct InstallInputs {
  std::filesystem::path program;
};

// Install and uninstall. Errors (returned to the program entry): an unusable or uncreatable path,
// a bad `--env` value. Service operation failures are failed records instead.
std::expected<ServiceCommandOutput, ErrorReport> service_install(
    platform::service::ServiceManager& manager, const service_command::Install& options,
    const InstallInputs& inputs);
ServiceCommandOutput install_service(platform::service::ServiceManager& manager,
                                     const platform::service::CreateRequest& request);
ServiceCommandOutput service_uninstall(platform::service::ServiceManager& manager,
                                       WaitClock& clock);

ServiceCommandOutput service_start(platform::service::ServiceManager& manager);
ServiceCommandOutput service_stop(platform::service::ServiceManager& manager, WaitClock& clock);
ServiceCommandOutput service_restart(platform::service::ServiceManager& manager, WaitClock& clock);
// Error: a failed state read.
std::expected<ServiceCommandOutput, ErrorReport> service_status(
    platform::service::ServiceManager& manager);

// Nothing when the service exists; else why an update cannot be installed.
std::optional<std::string> service_is_installed(platform::service::ServiceManager& manager);

// The distinct join keys, or the error text of the first key that fails (the key itself is
// never part of the text).
std::expected<std::vector<std::string>, std::string> validate_join_key(
    std::vector<std::string> keys);

// The text with every control character (C0, DEL and the C1 range) written as `\u{hex}`, so
// that a text from outside (a controller's message, a service manager's report) cannot steer
// the terminal it is printed on.
std::string terminal_safe(std::string_view text);

// Overwrites the text's whole buffer with zeros, then empties it.
void wipe(std::string& secret);

}  // namespace tavrine_agent::cli::service
