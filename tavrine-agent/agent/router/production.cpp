/*
 * Fills three factory slots with function pointers; nothing is built until start_agent calls them,
 * and the other slots stay as the caller set them.
 */
#include "tavrine-agent/agent/router/production.hpp"

#include "tavrine-agent/agent/firewall/userspace.hpp"
#include "tavrine-agent/agent/netif/agent_netif.hpp"
#include "tavrine-agent/agent/router/route_backend.hpp"

namespace tavrine_agent::agent::router {

void use_production_routing(start::ComponentFactories& f) {
  f.create_firewall = firewall::create_userspace_firewall;
  f.create_router = create_route_handle;
  f.create_tun_platform = netif::create_tun_platform;
}

}  // namespace tavrine_agent::agent::router
