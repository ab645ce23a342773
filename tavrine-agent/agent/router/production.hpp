// The production routing and firewall components for the agent's composition root: the userspace
// firewall, the router over the system route table, and the TUN interface lifecycle with its
// nftables host firewall rules.
#pragma once

#include "tavrine-agent/agent/start.hpp"

namespace tavrine_agent::agent::router {

// Sets `create_firewall`, `create_router` and `create_tun_platform`.
void use_production_routing(start::ComponentFactories& factories);

}  // namespace tavrine_agent::agent::router
