// Folding an apply's result back into the agent state: the applied parts of every network the
// plan covered, the five shared outputs, their hand-over to the NodePeer workers and the TUN
// device driver, and each active network's Ok/Pending status.
//
// Synchronous; the caller holds the agent state lock for the whole call. Never waits, never
// fails, logs nothing. Sends on closed channels are dropped.
#pragma once

#include <string>
#include <unordered_map>

#include "tavrine-agent/agent/inner.hpp"

namespace tavrine_agent::agent {

void merge_apply_result(AgentInner& inner, ApplyResult result);

// NodePeer command 3 with the forwarding snapshot to every registered worker.
void broadcast_shared_state_to_node_peers(AgentInner& inner);
// NodePeer command 4 with the interceptor snapshot to every worker, then TUN event 6.
void broadcast_client_dns_snapshot(AgentInner& inner);

// The client DNS routes (host routes towards the gateway peers) grouped by network URL text.
std::unordered_map<std::string, network::EffectiveRouteTable> client_dns_routes_by_network(
    const dynamic_dns::DynamicClientRoutes& client_routes);
// What the router needs beyond the network table: the TUN interface index, the networks' names
// and, unless the plan tears everything down, the client DNS routes as extra routes.
void add_router_inputs(const AgentInner& inner, components::ApplyPlan& plan);

// The desired state with the group's routes added to its routes part (which gets a value when
// it had none).
NetworkSettings clone_network_state(const NetworkSettings& desired,
                                    const network::EffectiveRouteTable* group);
// Whether `applied` equals what clone_network_state derives; the desired state is copied only
// when the group has routes to add.
bool applied_matches_desired(const NetworkSettings& applied, const NetworkSettings& desired,
                             const network::EffectiveRouteTable* group);

}  // namespace tavrine_agent::agent
