// `tavrine connect`, `tavrine disconnect`, `tavrine network add|enable|remove|disable` and
// `tavrine service log-level`: one call of the running agent each, its reply printed.
#include <fmt/format.h>

#include <cstdlib>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "proto/agent.hpp"
#include "tavrine-agent/cli/agent_call.hpp"
#include "tavrine-agent/cli/service.hpp"

namespace tavrine_agent::cli {
namespace {

constexpr std::string_view kControlLog = "tavrine_agent::cli::control";

struct Control {
  std::string_view method;
  std::string_view already;  // the agent's reply when it is in the asked-for state already
  std::string_view done;
  std::string_view failure_template;
};

template <class Resp, class Req>
CommandResult control(Path token, DaemonUrl daemon_url, const Control& c) {
  auto reply = call_agent<Resp>(std::move(token), daemon_url, c.method, Req{}, c.failure_template);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->success) {
    write_text(stdout, c.done);
    return {};
  }
  if (reply->message == c.already) fail_with_line(fmt::format("Error: {}", c.already));
  write_text(stderr, fmt::format(fmt::runtime(c.failure_template), reply->message));
  std::exit(1);
}

template <class Resp, class Req>
CommandResult network_change(Path token, DaemonUrl daemon_url, std::string_view method,
                             std::string url, std::string_view failure_template) {
  Req request;
  request.config_url = std::move(url);
  auto reply = call_agent<Resp>(std::move(token), daemon_url, method, request, failure_template);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!reply->success) fail_with_line(reply->message);
  write_text(stdout, reply->message + "\n");
  return {};
}

}  // namespace

void fail_with_line(std::string_view line) {
  write_text(stderr, std::string(line) + "\n");
  std::exit(1);
}

void report_call_failure(const grpc::GrpcClientError& error, std::string_view failure_template) {
  if (error.agent_unreachable()) {
    write_text(stderr,
               "Error: The Tavrine agent service is not running.\n"
               "Start it with: tavrine service start\n");
    std::exit(1);
  }
  // A status message is the agent's (or whatever answered on its port) text.
  write_text(stderr, fmt::format(fmt::runtime(failure_template),
                                 service::terminal_safe(error.to_string())));
  if (auto hint = grpc::describe_agent_connection_error(error))
    write_text(stderr, fmt::format("\n{}\n", *hint));
  std::exit(1);
}

CommandResult run_connect_command(Path token, DaemonUrl daemon_url) {
  BASE_LOG_TRACE(kControlLog, "Connecting to networks");
  return control<::proto::agent::v1::StartAgentResponse, ::proto::agent::v1::StartAgentRequest>(
      std::move(token), daemon_url,
      {"StartAgent", "Agent is already connected", "Agent connected successfully\n",
       "Failed to connect agent: {}\n"});
}

CommandResult run_disconnect_command(Path token, DaemonUrl daemon_url) {
  BASE_LOG_TRACE(kControlLog, "Disconnecting from networks");
  return control<::proto::agent::v1::StopAgentResponse, ::proto::agent::v1::StopAgentRequest>(
      std::move(token), daemon_url,
      {"StopAgent", "Agent is already disconnected", "Agent disconnected successfully\n",
       "Failed to disconnect agent: {}\n"});
}

CommandResult run_network_add_command(Path token, DaemonUrl daemon_url, std::string url) {
  namespace av1 = ::proto::agent::v1;
  return network_change<av1::AddNetworkResponse, av1::AddNetworkRequest>(
      std::move(token), daemon_url, "AddNetwork", std::move(url), "Failed to add network: {}\n");
}

CommandResult run_network_enable_command(Path token, DaemonUrl daemon_url, std::string url) {
  namespace av1 = ::proto::agent::v1;
  return network_change<av1::EnableNetworkResponse, av1::EnableNetworkRequest>(
      std::move(token), daemon_url, "EnableNetwork", std::move(url),
      "Failed to enable network: {}\n");
}

CommandResult run_network_remove_command(Path token, DaemonUrl daemon_url, std::string url) {
  namespace av1 = ::proto::agent::v1;
  return network_change<av1::RemoveNetworkResponse, av1::RemoveNetworkRequest>(
      std::move(token), daemon_url, "RemoveNetwork", std::move(url),
      "Failed to remove network: {}\n");
}

CommandResult run_network_disable_command(Path token, DaemonUrl daemon_url, std::string url) {
  namespace av1 = ::proto::agent::v1;
  return network_change<av1::DisableNetworkResponse, av1::DisableNetworkRequest>(
      std::move(token), daemon_url, "DisableNetwork", std::move(url),
      "Failed to disable network: {}\n");
}

CommandResult run_log_level_command(Path token, DaemonUrl daemon_url, std::string level) {
  namespace av1 = ::proto::agent::v1;
  constexpr std::string_view kFailure = "Failed to update Tavrine service log level: {}\n";
  auto expanded = service::expand_program_data(token);
  if (!base::is_utf8(expanded.string())) fail_with_line("Invalid token path");
  av1::SetLogLevelRequest request;
  // Sent exactly as typed: the agent parses the filter.
  request.level = level;
  auto reply = call_agent<av1::SetLogLevelResponse>(std::move(expanded), daemon_url, "SetLogLevel",
                                                    request, kFailure);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!reply->success) {
    write_text(stderr, fmt::format(fmt::runtime(kFailure), reply->message));
    std::exit(1);
  }
  write_text(stdout, fmt::format("Tavrine service log level updated to {} for this run.\n", level));
  return {};
}

CommandResult run_network_command(Path token, DaemonUrl daemon_url, NetworkCommands command) {
  return std::visit(
      [&](auto& c) -> CommandResult {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, network_commands::Add>)
          return run_network_add_command(std::move(token), daemon_url, std::move(c.url));
        if constexpr (std::is_same_v<T, network_commands::Enable>)
          return run_network_enable_command(std::move(token), daemon_url, std::move(c.url));
        if constexpr (std::is_same_v<T, network_commands::Remove>)
          return run_network_remove_command(std::move(token), daemon_url, std::move(c.url));
        if constexpr (std::is_same_v<T, network_commands::Disable>)
          return run_network_disable_command(std::move(token), daemon_url, std::move(c.url));
        if constexpr (std::is_same_v<T, network_commands::Join>) {
          return run_join_command(std::move(token), daemon_url, std::move(c.join_keys));
        } else {
          return run_leave_command(std::move(token), daemon_url, std::move(c.url));
        }
      },
      command);
}

}  // namespace tavrine_agent::cli
