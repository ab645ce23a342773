// The last-known network definitions at agent start: each configured network starts from the
// definition `known-networks.toml` kept for it, so a restart while the controller or the
// definition server is unreachable keeps the network running.
#pragma once

#include "tavrine-agent/agent/inner.hpp"

namespace tavrine_agent::agent::driver {

// Under the agent state lock, before the driver's first pass: the store's start-up step
// (`known_networks::apply_last_known_configs`) over the state's store, whose map the driver then
// keeps, and the desired states of the networks it seeded. Without a store nothing happens.
void seed_last_known_configs(AgentInner& inner);

}  // namespace tavrine_agent::agent::driver
