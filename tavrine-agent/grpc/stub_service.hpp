// A stand-in implementation of AgentService: every method answers a fixed reply, so that the
// local API can be served and called end to end before the real handlers land.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "tavrine-agent/grpc/agent_service.hpp"

namespace tavrine_agent::grpc {

// The fixed text of the result responses of methods that are not built yet.
inline constexpr std::string_view kNotAvailable = "not available yet";

class StubAgentService : public AgentService {
 public:
  OperationPtr get_status(Request<av1::GetStatusRequest> req) override;
  OperationPtr watch_status(Request<av1::GetStatusRequest> req) override;
  OperationPtr add_network(Request<av1::AddNetworkRequest> req) override;
  OperationPtr remove_network(Request<av1::RemoveNetworkRequest> req) override;
  OperationPtr disable_network(Request<av1::DisableNetworkRequest> req) override;
  OperationPtr enable_network(Request<av1::EnableNetworkRequest> req) override;
  OperationPtr list_exit_nodes(Request<av1::ListExitNodesRequest> req) override;
  OperationPtr select_exit_node(Request<av1::SelectExitNodeRequest> req) override;
  OperationPtr unselect_exit_node(Request<av1::UnselectExitNodeRequest> req) override;
  OperationPtr login(Request<av1::LoginRequest> req) override;
  OperationPtr logout(Request<av1::LogoutRequest> req) override;
  OperationPtr start_agent(Request<av1::StartAgentRequest> req) override;
  OperationPtr stop_agent(Request<av1::StopAgentRequest> req) override;
  OperationPtr set_log_level(Request<av1::SetLogLevelRequest> req) override;
  OperationPtr set_ui_settings(Request<av1::SetUiSettingsRequest> req) override;
  OperationPtr join_networks(Request<av1::JoinNetworksRequest> req) override;
  OperationPtr leave_network(Request<av1::LeaveNetworkRequest> req) override;
  OperationPtr start_update(Request<av1::StartUpdateRequest> req) override;
  OperationPtr check_update(Request<av1::CheckUpdateRequest> req) override;
  OperationPtr create_bundle(StreamingRequest req) override;
  OperationPtr download_bundle(Request<av1::DownloadBundleRequest> req) override;
  OperationPtr upload_bundle(StreamingRequest req) override;
};

// The stub's status reply.
av1::GetStatusResponse stub_status();

// A reply stream over messages known up front.
std::unique_ptr<MessageStream> stream_of(std::vector<::rpc::grpc::AnyMessage> items);

}  // namespace tavrine_agent::grpc
