// The systemd backing: `create` writes the unit file and enables it, the other operations ask
// `systemctl` (by absolute path, argument vector, no shell) and map its answers to the Windows
// numbers. Stop progress travels from the service to `query` through the notify status text
// ("stop pending: checkpoint N"), since systemd itself keeps no checkpoint.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/run_program.hpp"
#include "platform/service_manager.hpp"

namespace platform::service {
namespace {

constexpr std::uint32_t kStopWaitHintMs = 10000;
constexpr std::string_view kCheckpointPrefix = "stop pending: checkpoint ";

std::expected<ProgramOutput, ServiceError> run_captured(const std::vector<std::string>& argv) {
  auto out = run_program(argv);
  if (!out) return std::unexpected(ServiceError{{}, std::move(out.error())});
  return std::move(*out);
}

bool valid_env_key(const std::string& key) {
  if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
  for (char c : key) {
    if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
      return false;
  }
  return true;
}

bool has_line_break(std::string_view s) {
  return s.find_first_of("\n\r") != std::string_view::npos;
}

class SystemdManager : public ServiceManager {
 public:
  explicit SystemdManager(SystemdPaths paths) : paths_(std::move(paths)) {}

  std::expected<void, ServiceError> create(const CreateRequest& request) override {
    auto unit = systemd_unit_text(request);
    if (!unit) return std::unexpected(unit.error());
    auto path = unit_path(request.name);
    // O_EXCL: an existing registration stays exactly as it was.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      int e = errno;
      if (e == EEXIST) return std::unexpected(ServiceError::refused(kErrorServiceExists, ""));
      if (e == EACCES || e == EPERM)
        return std::unexpected(ServiceError::refused(kErrorAccessDenied, errno_text(e)));
      return std::unexpected(ServiceError{{}, errno_text(e)});
    }
    std::string_view text = *unit;
    while (!text.empty()) {
      ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int e = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return std::unexpected(ServiceError{{}, errno_text(e)});
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
      int e = errno;
      ::unlink(path.c_str());
      return std::unexpected(ServiceError{{}, errno_text(e)});
    }
    if (auto r = systemctl({"daemon-reload"}); !r) return r;
    if (request.auto_start) {
      if (auto r = systemctl({"enable", unit_name(request.name)}); !r) return r;
    }
    return {};
  }

  std::expected<void, ServiceError> remove(const std::string& name) override {
    auto path = unit_path(name);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
      return std::unexpected(ServiceError::refused(kErrorServiceDoesNotExist, ""));
    (void)systemctl({"disable", unit_name(name)});
    if (!std::filesystem::remove(path, ec) && ec) {
      std::uint32_t code = ec == std::errc::permission_denied ? kErrorAccessDenied : 0;
      if (code) return std::unexpected(ServiceError::refused(code, ec.message()));
      return std::unexpected(ServiceError{{}, ec.message()});
    }
    // A running unit keeps running until it stops; then it is gone.
    return systemctl({"daemon-reload"});
  }

  std::expected<void, ServiceError> start(const std::string& name) override {
    auto status = query(name);
    if (!status) return std::unexpected(status.error());
    if (status->state != CurrentState::Stopped)
      return std::unexpected(ServiceError::refused(kErrorServiceAlreadyRunning, ""));
    return systemctl({"start", "--no-block", unit_name(name)});
  }

  std::expected<void, ServiceError> stop(const std::string& name) override {
    auto status = query(name);
    if (!status) return std::unexpected(status.error());
    if (auto refusal = stop_refusal(status->state)) return std::unexpected(*refusal);
    return systemctl({"stop", "--no-block", unit_name(name)});
  }

  // A process of the service's own unit would end with the unit's stop: it runs as a transient
  // unit of its own instead.
  std::expected<void, ServiceError> run_outside_service(
      const std::vector<std::string>& argv, const std::filesystem::path& output) override {
    std::vector<std::string> args = {(paths_.systemctl.parent_path() / "systemd-run").string(),
                                     "--collect", "--quiet", "--no-block"};
    if (!output.empty()) {
      if (has_line_break(output.string()))
        return std::unexpected(ServiceError{{}, "the output path holds a line break"});
      args.push_back("--property=StandardOutput=file:" + output.string());
      args.push_back("--property=StandardError=file:" + output.string());
    }
    args.emplace_back("--");
    args.insert(args.end(), argv.begin(), argv.end());
    auto out = run_captured(args);
    if (!out) return std::unexpected(out.error());
    if (out->exit_code != 0)
      return std::unexpected(ServiceError::refused(access_or_failure(out->output), out->output));
    return {};
  }

