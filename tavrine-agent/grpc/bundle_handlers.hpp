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

class BundleService final : public ForwardingService {
 public:
  BundleService(std::shared_ptr<const ApiService> service, std::shared_ptr<AgentService> rest,
                agent::bundle::CaptureHook hook = agent::bundle::CaptureHook::process());

  OperationPtr create_bundle(StreamingRequest req) override;
  OperationPtr download_bundle(Request<av1::DownloadBundleRequest> req) override;
  OperationPtr upload_bundle(StreamingRequest req) override;

 private:
  std::shared_ptr<const ApiService> service_;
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
