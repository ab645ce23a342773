// The last-known network definitions at agent start: each configured network starts from the
// definition `known-networks.toml` kept for it, so a restart while the controller or the
// definition server is unreachable keeps the network running.
#pragma once

#include <map>
#include <string>

#include "tavrine-agent/agent/inner.hpp"

namespace tavrine_agent::agent::driver {

// Under the agent state lock, before the driver's first pass. Every record of a configured
// network whose text still parses becomes that network's retrieved definition (marked as coming
// from the last-known file) and its desired state; records of networks no longer configured are
// dropped, and the store is rewritten without them. Logs "Starting from the last-known config of
// this network" and "Last-known network config names a network this node no longer has;
// ignoring it" (field `url` each).
void apply_last_known_configs(AgentInner& inner, std::map<std::string, LastKnownRecord> records);

}  // namespace tavrine_agent::agent::driver
