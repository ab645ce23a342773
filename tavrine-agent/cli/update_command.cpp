// `tavrine update [--check] [--version V] [--reinstall]`: the running agent's version and install
// state, the update it would install (CheckUpdate), the decision, and the install started in the
// agent (StartUpdate), which goes on in the background after the command ends.
#include <fmt/format.h>

#include <cstdlib>

#include "platform/service_manager.hpp"
#include "proto/agent.hpp"
#include "tavrine-agent/cli/agent_call.hpp"
#include "tavrine-agent/cli/service.hpp"

namespace tavrine_agent::cli {
namespace {

namespace av1 = ::proto::agent::v1;

[[noreturn]] void exit_with(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(status);
}

void line(std::FILE* stream, std::string_view text) {
  write_text(stream, fmt::format("{}\n", text));
}

}  // namespace

UpdateTarget decide_update_target(const std::optional<std::string>& pinned,
                                  const std::optional<std::string>& offered,
                                  std::string_view running, bool reinstall) {
  const std::optional<std::string>& selected = pinned ? pinned : offered;
  if (!selected) return {};
  if (*selected != running) return {UpdateTarget::Kind::Install, *selected};
  if (reinstall) return {UpdateTarget::Kind::Reinstall, *selected};
  return {};
}

CommandResult run_update_command(Path token, bool check, std::optional<std::string> version,
                                 bool reinstall, DaemonUrl daemon_url) {
  auto manager = platform::service::native_service_manager();
  std::optional<std::string> refusal;
  if (!manager) {
    refusal = fmt::format("Could not determine whether the Tavrine service is installed: {}",
                          manager.error().text);
  } else {
    refusal = service::service_is_installed(**manager);
  }
  if (refusal) fail_with_line(fmt::format("Error: {}", service::terminal_safe(*refusal)));

  auto status =
      call_agent<av1::GetStatusResponse>(token, daemon_url, "GetStatus", av1::GetStatusRequest{},
                                         "Failed to retrieve the agent status: {}\n");
  if (!status) return std::unexpected(std::move(status.error()));
  std::string running = status->version_info ? status->version_info->version : std::string();
  std::optional<std::int32_t> in_progress = status->update_status;

  av1::CheckUpdateRequest check_request;
  check_request.pinned_version = version;
  auto checked = call_agent<av1::CheckUpdateResponse>(
      token, daemon_url, "CheckUpdate", check_request, "Failed to check for an update: {}\n");
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (!checked->success) {
    fail_with_line(fmt::format(
        "{}: {}", version ? "Cannot pin the update version" : "Failed to check for an update",
        checked->message));
  }
  if (version && checked->pinned_version_exists == false) {
    line(stderr, fmt::format("Error: Tavrine {} is not in the catalog of installable versions the "
                             "controller announced for this node.",
                             service::terminal_safe(*version)));
    line(stderr,
         "The held catalog can be outdated until this node reconnects to its controller: "
         "reconnect and try again, or download and install that version manually.");
    exit_with(1);
  }

  auto target = decide_update_target(version, checked->latest_version, running, reinstall);
  if (check) {
    line(stdout, fmt::format("Installed version: {}", running));
    if (version) {
      line(stdout, fmt::format("Selected version:  {}", service::terminal_safe(*version)));
    } else if (checked->latest_version) {
      line(stdout, fmt::format("Offered version:   {}", *checked->latest_version));
    }
  }
  if (target.kind == UpdateTarget::Kind::UpToDate) {
    line(stdout, fmt::format("Tavrine {} is up to date.", running));
    return {};
  }
  std::string v = service::terminal_safe(target.version);
  if (check) {
    if (target.kind == UpdateTarget::Kind::Reinstall) {
      line(stdout, fmt::format("Would reinstall Tavrine {} (same version as installed).", v));
    } else if (!version) {
      line(stdout, fmt::format("Update available: Tavrine {} \u2192 {}.", running, v));
    } else {
      line(stdout, fmt::format("Would install Tavrine {} (pinned with --version).", v));
    }
    if (in_progress) {
      line(stdout, fmt::format("An install is already in progress ({}).",
                               *in_progress == 2 ? "installing" : "downloading"));
    }
    line(stdout, fmt::format("Run without --check to install Tavrine {}.", v));
    exit_with(2);
  }

  av1::StartUpdateRequest start_request;
  start_request.version = version;
  auto started = call_agent<av1::StartUpdateResponse>(
      token, daemon_url, "StartUpdate", start_request, "Failed to start the update: {}\n");
  if (!started) return std::unexpected(std::move(started.error()));
  if (!started->success)
    fail_with_line(fmt::format("Failed to start the update: {}", started->message));
  line(stdout, fmt::format("Install of Tavrine {} started; it runs in the background.", v));
  return {};
}

}  // namespace tavrine_agent::cli
