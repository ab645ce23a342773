// Adding a manually managed network to the running agent: the agent's operation (parse, split
// the credentials off, refuse controller-managed URLs, ask the driver and wait for its answer)
// and the local API request body that reports the outcome in its reply.
//
// Both run on the caller's task on the agent's runtime; neither holds the agent state lock. The
// user's credentials never reach a log or a reply: they travel only inside the command.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/task.hpp"
#include "tavrine-agent/agent/inner.hpp"

namespace tavrine_agent::agent {

// Errors: "Configuration parse error: Failed to parse URL: {parser text}", the
// controller-managed refusal for a "controller" URL (no command sent), "Configuration parse
// error: Agent driver is not running", "Configuration parse error: Agent driver reply channel
// closed", or the driver's own error.
runtime::Task<CommandResult> add_network(const AgentHandle& agent, std::string config_url);

struct AddNetworkReply {
  bool success = false;
  std::string message;
};

// The request body after authorization. `clone_running_agent` takes a new handle on the running
// agent under the API server's state lock and releases the lock before returning; it yields
// nothing when no agent runs ("Agent is not running").
runtime::Task<AddNetworkReply> add_network_request(
    std::function<runtime::Task<std::optional<AgentHandle>>()> clone_running_agent,
    std::string config_url);

}  // namespace tavrine_agent::agent
