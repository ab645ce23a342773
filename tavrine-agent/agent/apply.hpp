// The apply task, the configuration fetch task and the TUN retry schedule: the short tasks the
// driver spawns so that its loop never waits on route, gateway, DNS or HTTP work.
//
// Each task reports back through a completion callback (the driver posts it on its event
// channel). The report is made by a guard, so a task that is dropped before it finishes still
// reports, with no result: the driver's `apply_in_flight` and its set of fetches in flight
// never stick.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/url.hpp"
#include "runtime/core.hpp"
#include "runtime/task.hpp"
#include "tavrine-agent/agent/apply_tracker.hpp"
#include "tavrine-agent/agent/components/components.hpp"
#include "tavrine-agent/agent/error.hpp"
#include "tavrine-agent/network/network_config.hpp"

namespace tavrine_agent::agent::apply {

// Absent result: the task ended without finishing (dropped with the runtime).
using ApplyCompleted = std::function<void(std::optional<components::ApplyPlan>)>;

// Runs `apply_plan` and reports the result; marks the tracker in flight for its whole life.
runtime::Task<void> run_apply_task(components::ApplyPlan plan, components::Components components,
                                   std::shared_ptr<ApplyTracker> tracker, ApplyCompleted done);

// Fetches one network definition. Shared read-only by all fetch tasks.
class NetworkConfigFetcher {
 public:
  virtual ~NetworkConfigFetcher() = default;
  virtual runtime::Task<std::expected<network::NetworkConfig, error::ContextError>> fetch(
      network::PubKey node, base::Url url, std::optional<std::string> name) = 0;
};

}  // namespace tavrine_agent::agent::apply
