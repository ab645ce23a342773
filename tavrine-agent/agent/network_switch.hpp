// Switching a configured network on or off, or removing it, in the running agent: the agent's
// operations (parse, drop the credentials, refuse removing controller-managed URLs, ask the
// driver and wait for its answer) and the local API request bodies that report the outcome.
//
// All run on the caller's task on the agent's runtime; none holds the agent state lock. The
// driver finds, changes and saves the network; these only carry the request to it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "runtime/task.hpp"
#include "tavrine-agent/agent/add_network.hpp"
#include "tavrine-agent/agent/inner.hpp"

namespace tavrine_agent::agent {

enum class NetworkSwitch { Enable, Disable, Remove };

// Errors: "Configuration parse error: Failed to parse URL: {parser text}", the
// controller-managed refusal (Remove of a "controller" URL only; no command sent),
// "Configuration parse error: Agent driver is not running", "Configuration parse error: Agent
// driver reply channel closed", or the driver's own error (such as "Network not found: {}").
runtime::Task<CommandResult> switch_network(const AgentHandle& agent, NetworkSwitch change,
                                            std::string config_url);

// The request body after authorization; `clone_running_agent` as for add_network_request. The
// reply's texts show the typed URL with any user information masked.
runtime::Task<AddNetworkReply> switch_network_request(
    std::function<runtime::Task<std::optional<AgentHandle>>()> clone_running_agent,
    NetworkSwitch change, std::string config_url);

}  // namespace tavrine_agent::agent
