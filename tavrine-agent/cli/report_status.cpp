// `tavrine status`: fetch the snapshot from the agent and print its report.
#include <fmt/format.h>

#include <csignal>
#include <cstdio>

#include "tavrine-agent/agent/status/report.hpp"
#include "tavrine-agent/agent/status/verbose_report.hpp"
#include "tavrine-agent/cli/agent_call.hpp"
#include "tavrine-agent/cli/bodies.hpp"
#include "tavrine-agent/grpc/client.hpp"

namespace tavrine_agent::cli {
namespace {

// The status command's body: one GetStatus call, its reply escaped for the terminal and rendered
// as the default or the verbose report. A failed call is reported and ends the process.
CommandResult status_command_body(Path token, bool verbose, bool include_secrets,
                                  DaemonUrl daemon_url) {
  auto client = grpc::GrpcClient::create(std::move(token), std::nullopt, daemon_url);
  if (!client) return std::unexpected(ErrorReport{client.error().to_string(), {}});
  auto status = grpc::fetch_status(
      *client, [](::proto::agent::v1::GetStatusResponse& reply) { make_terminal_safe(reply); });
  if (!status) report_call_failure(status.error(), "Failed to retrieve status: {}\n");
  // A reader that has gone (`tavrine status | head -1`) does not turn the report into a failure.
  std::signal(SIGPIPE, SIG_IGN);
  namespace report = agent::status::report;
  write_text(stdout, (verbose ? report::render_verbose_status(*status, include_secrets)
                              : report::render_status(*status)) +
                         "\n");
  return {};
}

}  // namespace

CommandResult run_status_command(Path token, bool verbose, bool include_secrets,
                                 DaemonUrl daemon_url) {
  return status_command_body(std::move(token), verbose, include_secrets, daemon_url);
}

}  // namespace tavrine_agent::cli
