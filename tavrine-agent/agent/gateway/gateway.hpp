// The agent's gateway backend: the userspace gateway over the production workers.
#pragma once

#include <memory>

#include "tavrine-agent/agent/gateway/userspace/userspace.hpp"

namespace tavrine_agent::agent::gateway {

// Called once by agent start with a sender of the TUN device event channel.
std::shared_ptr<components::Gateway> select_gateway_backend(userspace::TunEvents tun_events);

}  // namespace tavrine_agent::agent::gateway
