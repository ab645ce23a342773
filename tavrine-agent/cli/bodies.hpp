// The command bodies that the program entry dispatches to, one per top-level command.
//
// Each body runs on the calling thread and returns success or an error report; a body that
// talks to the agent builds its own runtime and drops it before returning. Each body is defined
// in its command's own file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tavrine-agent/cli/build_info.hpp"
#include "tavrine-agent/cli/commands.hpp"
#include "tavrine-agent/cli/report.hpp"

namespace tavrine_agent::cli {

using DaemonUrl = std::optional<std::string_view>;

CommandResult run_status_command(Path token, bool verbose, bool include_secrets,
                                 DaemonUrl daemon_url);
CommandResult run_update_command(Path token, bool check, std::optional<std::string> version,
                                 bool reinstall, DaemonUrl daemon_url);
CommandResult run_network_command(Path token, DaemonUrl daemon_url, NetworkCommands command);
// The `network` subcommands, reached through run_network_command.
CommandResult run_network_add_command(Path token, DaemonUrl daemon_url, std::string url);
CommandResult run_network_enable_command(Path token, DaemonUrl daemon_url, std::string url);
CommandResult run_network_remove_command(Path token, DaemonUrl daemon_url, std::string url);
CommandResult run_network_disable_command(Path token, DaemonUrl daemon_url, std::string url);
CommandResult run_join_command(Path token, DaemonUrl daemon_url, std::vector<std::string> keys);
CommandResult run_leave_command(Path token, DaemonUrl daemon_url, std::string url);
CommandResult run_login_command(Path token, DaemonUrl daemon_url, LoginTargetArgs target);
CommandResult run_logout_command(Path token, DaemonUrl daemon_url, bool yes, bool force);
CommandResult run_connect_command(Path token, DaemonUrl daemon_url);
CommandResult run_disconnect_command(Path token, DaemonUrl daemon_url);
CommandResult run_bundle_command(Path token, DaemonUrl daemon_url, BundleCommands command);
CommandResult run_service_command(ServiceCommand command, DaemonUrl daemon_url);
// `service log-level`: one SetLogLevel call on the running agent.
CommandResult run_log_level_command(Path token, DaemonUrl daemon_url, std::string level);

// Writes the four version lines of `info` to standard output.
CommandResult print_version();
std::string format_version(const BuildInfo& info);

// Writes the completion script of `shell` for the program name "tavrine" to standard output.
CommandResult print_completions(CompletionShell shell);

// Hands `command` to its body.
CommandResult dispatch(Commands command, DaemonUrl daemon_url);

// What `tavrine update` would do, from the pinned and the offered version and the running one;
// texts compare byte for byte, versions are not ordered.
struct UpdateTarget {
  enum class Kind { UpToDate, Install, Reinstall } kind = Kind::UpToDate;
  std::string version;
  friend bool operator==(const UpdateTarget&, const UpdateTarget&) = default;
};
UpdateTarget decide_update_target(const std::optional<std::string>& pinned,
                                  const std::optional<std::string>& offered,
                                  std::string_view running, bool reinstall);

// The text form of a record, as a trace line shows it: `Status { token: "auth.token", ... }`.
std::string describe(const Commands& command);

}  // namespace tavrine_agent::cli
