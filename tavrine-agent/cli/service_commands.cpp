#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

#include "platform/service_manager.hpp"
#include "tavrine-agent/cli/bodies.hpp"
#include "tavrine-agent/cli/commands.hpp"
#include "tavrine-agent/cli/service.hpp"
#include "tavrine-agent/cli/service_main.hpp"

namespace tavrine_agent::cli {
namespace {

ArgDef path_opt(std::string id, std::string long_name, std::string value_name, std::string help,
                std::optional<std::string> default_value) {
  ArgDef a = option(std::move(id), std::move(long_name), std::move(value_name), std::move(help));
  a.kind = ValueKind::Path;
  a.default_value = std::move(default_value);
  return a;
}

CommandDef bare(std::string name, std::string about) {
  CommandDef c;
  c.name = std::move(name);
  c.about = std::move(about);
  return c;
}

std::optional<Path> opt_path(const Matches& m, std::string_view id) {
  if (auto v = m.get_one(id)) return Path(*v);
  return std::nullopt;
}

}  // namespace

void register_service_commands(CommandDef& service) {
  {
    auto c = bare("run", "Run the agent directly in the foreground (not as a system service)");
    c.group({"Run", {"config", "token", "join_keys"}});
    c.arg(path_opt("config", "config", "file", "Path to config file", "config.toml"));
    c.arg(path_opt("token", "token", "file", "Path to authentication token file", "auth.token"));
    ArgDef keys = option("join_keys", "join-key", "KEY",
                         "Join key(s) to join controller-managed networks after start (format: "
                         "tavrine_jk_<url-safe-base64>)");
    keys.action = ArgAction::Append;
    c.arg(std::move(keys));
    service.subcommand(std::move(c));
  }
  {
    auto c = bare("install", "Install the Tavrine service");
    c.group({"Install",
             {"service_config", "service_token", "service_log_file", "service_log_level", "env",
              "working_directory", "user"}});
    c.arg(path_opt("service_config", "service-config", "file",
                   "Path to config file for the service", "%ProgramData%\\Tavrine\\config.toml"));
    c.arg(path_opt("service_token", "service-token", "file",
                   "Path to authentication token file for the service",
                   "%ProgramData%\\Tavrine\\auth.token"));
    c.arg(path_opt("service_log_file", "service-log-file", "file",
                   "Path to log file for the service", "%ProgramData%\\Tavrine\\tavrine.log"));
    ArgDef level = option("service_log_level", "service-log-level", "level",
                          "Log level for the service (e.g. `info`, `debug`, `trace`)");
    level.default_value = "info";
    c.arg(std::move(level));
    ArgDef env = option("env", "env", "KEY=VALUE",
                        "Environment variables to set for the service (format: KEY=VALUE)");
    env.action = ArgAction::Append;
    c.arg(std::move(env));
    c.arg(path_opt("working_directory", "working-directory", "directory",
                   "Working directory for the service", std::nullopt));
    c.arg(option("user", "user", "username", "User to run the service as"));
    service.subcommand(std::move(c));
  }
  service.subcommand(bare("uninstall", "Uninstall the Tavrine service"));
  service.subcommand(bare("start", "Start the Tavrine service"));
  service.subcommand(bare("stop", "Stop the Tavrine service"));
  service.subcommand(bare("restart", "Restart the Tavrine service"));
  service.subcommand(bare("status", "Show the status of the Tavrine service"));
  {
    auto c = bare("log-level", "Change the running Tavrine service log filter");
    c.group({"LogLevel", {"token", "level"}});
    c.arg(path_opt("token", "service-token", "file",
                   "Path to authentication token file for the running service",
                   "%ProgramData%\\Tavrine\\auth.token"));
    ArgDef level = positional(
        "level", "LEVEL",
        fmt::format("Log filter in the syntax of the {} environment variable, e.g. `debug` or "
                    "`tavrine_agent=trace,p2p=debug`",
                    kLogFilterEnvVar));
    level.required = true;
    c.arg(std::move(level));
    service.subcommand(std::move(c));
  }
}

Extracted<ServiceCommand> service_command_from_matches(const Matches& service) {
  auto sub = service.subcommand();
  if (!sub) return std::unexpected(missing_subcommand());
  const std::string& name = sub->first;
  const Matches& m = *sub->second;
  if (name == "run") {
    auto config = m.get_one("config");
    if (!config) return std::unexpected(missing_argument("config"));
    auto token = m.get_one("token");
    if (!token) return std::unexpected(missing_argument("token"));
    return service_command::Run{Path(*config), Path(*token), m.get_many("join_keys")};
  }
  if (name == "install") {
    return service_command::Install{opt_path(m, "service_config"),
                                    opt_path(m, "service_token"),
                                    opt_path(m, "service_log_file"),
                                    m.get_one("service_log_level"),
                                    m.get_many("env"),
                                    opt_path(m, "working_directory"),
                                    m.get_one("user")};
  }
  if (name == "uninstall") return service_command::Uninstall{};
  if (name == "start") return service_command::Start{};
  if (name == "stop") return service_command::Stop{};
  if (name == "restart") return service_command::Restart{};
  if (name == "status") return service_command::Status{};
  if (name == "log-level") {
    auto token = m.get_one("token");
    if (!token) return std::unexpected(missing_argument("token"));
    auto level = m.get_one("level");
    if (!level) return std::unexpected(missing_argument("level"));
    return service_command::LogLevel{Path(*token), *level};
  }
  return std::unexpected(invalid_subcommand(name));
}

namespace {

template <class... F>
struct Visitor : F... {
  using F::operator()...;
};
template <class... F>
Visitor(F...) -> Visitor<F...>;

std::expected<std::shared_ptr<platform::service::ServiceManager>, ErrorReport> manager() {
  auto m = platform::service::native_service_manager();
  if (!m) return std::unexpected(ErrorReport{m.error().text, {}});
  return *m;
}

CommandResult print(const service::ServiceCommandOutput& out) {
  service::print_command_output(out);
  return {};
}

// The agent process ends here: the runtime may leave a detached task behind (an agent teardown
// that overran its bound), so nothing may run static destructors beside it.
[[noreturn]] void finish_run(const CommandResult& result) {
  if (!result) {
    auto text = render_error_report(result.error());
    // The error may carry a controller's or service manager's text; the line breaks of the
    // report itself stay.
    std::string safe;
    for (std::size_t start = 0; start < text.size();) {
      auto nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      safe += service::terminal_safe(std::string_view(text).substr(start, nl - start));
      if (nl < text.size()) safe += '\n';
      start = nl + 1;
    }
    text = std::move(safe);
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(result ? 0 : 1);
}

}  // namespace

CommandResult run_service_command(ServiceCommand command, DaemonUrl daemon_url) {
  auto clock = service::WaitClock::real();
  return std::visit(
      Visitor{
          [&](service_command::Run& c) -> CommandResult {
            auto keys = service::validate_join_key(std::move(c.join_keys));
            if (!keys) {
              std::fprintf(stderr, "Invalid join key: %s\n", keys.error().c_str());
              std::fprintf(stderr,
                           "Join keys must start with '%s' followed by URL-safe base64 (no "
                           "padding).\n",
                           std::string(service::kJoinKeyPrefix).c_str());
              std::fflush(stderr);
              std::exit(1);
            }
            finish_run(service_main::run_win(std::move(c.config), std::move(c.token),
                                             std::move(*keys), service_main::installed_run_deps()));
          },
          [&](service_command::Install& c) -> CommandResult {
            auto m = manager();
            if (!m) return std::unexpected(m.error());
            std::error_code ec;
            auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
            if (ec)
              return std::unexpected(
                  ErrorReport{"failed to get current executable path", {ec.message()}});
            auto out = service::service_install(**m, c, {program});
            if (!out) return std::unexpected(out.error());
            return print(*out);
          },
          [&](service_command::Uninstall&) -> CommandResult {
            auto m = manager();
            if (!m) return std::unexpected(m.error());
            return print(service::service_uninstall(**m, clock));
          },
          [&](service_command::Start&) -> CommandResult {
            auto m = manager();
            if (!m) return std::unexpected(m.error());
            return print(service::service_start(**m));
          },
          [&](service_command::Stop&) -> CommandResult {
            auto m = manager();
            if (!m) return std::unexpected(m.error());
            return print(service::service_stop(**m, clock));
          },
          [&](service_command::Restart&) -> CommandResult {
            auto m = manager();
            if (!m) return std::unexpected(m.error());
            return print(service::service_restart(**m, clock));
          },
          [&](service_command::Status&) -> CommandResult {
            // Reading the state needs no manager handle beyond the query itself.
            auto m = platform::service::systemd_service_manager({});
            auto out = service::service_status(*m);
            if (!out) return std::unexpected(out.error());
            return print(*out);
          },
          [&](service_command::LogLevel& c) -> CommandResult {
            return run_log_level_command(std::move(c.token), daemon_url, std::move(c.level));
          },
      },
      command);
}

}  // namespace tavrine_agent::cli
