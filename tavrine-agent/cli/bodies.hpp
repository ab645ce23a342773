// The command bodies that the program entry dispatches to, one per top-level command.
//
// Each body runs on the calling thread and returns success or an error report; a body that
// talks to the agent builds its own runtime and drops it before returning. A body not built yet
// is a stub in stubs.cpp that prints what it received: to plug a body in, delete its stub there
// and define it in the body's own file. The grammar and the dispatch stay as they are.
#pragma once

#include <optional>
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

// Writes the four version lines of `info` to standard output.
CommandResult print_version();
std::string format_version(const BuildInfo& info);

// Writes the completion script of `shell` for the program name "tavrine" to standard output.
CommandResult print_completions(CompletionShell shell);

// Hands `command` to its body.
CommandResult dispatch(Commands command, DaemonUrl daemon_url);

// The text form of a record, as the stubs print it: `Status { token: "auth.token", ... }`.
std::string describe(const Commands& command);

}  // namespace tavrine_agent::cli
