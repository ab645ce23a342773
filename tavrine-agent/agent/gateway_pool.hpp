// Gateway pools: a route whose destination lists two or more gateways keeps one active member,
// chosen from the members' live connectivity (available, then direct, then 10 ms or more
// faster), sticky, and changed for a better member only after it stayed better for 10 s. The
// user's exit node follows the member that carries its network's default route.
//
// Runs on the agent driver's task with the agent state in hand; the only lock it takes is each
// member's node-peer state lock ("gateway pool candidate"), while its candidate is built.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/time.hpp"
#include "tavrine-agent/agent/inner.hpp"

namespace tavrine_agent::agent::gateway_pool {

struct GatewayPoolCandidate {
  std::optional<std::uint64_t> rtt_ms;
  network::PubKey member;
  bool available = false;
  bool direct = false;
};

GatewayPoolCandidate gateway_pool_candidate(AgentInner& inner, const network::PubKey& member,
                                            runtime::Instant now);

// Updates `state` in place; returns the new active member.
std::optional<network::PubKey> choose_active_member(GatewayPoolState& state,
                                                    const std::vector<GatewayPoolCandidate>& c,
                                                    bool hold_active, runtime::Instant now);

// The key of a pool in the pool table: the network URL text and the destination.
std::string pool_key(const base::Url& network, const network::Ipv4Net& destination);

// Steps 1 to 4 of a pass: chooses every pool's member, prunes the pools no longer seen, logs
// the moves and lets the exit node follow its default route's member. The driver then recomputes
// the networks with the choices (`pool_choices`).
void reconcile_pools(AgentInner& inner, runtime::Instant now);
// The active members of one network's pools, by destination.
network::GatewaySelection pool_choices(const AgentInner& inner, const base::Url& network);

}  // namespace tavrine_agent::agent::gateway_pool
