// `tavrine status`: fetch the snapshot from the agent and print its report.
#include <fmt/format.h>

#include <cstdio>

#include "tavrine-agent/agent/status/report.hpp"
#include "tavrine-agent/agent/status/verbose_report.hpp"
#include "tavrine-agent/cli/bodies.hpp"
#include "tavrine-agent/grpc/client.hpp"

namespace tavrine_agent::cli {
namespace {

void write_out(FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

CommandResult run_status_command(Path token, bool verbose, bool include_secrets,
                                 DaemonUrl daemon_url) {
  auto client = grpc::GrpcClient::create(std::move(token), std::nullopt, daemon_url);
  if (!client) return std::unexpected(ErrorReport{client.error().to_string(), {}});
  auto status = grpc::fetch_status(*client);
  if (!status) {
    const auto& e = status.error();
    if (e.agent_unreachable()) {
      return std::unexpected(
          ErrorReport{"The Tavrine agent is not running. Start it with:\n  tavrine service start",
                      {e.to_string()}});
    }
    if (auto hint = grpc::describe_agent_connection_error(e); hint && !hint->empty()) {
      write_out(stderr, *hint);
    }
    return std::unexpected(ErrorReport{e.to_string(), {}});
  }
  namespace report = agent::status::report;
  write_out(stdout, (verbose ? report::render_verbose_status(*status, include_secrets)
                             : report::render_status(*status)) +
                        "\n");
  return {};
}

}  // namespace tavrine_agent::cli
