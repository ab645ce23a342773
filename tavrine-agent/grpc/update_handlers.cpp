/*
 * Answers update checks and starts installs on behalf of the running agent. Both calls first clone
 * the agent handle under the server state lock, then take the agent state lock for a short block
 * without suspending inside it. The decisions are made by two plain functions,
 * check_pinned_version and select_update_artifact, which see only their arguments and so can be
 * tested without an agent. Refusals are ordinary replies with a text, not failed calls.
 */
#include "tavrine-agent/grpc/update_handlers.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "runtime/core.hpp"
#include "tavrine-agent/cli/service.hpp"

namespace tavrine_agent::grpc {
namespace {

namespace update = agent::update;
using ::rpc::grpc::AnyMessage;
using ::rpc::grpc::OperationResult;
using ::rpc::grpc::Response;

constexpr std::string_view kNotManaged =
    "This node is not managed by a controller, so there is no update catalog to pin a version "
    "against: download and install the wanted version of Tavrine manually.";
constexpr std::string_view kNoOfferYet =
    "This node has received no update offer from its controller since it was last started, so "
    "there is no update catalog to pin a version against. Either the controller session has not "
    "delivered an offer yet, in which case trying again once the connection is up may help, or "
    "the controller has no update policy for this node, so no offer will arrive as long as that "
    "is missing. Check the update policy for this node on the controller, or download and "
    "install Tavrine manually.";

OperationResult reply(AnyMessage message) {
  Response r;
  r.message = std::move(message);
  return OperationResult(std::move(r));
}

OperationResult check_reply(av1::CheckUpdateResponse r) {
  return reply(AnyMessage::from(std::move(r)));
}

OperationResult start_reply(bool success, std::string_view message) {
  av1::StartUpdateResponse r;
  r.success = success;
  r.message = std::string(message);
  return reply(AnyMessage::from(std::move(r)));
}

// The state pointer is taken by value so that it stays alive while the task waits for the lock.
// The path is written even when no agent runs, and its target must outlive the await. The clone
// stays usable after the guard is gone.
runtime::Task<std::optional<agent::AgentHandle>> running_agent(
    std::shared_ptr<SharedApiServerState> state, std::filesystem::path* config_path = nullptr) {
  auto guard = co_await state->lock();
  if (config_path) *config_path = guard->config_path;
  if (!guard->agent) co_return std::nullopt;
  co_return guard->agent->agent.clone();
}

runtime::Task<OperationResult> check_call(std::shared_ptr<const ApiService> service,
                                          std::optional<std::string> pinned) {
  BASE_LOG_TRACE(kUpdateLog, "Update check request received");
  auto agent = co_await running_agent(service->state);
  if (!agent) {
    av1::CheckUpdateResponse r;
    r.message = std::string(kAgentNotRunning);
    co_return check_reply(std::move(r));
  }
  // Copied out under the lock so that the catalog search and the reply are done without it.
  std::optional<update::AgentUpdateOffer> offer;
  std::optional<std::string> shown;
  bool managed = false;
  {
    auto g = agent::lock_state(agent->shared(), "grpc_check_update");
    offer = g->update_offer;
    shown = g->update_notice;
    // Managed means that a controller is configured and its shared secret is present; a controller
    // entry alone does not count.
    managed = g->config.controller && g->config.controller->shared_secret;
  }
  agent->drop();
  // Without a pinned version the check succeeds even when there is nothing to show; latest_version
  // is then unset.
  if (!pinned) {
    av1::CheckUpdateResponse r;
    r.success = true;
    r.latest_version = std::move(shown);
    co_return check_reply(std::move(r));
  }
  co_return check_reply(check_pinned_version(offer, managed, *pinned));
}

runtime::Task<OperationResult> start_call(std::shared_ptr<const ApiService> service,
                                          UpdateHooks hooks, std::optional<std::string> version) {
  BASE_LOG_TRACE(kUpdateLog, "Update install request received");
  // Asked before any agent state is touched, so a refusal here leaves no mark behind. An unset
  // hook skips the check.
  if (auto refused = hooks.service_installed ? hooks.service_installed() : std::nullopt)
    co_return start_reply(false, *refused);
  std::filesystem::path config_path;
  auto agent = co_await running_agent(service->state, &config_path);
  if (!agent) co_return start_reply(false, kAgentNotRunning);
  std::expected<update::UpdateArtifact, std::string> chosen;
  {
    auto g = agent::lock_state(agent->shared(), "grpc_update_prepare_install");
    // Any value in update_status counts as a running install. Of two simultaneous calls, the first
    // sees none and sets Downloading, and the second then gets kUpdateInProgress. A refused choice
    // leaves the status as it was.
    chosen = select_update_artifact(g->update_status.has_value(), version, g->update_offer);
    if (chosen) g->update_status = agent::status::UpdateState::Downloading;
  }
  if (!chosen) {
    agent->drop();
    co_return start_reply(false, chosen.error());
  }
  update::InstallRequest request{std::move(chosen->url), std::move(chosen->version),
                                 std::move(chosen->sha256), std::move(config_path)};
  // Nothing suspends between the mark and this spawn, so a marked install gets its task. The reply
  // below does not wait for it: success means started, not installed.
  runtime::spawn(update::run_install_update(agent->clone(), std::move(request), hooks.host))
      .detach();
  BASE_LOG_INFO(kUpdateLog, "Update install started");
  agent->drop();
  co_return start_reply(true, "");
}

}  // namespace

av1::CheckUpdateResponse check_pinned_version(const std::optional<update::AgentUpdateOffer>& offer,
                                              bool managed, const std::string& pinned) {
  av1::CheckUpdateResponse r;
  // No catalog is a failure, and `managed` only selects the text that explains it.
  // pinned_version_exists stays unset, which differs from false.
  if (!offer) {
    r.message = std::string(managed ? kNoOfferYet : kNotManaged);
    return r;
  }
  r.success = true;
  bool found = false;
  // Only the installable list is searched, not the offer's target. A version that is missing still
  // gives success, with the flag set to false.
  for (const auto& a : offer->installable) found = found || a.version == pinned;
  r.pinned_version_exists = found;
  return r;
}

std::expected<update::UpdateArtifact, std::string> select_update_artifact(
    bool install_running, const std::optional<std::string>& requested,
    const std::optional<update::AgentUpdateOffer>& offer) {
  // Comes first so that a running install is reported whatever was requested.
  if (install_running) return std::unexpected(std::string(kUpdateInProgress));
  if (!requested) {
    if (offer && offer->target) return *offer->target;
    return std::unexpected(std::string(kNoUpdateVersion));
  }
  if (offer) {
    // The match is on the exact string, and the first entry wins when a version is listed twice.
    for (const auto& a : offer->installable)
      if (a.version == *requested) return a;
  }
  return std::unexpected(std::string(kPinnedNotInCatalog));
}

UpdateHooks UpdateHooks::system() {
  UpdateHooks hooks;
  hooks.service_installed = []() -> std::optional<std::string> {
    auto manager = platform::service::native_service_manager();
    if (!manager) {
      // When the service manager cannot be reached the answer is unknown, and it is returned as a
      // refusal, so the install does not go ahead.
      return fmt::format("Could not determine whether the Tavrine service is installed: {}",
                         manager.error().text);
    }
    return cli::service::service_is_installed(**manager);
  };
  hooks.host = update::InstallHost::system();
  return hooks;
}

OperationPtr UpdateService::check_update(Request<av1::CheckUpdateRequest> req) {
  return std::make_unique<TaskOperation>(
      check_call(service_, std::move(req.message.pinned_version)));
}

OperationPtr UpdateService::start_update(Request<av1::StartUpdateRequest> req) {
  // The task gets its own copies of the service pointer and the hooks, so it does not refer back
  // to this object while it runs.
  return std::make_unique<TaskOperation>(
      start_call(service_, hooks_, std::move(req.message.version)));
}

}  // namespace tavrine_agent::grpc
