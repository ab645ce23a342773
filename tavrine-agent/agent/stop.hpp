// Stopping a running agent without ending the process: the stop sequence (`shutdown_agent`) and
// the local API's disconnect, which takes the agent out of the API server's slot first so that
// concurrent stops give one real stop and one "Agent is already disconnected".
//
// Flow: both run on the caller's task on the agent's runtime; the apply and the endpoint wait
// are awaited without any lock of the agent state.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "runtime/cancellation.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"
#include "tavrine-agent/agent/apply_tracker.hpp"
#include "tavrine-agent/agent/components/components.hpp"

namespace tavrine_agent::agent::stop {

inline constexpr std::chrono::seconds kEndpointIdleBound{1};
inline constexpr std::string_view kAlreadyDisconnected = "Agent is already disconnected";

// What the stop sequence works on. The callbacks run short synchronous sections under the agent
// state lock: `build_teardown_plan` clears every network's current definition and the dynamic
// forwardings and builds the plan; `merge` takes the applied result back.
struct StopTarget {
  // Set by the first stop; a later one returns at once, so one agent is torn down once.
  std::atomic<bool> stopping{false};
  runtime::CancellationToken cancel_token;
  std::shared_ptr<ApplyTracker> applies;
  components::Components components;
  std::function<components::ApplyPlan()> build_teardown_plan;
  std::function<void(components::ApplyPlan)> merge;
  // Takes the endpoint out of the agent state (absent when there is none).
  std::function<std::shared_ptr<components::PeerEndpoint>()> take_endpoint;
};

// Cancels the agent, waits for an apply already in flight (so that it cannot re-install
// anything after the teardown), applies and merges the teardown plan, shuts the DNS server and
// gateway down, closes the endpoint (code 0, "shutting down") and waits at most 1 s for it to go
// idle. Logs "Shutdown agent." first and "Agent shut down." last. Only the first call on a target
// does this; any later one returns at once without logging.
runtime::Task<void> shutdown_agent(std::shared_ptr<StopTarget> target);

// The local API server's slot for the running agent, behind an asynchronous lock.
struct AgentSlot {
  runtime::Semaphore lock{1};
  std::shared_ptr<StopTarget> agent;
};

struct StopReply {
  bool success = false;
  std::string message;
};

// Holds the slot's lock across the whole stop. No agent: success false with "Agent is already
// disconnected".
runtime::Task<StopReply> disconnect_agent(std::shared_ptr<AgentSlot> slot);

}  // namespace tavrine_agent::agent::stop
