/*
 * Carries out the service commands against a ServiceManager and turns each outcome into output
 * lines, error lines and a failed flag, which print_command_output writes out. Errors are told
 * apart by Windows service codes, and those that mean the wanted state already holds count as
 * success. Stop, restart and uninstall share one polling loop that waits for the service to end;
 * restart may start it again only after that loop reports it stopped. Join keys are checked here
 * too, and their buffers are overwritten when a check fails.
 */
#include "tavrine-agent/cli/service.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "base/base64.hpp"
#include "base/log/log.hpp"
#include "tavrine-agent/grpc/auth.hpp"

namespace tavrine_agent::cli::service {
namespace {

namespace ps = platform::service;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kLog = "tavrine_agent::cli::service";
constexpr std::string_view kWinLog = "tavrine_agent::cli::service_win";
constexpr std::string_view kInstallHint = "You can install it with: tavrine service install";
constexpr std::string_view kTunDevice = "/dev/net/tun";

// Built once on first use, so callers can pass a reference to a std::string without creating one
// for each call.
const std::string& name() {
  static const std::string n(kServiceName);
  return n;
}

std::string_view state_name(ServiceState s) {
  switch (s) {
    case ServiceState::NotInstalled:
      return "NotInstalled";
    case ServiceState::Stopped:
      return "Stopped";
    case ServiceState::StartPending:
      return "StartPending";
    case ServiceState::StopPending:
      return "StopPending";
    case ServiceState::Running:
      return "Running";
    case ServiceState::Other:
      return "Other";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers that
  // check enum switches can point out a new state that has no name yet.
  return "?";
}

// Text for the debug log, for example "ServiceProgress { state: StopPending, checkpoint: 3,
// wait_hint: 20000ms }". The doubled braces in the format print as single ones.
std::string describe(const ServiceProgress& p) {
  return fmt::format("ServiceProgress {{ state: {}, checkpoint: {}, wait_hint: {}ms }}",
                     state_name(p.state), p.checkpoint, p.wait_hint.count());
}

ErrorReport error_with_cause(std::string message, std::string cause) {
  return ErrorReport{std::move(message), {std::move(cause)}};
}

}  // namespace

void ServiceCommandOutput::add_admin_hint() {
  add_error("Make sure that you have root privileges to manage services.");
  add_error("Try running this command as root, for example with sudo.");
}

std::string terminal_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, a UTF-8 byte such as 0xc2 is negative and would pass the test for
    // being below 0x20. The cast prevents that.
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", b);
    } else if (b == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      // The second byte is already part of the escape, so it is skipped here.
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

void print_command_output(const ServiceCommandOutput& output) {
  // A reader that closed the pipe (`| head -1`) must not kill the command; the lines it no
  // longer takes are dropped and the exit status still tells the outcome.
  ::signal(SIGPIPE, SIG_IGN);
  // The newline is added after the escaping; added before, it would be escaped as well and all
  // lines would run together.
  for (const auto& l : output.output_lines) write_text(stdout, terminal_safe(l) + "\n");
  for (const auto& l : output.error_lines) write_text(stderr, terminal_safe(l) + "\n");
  // A failed command ends the process here, so this function returns to its caller only after a
  // success.
  if (output.failed) std::exit(1);
}

// An error without a code matches no code, so it takes the general failure path of the callers.
bool is_windows_error(const ps::ServiceError& error, std::uint32_t code) {
  return error.code && *error.code == code;
}

// Reads the state through the manager and maps it to the smaller set used here. A service that
// does not exist is a normal answer and not an error: the default ServiceProgress stands for it,
// and callers compare with NotInstalled. Other query errors are passed on.
std::expected<ServiceProgress, ps::ServiceError> query_service_state(ps::ServiceManager& manager) {
  auto status = manager.query(name());
  if (!status) {
    if (is_windows_error(status.error(), ps::kErrorServiceDoesNotExist)) return ServiceProgress{};
    return std::unexpected(status.error());
  }
  ServiceProgress p;
  switch (status->state) {
    case ps::CurrentState::Stopped:
      p.state = ServiceState::Stopped;
      break;
    case ps::CurrentState::StartPending:
      p.state = ServiceState::StartPending;
      break;
    case ps::CurrentState::StopPending:
      p.state = ServiceState::StopPending;
      break;
    case ps::CurrentState::Running:
      p.state = ServiceState::Running;
      break;
    // Covers the states that have no case above. The wait loop treats Other as not yet stopped and
    // goes on polling.
    default:
      p.state = ServiceState::Other;
  }
  p.checkpoint = status->checkpoint;
  p.wait_hint = milliseconds(status->wait_hint_ms);
  return p;
}

// A failed query counts as "not stopping". The caller then sends its stop request, and the error
// of that request decides what happens.
bool service_is_stopping(ps::ServiceManager& manager) {
  auto p = query_service_state(manager);
  return p && p->state == ServiceState::StopPending;
}

// The steady clock does not jump when the system time is set, so the time limits of the wait hold.
// The wait loop gets time, sleep and its message only through these three functions, so a caller
// can replace them.
WaitClock WaitClock::real() {
  return WaitClock{
      [] { return std::chrono::steady_clock::now(); },
      [](milliseconds d) { std::this_thread::sleep_for(d); },
      [](std::string_view line) { write_text(stdout, std::string(line) + "\n"); },
  };
}

// Polls until the service is stopped or gone, a query fails, 600 seconds have passed, or the
// service shows no progress for too long. Progress means that the checkpoint differs from the one
// in the previous reading.
std::expected<StopWaitOutcome, ps::ServiceError> wait_for_service_stop(ps::ServiceManager& manager,
                                                                       WaitClock& clock) {
  const auto start = clock.now();
  auto last_progress = start;
  // Empty until the first reading, so that reading counts as progress whatever its checkpoint is.
  std::optional<std::uint32_t> last_checkpoint;
  bool printed = false;
  for (;;) {
    auto reading = query_service_state(manager);
    if (!reading) return std::unexpected(reading.error());
    auto now = clock.now();
    if (!last_checkpoint || *last_checkpoint != reading->checkpoint) last_progress = now;
    last_checkpoint = reading->checkpoint;
    // Tested before the time limits, so a service that has stopped by the last reading is still a
    // success.
    if (reading->state == ServiceState::NotInstalled || reading->state == ServiceState::Stopped)
      return StopWaitOutcome::Stopped;
    auto waited = std::chrono::duration_cast<seconds>(now - start);
    // `waited` is cut to whole seconds, so this becomes true once a full 600 seconds have passed.
    if (waited.count() > 599) return StopWaitOutcome::TimedOut;
    milliseconds pause{2000};
    // A hint of zero gives no measure for progress. Only the total limit applies then, with a
    // reading every two seconds.
    if (reading->wait_hint.count() != 0) {
      auto limit = std::max<milliseconds>(reading->wait_hint, seconds(30));
      if (now - last_progress >= limit) return StopWaitOutcome::NoProgress;
      // A tenth of the hint, kept between 250 ms and 2 s. A hint of 1000 ms gives 100 ms, raised
      // to 250; 10000 ms gives 1000; 60000 ms gives 6000, lowered to 2000. The limit above is at
      // least 30 s, so of these three only the last hint extends it, to 60 s.
      pause = std::clamp<milliseconds>(reading->wait_hint / 10, milliseconds(250), seconds(2));
    }
    // Printed once, and only after two seconds, so a quick stop stays silent.
    if (!printed && waited.count() >= 2) {
      clock.print_line("Waiting for the Tavrine service to stop...");
      printed = true;
    }
    BASE_LOG_DEBUG(kWinLog, "Tavrine service is still stopping, waiting",
                   base::log::kv("progress", describe(*reading)),
                   base::log::kv("interval", fmt::format("{}ms", pause.count())));
    clock.sleep(pause);
  }
}

// Replaces each %ProgramData%, matched with exactly this case, by the data root, and turns
// backslashes in the rest into slashes. With a root of /srv/data, %ProgramData%\a\b.toml becomes
// /srv/data/a/b.toml. A path without the token is returned untouched, backslashes included, since
// they are legal in Linux file names.
std::filesystem::path expand_program_data(const std::filesystem::path& path) {
  constexpr std::string_view kToken = "%ProgramData%";
  std::string text = path.string();
  if (text.find(kToken) == std::string::npos) return path;
  std::string value = grpc::auth::program_data_root().string();
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, kToken.size(), kToken) == 0) {
      out += value;
      i += kToken.size();
    } else {
      out += text[i] == '\\' ? '/' : text[i];
      ++i;
    }
  }
  return out;
}