  std::expected<ServiceStatus, ServiceError> query(const std::string& name) override {
    auto out = run_captured({paths_.systemctl.string(), "show", unit_name(name),
                             "--property=LoadState,ActiveState,StatusText"});
    if (!out) return std::unexpected(out.error());
    if (out->exit_code != 0)
      return std::unexpected(ServiceError::refused(access_or_failure(out->output), out->output));
    std::map<std::string, std::string> props;
    std::istringstream lines(out->output);
    for (std::string line; std::getline(lines, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) props[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (props["LoadState"] == "not-found" || !std::filesystem::exists(unit_path(name)))
      return std::unexpected(ServiceError::refused(kErrorServiceDoesNotExist, ""));
    const std::string& active = props["ActiveState"];
    ServiceStatus s;
    if (active == "active") {
      s.state = CurrentState::Running;
    } else if (active == "activating") {
      s.state = CurrentState::StartPending;
    } else if (active == "deactivating") {
      s.state = CurrentState::StopPending;
      s.wait_hint_ms = kStopWaitHintMs;
      const std::string& text = props["StatusText"];
      if (text.starts_with(kCheckpointPrefix)) {
        s.checkpoint = static_cast<std::uint32_t>(
            std::strtoul(text.c_str() + kCheckpointPrefix.size(), nullptr, 10));
      }
    } else if (active == "inactive" || active == "failed") {
      s.state = CurrentState::Stopped;
    } else {
      s.state = CurrentState::Paused;  // reloading, maintenance: neither running nor stopped
    }
    return s;
  }

 private:
  static std::string unit_name(const std::string& name) { return name + ".service"; }
  std::filesystem::path unit_path(const std::string& name) const {
    return paths_.unit_dir / unit_name(name);
  }
  static std::uint32_t access_or_failure(const std::string& output) {
    // systemctl has no numbered refusals; an authorisation failure is the one callers tell
    // apart, and it has a fixed wording.
    if (output.find("Access denied") != std::string::npos ||
        output.find("Interactive authentication required") != std::string::npos)
      return kErrorAccessDenied;
    return 1;
  }
  std::expected<void, ServiceError> systemctl(std::vector<std::string> args) {
    args.insert(args.begin(), paths_.systemctl.string());
    auto out = run_captured(args);
    if (!out) return std::unexpected(out.error());
    if (out->exit_code != 0)
      return std::unexpected(ServiceError::refused(access_or_failure(out->output), out->output));
    return {};
  }

  SystemdPaths paths_;
};

class SystemdNotifier : public ServiceNotifier {
 public:
  std::expected<void, ServiceError> report(const ServiceStatus& status) override {
    std::string message;
    switch (status.state) {
      case CurrentState::Running:
        message = "READY=1\nSTATUS=running";
        break;
      case CurrentState::StopPending:
        // The hint extends systemd's stop timeout the way the wait hint does on Windows.
        message =
            fmt::format("STOPPING=1\nSTATUS={}{}\nEXTEND_TIMEOUT_USEC={}", kCheckpointPrefix,
                        status.checkpoint, static_cast<std::uint64_t>(status.wait_hint_ms) * 1000);
        break;
      case CurrentState::Stopped:
        message = "STOPPING=1\nSTATUS=stopped";
        break;
      default:
        message = "STATUS=other";
        break;
    }
    int rc = sd_notify(0, message.c_str());
    if (rc < 0)
      return std::unexpected(ServiceError{static_cast<std::uint32_t>(-rc),
                                          "IO error in winapi call: " + errno_text(-rc)});
    return {};
  }
};

}  // namespace

namespace {

// A double-quoted word of a unit setting: blanks and quotes kept inside the quotes, "\" and "\""
// escaped, "%" doubled (a specifier otherwise) and, where the setting expands variables, "$" too.
std::string quote_word(const std::string& word, bool expands_variables) {
  std::string body;
  bool quote = word.empty();
  for (char c : word) {
    switch (c) {
      case ' ':
      case '\t':
      case '\'':
        quote = true;
        body += c;
        break;
      case '"':
      case '\\':
        quote = true;
        body += '\\';
        body += c;
        break;
      case '%':
        body += "%%";
        break;
      case '$':
        body += expands_variables ? "$$" : "$";
        break;
      default:
        body += c;
    }
  }
  return quote ? "\"" + body + "\"" : body;
}

}  // namespace

std::string systemd_quote(const std::string& argument) {
  return quote_word(argument, true);
}

std::string systemd_environment_quote(const std::string& assignment) {
  return quote_word(assignment, false);
}

std::expected<std::string, ServiceError> systemd_unit_text(const CreateRequest& r) {
  auto bad = [](std::string what) { return std::unexpected(ServiceError{{}, std::move(what)}); };
  if (has_line_break(r.program.string())) return bad("the program path holds a line break");
  std::string exec = systemd_quote(r.program.string());
  for (const auto& a : r.arguments) {
    if (has_line_break(a))
      return bad(fmt::format("the service argument {:?} holds a line break", a));
    exec += " " + systemd_quote(a);
  }
  std::string text = fmt::format(
      "[Unit]\nDescription={}\nWants=network-online.target\nAfter=network-online.target\n\n"
      "[Service]\nType=notify\nNotifyAccess=main\nExecStart={}\n",
      r.name, exec);
  if (r.restart_on_failure) text += "Restart=on-failure\nRestartSec=0\n";
  if (r.user) {
    if (r.user->empty() || has_line_break(*r.user) ||
        r.user->find_first_of(" \t\"'\\%$") != std::string::npos)
      return bad(fmt::format("invalid user name {:?}", *r.user));
    text += "User=" + *r.user + "\n";
  }
  if (r.working_directory) {
    const auto dir = r.working_directory->string();
    if (has_line_break(dir) || !r.working_directory->is_absolute())
      return bad(fmt::format("the working directory {:?} must be an absolute path", dir));
    // A path setting is taken as it stands (quotes would become part of it), only trimmed.
    if (dir.back() == ' ' || dir.back() == '\t')
      return bad(fmt::format("the working directory {:?} ends in a blank", dir));
    std::string value;
    for (char c : dir) value += c == '%' ? std::string("%%") : std::string(1, c);
    text += "WorkingDirectory=" + value + "\n";
  }
  if (r.environment) {
    for (const auto& [key, value] : *r.environment) {
      if (!valid_env_key(key))
        return bad(fmt::format("invalid environment variable name {:?}", key));
      if (has_line_break(value))
        return bad(fmt::format("the value of environment variable {} holds a line break", key));
      text += "Environment=" + systemd_environment_quote(key + "=" + value) + "\n";
    }
  }
  text += "\n[Install]\nWantedBy=multi-user.target\n";
  return text;
}

std::shared_ptr<ServiceManager> systemd_service_manager(SystemdPaths paths) {
  return std::make_shared<SystemdManager>(std::move(paths));
}

std::expected<std::shared_ptr<ServiceManager>, ServiceError> native_service_manager() {
  if (const char* dir = std::getenv(std::string(kProcessDirVariable).c_str()); dir && *dir)
    return process_service_manager(dir);
  SystemdPaths paths;
  if (::access(paths.systemctl.c_str(), X_OK) != 0)
    return std::unexpected(ServiceError{
        {}, fmt::format("no service manager: {} not found", paths.systemctl.string())});
  if (sd_booted() <= 0)
    return std::unexpected(
        ServiceError{{}, "no service manager: this system was not booted with systemd"});
  return systemd_service_manager(std::move(paths));
}

std::expected<std::shared_ptr<ServiceNotifier>, ServiceError> connect_service_notifier() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') {
    return std::unexpected(ServiceError{
        kErrorFailedServiceControllerConnect,
        "IO error in winapi call: The service process could not connect to the service "
        "controller. (os error 1063)"});
  }
  return std::make_shared<SystemdNotifier>();
}

}  // namespace platform::service
