// The local API's update calls: CheckUpdate (the version the agent shows as an available update,
// or whether a pinned version is in the controller's update catalog) and StartUpdate (the choice
// of the artifact, the install marked as running, and the installer task started). Every other
// method goes to `rest`.
//
// Each call runs on its connection's task; the installer task runs detached on the same
// runtime and holds its own agent handle. The agent state lock is taken only for the copies and
// for StartUpdate's check-and-mark, which is one step so that two calls cannot both pass.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tavrine-agent/agent/update/install.hpp"
#include "tavrine-agent/agent/update/offer.hpp"
#include "tavrine-agent/grpc/agent_service.hpp"
#include "tavrine-agent/grpc/server.hpp"

namespace tavrine_agent::grpc {

inline constexpr std::string_view kUpdateLog = "tavrine_agent::grpc::update";
inline constexpr std::string_view kAgentNotRunning = "Agent is not running";
inline constexpr std::string_view kUpdateInProgress = "Update already in progress";
inline constexpr std::string_view kNoUpdateVersion = "No update version available";
inline constexpr std::string_view kPinnedNotInCatalog =
    "The pinned version is not in the update catalog the controller announced for this node";

// CheckUpdate's answer for a pinned version.
av1::CheckUpdateResponse check_pinned_version(
    const std::optional<agent::update::AgentUpdateOffer>& offer, bool managed,
    const std::string& pinned);
// The artifact to install, or the refusal's text.
std::expected<agent::update::UpdateArtifact, std::string> select_update_artifact(
    bool install_running, const std::optional<std::string>& requested,
    const std::optional<agent::update::AgentUpdateOffer>& offer);

struct UpdateHooks {
  // Nothing when the agent runs as an installed service; else why an update cannot be installed.
  std::function<std::optional<std::string>()> service_installed;
  agent::update::InstallHost host;
  static UpdateHooks system();
};

class UpdateService final : public ForwardingService {
 public:
  UpdateService(std::shared_ptr<const ApiService> service, std::shared_ptr<AgentService> rest,
                UpdateHooks hooks = UpdateHooks::system())
      : ForwardingService(std::move(rest)),
        service_(std::move(service)),
        hooks_(std::move(hooks)) {}

  OperationPtr start_update(Request<av1::StartUpdateRequest> req) override;
  OperationPtr check_update(Request<av1::CheckUpdateRequest> req) override;

 private:
  std::shared_ptr<const ApiService> service_;
  UpdateHooks hooks_;
};

}  // namespace tavrine_agent::grpc