namespace {

std::expected<void, ErrorReport> ensure_parent_directory(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  // A bare file name has no parent part, so there is nothing to create.
  if (parent.empty()) return {};
  std::error_code ec;
  // exists also returns false when the check itself fails. The code then goes on to
  // create_directories, whose error is the one reported.
  if (std::filesystem::exists(parent, ec)) {
    BASE_LOG_DEBUG(kLog, "Directory already exists: {}", parent.string());
    return {};
  }
  BASE_LOG_DEBUG(kLog, "Creating directory: {}", parent.string());
  std::filesystem::create_directories(parent, ec);
  if (ec) {
    return std::unexpected(error_with_cause(
        fmt::format("failed to create directory {}; make sure you have the necessary permissions",
                    parent.string()),
        ec.message()));
  }
  return {};
}

// Tests only that the device file exists, not that it can be opened. The result is a warning, so
// an install still goes ahead without the device.
std::optional<std::string> tun_install_warning() {
  if (::access(std::string(kTunDevice).c_str(), F_OK) == 0) return std::nullopt;
  return fmt::format(
      "Warning: {} not found. The service cannot create a TUN device until the file is placed "
      "there.",
      kTunDevice);
}

}  // namespace

// Collects everything in a request before the manager is called, so an invalid option returns with
// no service registered. Parent directories of paths handled before that point may already have
// been created.
std::expected<ServiceCommandOutput, ErrorReport> service_install(
    ps::ServiceManager& manager, const service_command::Install& options,
    const InstallInputs& inputs) {
  BASE_LOG_DEBUG(kLog, "Installing Tavrine service...");
  ps::CreateRequest request;
  request.name = name();
  request.program = inputs.program;
  // The service is started as `<program> service run`, so the flags added below must be ones that
  // this subcommand accepts.
  request.arguments = {"service", "run"};
  struct PathOpt {
    const std::optional<Path>* value;
    std::string_view flag;
    std::string_view label;
  };
  const PathOpt paths[] = {{&options.service_config, "--config", "config"},
                           {&options.service_token, "--token", "token"},
                           {&options.service_log_file, "--log-file", "log file"}};
  for (const auto& p : paths) {
    // An empty path is treated like an option that was not given.
    if (!*p.value || (*p.value)->empty()) continue;
    auto expanded = expand_program_data(**p.value);
    if (auto r = ensure_parent_directory(expanded); !r) return std::unexpected(r.error());
    // Relative paths would resolve against the service's working directory, not the caller's.
    std::error_code ec;
    auto absolute = std::filesystem::absolute(expanded, ec);
    // If the absolute path cannot be determined, the path is passed on as expanded.
    if (!ec) expanded = absolute;
    request.arguments.emplace_back(p.flag);
    request.arguments.push_back(expanded.string());
  }
  request.arguments.emplace_back("--log-level");
  // The level is passed in any case, so the registered command line shows it even when the default
  // was used.
  request.arguments.push_back(options.service_log_level.value_or("info"));
  if (!options.env.empty()) {
    std::vector<std::pair<std::string, std::string>> env;
    for (const auto& v : options.env) {
      // Splits at the first equals sign, so "A=b=c" sets A to "b=c" and "A=" sets A to an empty
      // value. A text without the sign ends the install.
      auto eq = v.find('=');
      if (eq == std::string::npos) {
        return std::unexpected(ErrorReport{
            fmt::format("invalid environment variable format: {}; expected KEY=VALUE", v), {}});
      }
      env.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    }
    request.environment = std::move(env);
  }
  if (options.working_directory) {
    std::error_code ec;
    auto dir = std::filesystem::absolute(*options.working_directory, ec);
    request.working_directory = ec ? *options.working_directory : dir;
  }
  request.user = options.user;
  return install_service(manager, request);
}

