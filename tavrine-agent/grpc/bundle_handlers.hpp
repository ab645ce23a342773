// The local API's support bundle calls: CreateBundle (a capture driven by the caller's open
// request stream), DownloadBundle (a checked bundle file streamed back in chunks) and
// UploadBundle (the newest bundle, or one the caller streams, sent to the support bundle
// service). Every other method goes to `rest`.
//
// Flow: each call runs on its connection's task. A capture is one task of its own on the same
// runtime (snapshots, progress, the end); its blocking work (host commands, the archive, file
// reads) runs on the blocking pool. One capture at a time: the capture slot below, taken and
// freed under its own lock, never held across a wait.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/cancellation.hpp"
#include "tavrine-agent/agent/bundle/session.hpp"
#include "tavrine-agent/grpc/agent_service.hpp"
#include "tavrine-agent/grpc/server.hpp"

namespace tavrine_agent::grpc {

inline constexpr std::string_view kBundleLog = "tavrine_agent::grpc::bundle";
// The longest capture a request may ask for (100 years): beyond it the capture's end could not be
// represented as an instant.
inline constexpr std::uint64_t kMaxCaptureSeconds = 3'155'760'000ull;
inline constexpr std::size_t kBundleChunkSize = 262'144;

struct BundleCaptureSlot {
  std::mutex mutex;
  std::optional<runtime::CancellationToken> running;  // guarded by mutex
};

class BundleService final : public AgentService {
 public:
  BundleService(std::shared_ptr<const ApiService> service, std::shared_ptr<AgentService> rest,
                agent::bundle::CaptureHook hook = agent::bundle::CaptureHook::process());

  OperationPtr create_bundle(StreamingRequest req) override;
  OperationPtr download_bundle(Request<av1::DownloadBundleRequest> req) override;
  OperationPtr upload_bundle(StreamingRequest req) override;

#define TAVRINE_FORWARD(name, type)                    \
  OperationPtr name(Request<av1::type> req) override { \
    return rest_->name(std::move(req));                \
  }
  TAVRINE_FORWARD(get_status, GetStatusRequest)
  TAVRINE_FORWARD(watch_status, GetStatusRequest)
  TAVRINE_FORWARD(add_network, AddNetworkRequest)
  TAVRINE_FORWARD(remove_network, RemoveNetworkRequest)
  TAVRINE_FORWARD(disable_network, DisableNetworkRequest)
  TAVRINE_FORWARD(enable_network, EnableNetworkRequest)
  TAVRINE_FORWARD(list_exit_nodes, ListExitNodesRequest)
  TAVRINE_FORWARD(select_exit_node, SelectExitNodeRequest)
  TAVRINE_FORWARD(unselect_exit_node, UnselectExitNodeRequest)
  TAVRINE_FORWARD(login, LoginRequest)
  TAVRINE_FORWARD(logout, LogoutRequest)
  TAVRINE_FORWARD(start_agent, StartAgentRequest)
  TAVRINE_FORWARD(stop_agent, StopAgentRequest)
  TAVRINE_FORWARD(set_log_level, SetLogLevelRequest)
  TAVRINE_FORWARD(set_ui_settings, SetUiSettingsRequest)
  TAVRINE_FORWARD(join_networks, JoinNetworksRequest)
  TAVRINE_FORWARD(leave_network, LeaveNetworkRequest)
  TAVRINE_FORWARD(start_update, StartUpdateRequest)
  TAVRINE_FORWARD(check_update, CheckUpdateRequest)
#undef TAVRINE_FORWARD

 private:
  std::shared_ptr<const ApiService> service_;
  std::shared_ptr<AgentService> rest_;
  agent::bundle::CaptureHook hook_;
  std::shared_ptr<BundleCaptureSlot> slot_ = std::make_shared<BundleCaptureSlot>();
};

// The status of a capture that failed: FailedPrecondition for a capture already running,
// InvalidArgument for a bad log filter, Internal for the rest.
Status capture_error_to_status(const agent::bundle::BundleCaptureError& error);
// NotFound and Internal "failed to open the bundle: {}", PermissionDenied and InvalidArgument
// with the check's text alone.
Status bundle_open_error_status(const agent::bundle::IoError& error);

}  // namespace tavrine_agent::grpc
