// The status calls of the local API: GetStatus and the WatchStatus stream, over the status
// collection they share with the support-bundle task.
//
// Flow: each call runs on the task of its connection. collect_agent_status takes the server
// state lock only to pick up the agent handle and the configuration; the snapshot is built
// outside it, under the agent's own locks.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "tavrine-agent/agent/status/agent_status.hpp"
#include "tavrine-agent/grpc/server.hpp"
#include "tavrine-agent/grpc/stub_service.hpp"

namespace tavrine_agent::grpc {

// The first "tavrine-ui-version" entry when it is non-empty visible ASCII; otherwise none.
std::optional<std::string> ui_version_of(const Metadata& metadata);

// The running agent's snapshot (storing the caller's UI version in the agent first), or the
// configuration's with the caller's UI version when no agent runs.
runtime::Task<agent::status::AgentStatus> collect_agent_status(
    std::shared_ptr<const ApiService> service, std::optional<std::string> ui_version);

inline constexpr runtime::Duration kWatchStatusPeriod = std::chrono::seconds(2);

// GetStatus and WatchStatus; every other method is the stand-in's. The stream sends a snapshot
// at once, then one per 2-second tick only when it differs from the last one sent; ticks missed
// while the client was not reading are skipped, not caught up. It ends when the stop token is
// cancelled.
class StatusService : public StubAgentService {
 public:
  explicit StatusService(std::shared_ptr<const ApiService> service)
      : service_(std::move(service)) {}
  OperationPtr get_status(Request<av1::GetStatusRequest> req) override;
  OperationPtr watch_status(Request<av1::GetStatusRequest> req) override;

 private:
  std::shared_ptr<const ApiService> service_;
};

}  // namespace tavrine_agent::grpc