// A service that already exists counts as installed, so repeating the command does not fail. The
// device warning is added to the error lines without setting the failed flag, so the exit status
// still reports success.
ServiceCommandOutput install_service(ps::ServiceManager& manager,
                                     const ps::CreateRequest& request) {
  auto warning = tun_install_warning();
  auto created = manager.create(request);
  if (created || is_windows_error(created.error(), ps::kErrorServiceExists)) {
    if (!created)
      BASE_LOG_DEBUG(kLog,
                     "Service already exists (error 1073), treating as successfully installed");
    auto out = ServiceCommandOutput::success("Tavrine service installed successfully.");
    if (warning) out.add_error(*warning);
    return out;
  }
  auto out = ServiceCommandOutput::failure(
      fmt::format("Error: Failed to install Tavrine service: {}", created.error().text));
  out.add_admin_hint();
  return out;
}

// Only the removal decides the result. A failed stop or an unreadable state is just logged, and a
// service that is still shutting down adds a note before the removal is tried anyway. A service
// that is already gone counts as uninstalled.
ServiceCommandOutput service_uninstall(ps::ServiceManager& manager, WaitClock& clock) {
  BASE_LOG_DEBUG(kLog, "Uninstalling Tavrine service...");
  ServiceCommandOutput out;
  // A service that is already on its way down gets no second stop request.
  if (!service_is_stopping(manager)) {
    if (auto r = manager.stop(name()); !r)
      BASE_LOG_DEBUG(kLog, "Failed to stop service before uninstall (ignoring): {}",
                     r.error().text);
  }
  auto waited = wait_for_service_stop(manager, clock);
  if (!waited) {
    BASE_LOG_DEBUG(kLog, "Failed to read the state of the service (ignoring): {}",
                   waited.error().text);
  } else if (*waited != StopWaitOutcome::Stopped) {
    out.add_error(
        "Note: The Tavrine service is still shutting down and will be removed once it has "
        "stopped.");
  }
  auto removed = manager.remove(name());
  if (removed) {
    out.add_output("Tavrine service uninstalled successfully.");
  } else if (is_windows_error(removed.error(), ps::kErrorServiceDoesNotExist)) {
    BASE_LOG_DEBUG(
        kLog, "Service already uninstalled (error 1060), treating as successfully uninstalled");
    out.add_output("Tavrine service uninstalled successfully.");
  } else {
    out.failed = true;
    out.add_error(
        fmt::format("Error: Failed to uninstall Tavrine service: {}", removed.error().text));
    out.add_admin_hint();
  }
  return out;
}

