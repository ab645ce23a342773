// The local API handler bodies for agent control, log level, network changes and UI settings,
// over a narrow view of the API server's state (`ServerFrame`). Methods this object does not
// answer itself go to `rest` (the status calls and the methods not built yet).
//
// Calls are authorized against the token file by the server before a handler runs, so every
// body here starts after the token check. Each call runs as its own task; the frame's state
// lock is taken only where a body says so, and never together with the agent state lock.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/task.hpp"
#include "tavrine-agent/agent/config.hpp"
#include "tavrine-agent/agent/inner.hpp"
#include "tavrine-agent/agent/stop.hpp"
#include "tavrine-agent/grpc/agent_service.hpp"

namespace tavrine_agent::grpc {

// What the handlers need of the API server state. Implemented by the server over its state.
class ServerFrame {
 public:
  virtual ~ServerFrame() = default;
  // Under the state lock, held only for the copy: a counted handle on the running agent, or
  // none while it is stopped.
  virtual runtime::Task<std::optional<agent::AgentHandle>> clone_running_agent() = 0;
  // Starts the agent from a copy of the server's configuration unless one runs, holding the
  // state lock for the whole start. Fails with "Agent is already connected" or
  // "Failed to start agent: {}".
  virtual runtime::Task<std::expected<void, std::string>> connect_agent() = 0;
  // Takes the agent out, copies its configuration back into the server's copy and stops it;
  // success false with "Agent is already disconnected" when none runs.
  virtual runtime::Task<agent::stop::StopReply> disconnect_agent() = 0;
  // Under the state lock: the configuration file's path and, when an agent runs, a handle on it.
  struct Pickup {
    std::filesystem::path config_path;
    std::optional<agent::AgentHandle> agent;
  };
  virtual runtime::Task<Pickup> pick_up() = 0;
  // Under the state lock: applies `change` to the server's configuration copy and returns a
  // copy of the result.
  virtual runtime::Task<agent::config::AgentConfig> change_config(
      std::function<void(agent::config::AgentConfig&)> change) = 0;
};

// Replaces the process's log filter; the default is the logging set-up's. Errors are display
// texts ("invalid log filter: {}", ...).
using LogFilterSetter = std::function<std::expected<void, std::string>(std::string_view)>;
LogFilterSetter runtime_log_filter_setter();

class ApiHandlers final : public AgentService {
 public:
  ApiHandlers(std::shared_ptr<ServerFrame> frame, std::shared_ptr<AgentService> rest,
              LogFilterSetter set_log_filter = runtime_log_filter_setter())
      : frame_(std::move(frame)),
        rest_(std::move(rest)),
        set_log_filter_(std::move(set_log_filter)) {}

  OperationPtr start_agent(Request<av1::StartAgentRequest> req) override;
  OperationPtr stop_agent(Request<av1::StopAgentRequest> req) override;
  OperationPtr set_log_level(Request<av1::SetLogLevelRequest> req) override;
  OperationPtr set_ui_settings(Request<av1::SetUiSettingsRequest> req) override;
  OperationPtr add_network(Request<av1::AddNetworkRequest> req) override;
  OperationPtr remove_network(Request<av1::RemoveNetworkRequest> req) override;
  OperationPtr disable_network(Request<av1::DisableNetworkRequest> req) override;
  OperationPtr enable_network(Request<av1::EnableNetworkRequest> req) override;

  OperationPtr get_status(Request<av1::GetStatusRequest> req) override {
    return rest_->get_status(std::move(req));
  }
  OperationPtr watch_status(Request<av1::GetStatusRequest> req) override {
    return rest_->watch_status(std::move(req));
  }
  OperationPtr list_exit_nodes(Request<av1::ListExitNodesRequest> req) override;
  OperationPtr select_exit_node(Request<av1::SelectExitNodeRequest> req) override;
  OperationPtr unselect_exit_node(Request<av1::UnselectExitNodeRequest> req) override;
  OperationPtr login(Request<av1::LoginRequest> req) override {
    return rest_->login(std::move(req));
  }
  OperationPtr logout(Request<av1::LogoutRequest> req) override {
    return rest_->logout(std::move(req));
  }
  OperationPtr join_networks(Request<av1::JoinNetworksRequest> req) override {
    return rest_->join_networks(std::move(req));
  }
  OperationPtr leave_network(Request<av1::LeaveNetworkRequest> req) override {
    return rest_->leave_network(std::move(req));
  }
  OperationPtr start_update(Request<av1::StartUpdateRequest> req) override {
    return rest_->start_update(std::move(req));
  }
  OperationPtr check_update(Request<av1::CheckUpdateRequest> req) override {
    return rest_->check_update(std::move(req));
  }
  OperationPtr create_bundle(StreamingRequest req) override {
    return rest_->create_bundle(std::move(req));
  }
  OperationPtr download_bundle(Request<av1::DownloadBundleRequest> req) override {
    return rest_->download_bundle(std::move(req));
  }
  OperationPtr upload_bundle(StreamingRequest req) override {
    return rest_->upload_bundle(std::move(req));
  }

 private:
  std::shared_ptr<ServerFrame> frame_;
  std::shared_ptr<AgentService> rest_;
  LogFilterSetter set_log_filter_;
};

}  // namespace tavrine_agent::grpc
