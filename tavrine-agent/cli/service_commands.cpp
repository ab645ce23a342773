#include <fmt/format.h>

#include "tavrine-agent/cli/commands.hpp"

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

}  // namespace tavrine_agent::cli