ServiceCommandOutput service_start(ps::ServiceManager& manager) {
  BASE_LOG_DEBUG(kLog, "Starting Tavrine service...");
  auto started = manager.start(name());
  if (started) return ServiceCommandOutput::success("Tavrine service started successfully.");
  if (is_windows_error(started.error(), ps::kErrorServiceAlreadyRunning)) {
    BASE_LOG_DEBUG(kLog, "Service already running (error 1056), treating as successfully started");
    return ServiceCommandOutput::success("Tavrine service started successfully.");
  }
  auto out = ServiceCommandOutput::failure(
      fmt::format("Error: Failed to start Tavrine service: {}", started.error().text));
  // More privileges would not help when the service is missing, so the hint names the install
  // command instead of root.
  if (is_windows_error(started.error(), ps::kErrorServiceDoesNotExist)) {
    out.add_error(std::string(kInstallHint));
  } else {
    out.add_admin_hint();
  }
  return out;
}

namespace {

// Returns nothing when the service has stopped, which tells the caller to carry on. Otherwise it
// returns the finished failure for the caller to hand back. `action` is the verb in the message,
// "stop" or "restart".
std::optional<ServiceCommandOutput> wait_and_report_stop(ps::ServiceManager& manager,
                                                         WaitClock& clock,
                                                         std::string_view action) {
  auto waited = wait_for_service_stop(manager, clock);
  if (!waited) {
    auto out = ServiceCommandOutput::failure(fmt::format(
        "Error: Failed to read the state of the Tavrine service: {}", waited.error().text));
    out.add_admin_hint();
    return out;
  }
  switch (*waited) {
    case StopWaitOutcome::Stopped:
      return std::nullopt;
    case StopWaitOutcome::NoProgress: {
      auto out = ServiceCommandOutput::failure(
          fmt::format("Error: Failed to {} Tavrine service.", action));
      out.add_error("The Tavrine service stopped reporting progress while shutting down.");
      return out;
    }
    case StopWaitOutcome::TimedOut: {
      auto out = ServiceCommandOutput::failure(
          fmt::format("Error: Failed to {} Tavrine service.", action));
      out.add_error("The Tavrine service is still shutting down.");
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace

// Asks for the stop and then waits for it, because an accepted request does not mean that the
// service has ended. A service that is inactive or not installed already is where the user wants
// it, so both are successes without a wait.
ServiceCommandOutput service_stop(ps::ServiceManager& manager, WaitClock& clock) {
  BASE_LOG_DEBUG(kLog, "Stopping Tavrine service...");
  if (!service_is_stopping(manager)) {
    auto stopped = manager.stop(name());
    if (!stopped) {
      const auto& e = stopped.error();
      // The service may have begun to stop after the check above. This falls through to the wait
      // below instead of failing.
      if (is_windows_error(e, ps::kErrorServiceCannotAcceptCtrl)) {
        BASE_LOG_DEBUG(kLog, "Service is already stopping (error 1061), waiting for it");
      } else if (is_windows_error(e, ps::kErrorServiceNotActive)) {
        BASE_LOG_DEBUG(kLog,
                       "Service already stopped (error 1062), treating as successfully stopped");
        return ServiceCommandOutput::success("Tavrine service stopped successfully.");
      } else if (is_windows_error(e, ps::kErrorServiceDoesNotExist)) {
        BASE_LOG_DEBUG(kLog,
                       "Service not installed (error 1060), treating as successfully stopped");
        return ServiceCommandOutput::success("Tavrine service stopped successfully.");
      } else {
        auto out = ServiceCommandOutput::failure(
            fmt::format("Error: Failed to stop Tavrine service: {}", e.text));
        out.add_admin_hint();
        return out;
      }
    }
  }
  if (auto failed = wait_and_report_stop(manager, clock, "stop")) return *failed;
  return ServiceCommandOutput::success("Tavrine service stopped successfully.");
}

// Stops, waits and starts. Unlike service_stop, it fails for a service that is not installed,
// because there is nothing to start, and it continues to the start when the service was not
// running.
ServiceCommandOutput service_restart(ps::ServiceManager& manager, WaitClock& clock) {
  BASE_LOG_DEBUG(kLog, "Restarting Tavrine service...");
  if (!service_is_stopping(manager)) {
    auto stopped = manager.stop(name());
    if (!stopped) {
      const auto& e = stopped.error();
      if (is_windows_error(e, ps::kErrorServiceDoesNotExist)) {
        auto out = ServiceCommandOutput::failure("Error: Failed to restart Tavrine service.");
        out.add_error("Tavrine service is not installed.");
        return out;
      } else if (is_windows_error(e, ps::kErrorServiceNotActive)) {
        BASE_LOG_DEBUG(kLog, "Service already stopped (error 1062), proceeding with start");
      } else if (is_windows_error(e, ps::kErrorServiceCannotAcceptCtrl)) {
        BASE_LOG_DEBUG(kLog, "Service is already stopping (error 1061), waiting for it");
      } else {
        auto out = ServiceCommandOutput::failure(
            fmt::format("Error: Failed to stop Tavrine service: {}", e.text));
        out.add_admin_hint();
        return out;
      }
    }
  }
  // The start must not be requested before the old process has ended; a service that is still
  // stopping could refuse it or be taken for already running.
  if (auto failed = wait_and_report_stop(manager, clock, "restart")) return *failed;
  auto started = manager.start(name());
  if (started) return ServiceCommandOutput::success("Tavrine service restarted successfully.");
  auto out = ServiceCommandOutput::failure(
      fmt::format("Error: Failed to start Tavrine service: {}", started.error().text));
  // The service can still be removed between the stop and the start, so the missing service is
  // handled here a second time.
  if (is_windows_error(started.error(), ps::kErrorServiceDoesNotExist)) {
    out.add_error("Error: The Tavrine service is not installed.");
    out.add_error("Install it first with: tavrine service install");
  } else {
    out.add_admin_hint();
  }
  return out;
}

// Every known state is a successful answer, "not installed" included, which puts its install hint
// among the error lines. Only a state that cannot be read is returned as an error.
std::expected<ServiceCommandOutput, ErrorReport> service_status(ps::ServiceManager& manager) {
  auto p = query_service_state(manager);
  if (!p) return std::unexpected(ErrorReport{p.error().text, {}});
  switch (p->state) {
    case ServiceState::Stopped:
      return ServiceCommandOutput::success("Tavrine service is stopped.");
    case ServiceState::StartPending:
      return ServiceCommandOutput::success("Tavrine service is starting.");
    case ServiceState::StopPending:
      return ServiceCommandOutput::success("Tavrine service is stopping.");
    case ServiceState::Running:
      return ServiceCommandOutput::success("Tavrine service is running.");
    case ServiceState::Other:
      return ServiceCommandOutput::success("Tavrine service is neither running nor stopped.");
    case ServiceState::NotInstalled: {
      auto out = ServiceCommandOutput::success("Tavrine service is not installed.");
      out.add_error(std::string(kInstallHint));
      return out;
    }
  }
  return ServiceCommandOutput{};
}

// The result reads the other way round from the name: nothing means that the service is installed,
// and a text is the reason why an update cannot go on. A state that cannot be read also blocks the
// update.
std::optional<std::string> service_is_installed(ps::ServiceManager& manager) {
  auto p = query_service_state(manager);
  if (!p) {
    return fmt::format("Could not determine whether the Tavrine service is installed: {}",
                       p.error().text);
  }
  if (p->state == ServiceState::NotInstalled) {
    return std::string(
        "Update install requires Tavrine to be installed as a system service (tavrine service "
        "install): the installer restarts it through systemd, and an unmanaged process has no "
        "defined restart.\nOn this host, install the new version the same way this one was "
        "installed.");
  }
  return std::nullopt;
}

void wipe(std::string& secret) {
  // Extends the string over its whole buffer without reallocating, so that leftovers of an
  // earlier, longer value are overwritten too. With 20 characters in a capacity of 30, all 30 are
  // cleared.
  secret.resize(secret.capacity());
  std::fill(secret.begin(), secret.end(), '\0');
  // Keeps the compiler from dropping the stores to a buffer that is about to be released.
  asm volatile("" : : "r"(secret.data()) : "memory");
  secret.clear();
}

// Returns the distinct keys in sorted order: b, a, b gives a, b. No keys give an empty list. The
// first key that breaks a rule rejects them all, and the messages name the rule and not the key.
std::expected<std::vector<std::string>, std::string> validate_join_key(
    std::vector<std::string> keys) {
  std::set<std::string> seen;
  for (auto& k : keys) {
    // The set takes its own copy, so the original can be overwritten at once. A duplicate adds
    // nothing to the set but is overwritten all the same.
    seen.insert(k);
    wipe(k);
  }
  std::vector<std::string> distinct;
  // Reserving first means that no push_back moves keys to a new block. Elements of a set are const
  // and could only be copied out; extract releases the node, so its key can be moved.
  distinct.reserve(seen.size());
  while (!seen.empty()) distinct.push_back(std::move(seen.extract(seen.begin()).value()));
  auto fail = [&](std::string text) {
    // Overwrites all keys, those that already passed included. The message is complete before this
    // runs, because `key` and the views into it must not be used afterwards.
    for (auto& k : distinct) wipe(k);
    return std::unexpected(std::move(text));
  };
  for (const auto& key : distinct) {
    std::string_view k = key;
    if (!k.starts_with(kJoinKeyPrefix))
      return fail(fmt::format("Join key must start with '{}'", kJoinKeyPrefix));
    auto suffix = k.substr(kJoinKeyPrefix.size());
    if (suffix.empty()) return fail("Join key must not be empty after the prefix");
    auto decoded = base::base64url_decode(suffix);
    if (!decoded) {
      return fail(fmt::format("Join key suffix must be valid URL-safe base64 (no padding): {}",
                              decoded.error().message()));
    }
    // Decoding only proves that the suffix is valid. The bytes are not returned, so they are
    // overwritten here.
    std::fill(decoded->begin(), decoded->end(), 0);
  }
  return distinct;
}

}  // namespace tavrine_agent::cli::service
