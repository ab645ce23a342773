// The network config retrieval step: turns a network's latest retrieval result (a definition, an
// error, or nothing yet) into its status, name, domain, DNS-disabled reason, peers and desired
// state for the next apply plan. No I/O, no failure: every outcome is a state.
//
// Pure; the driver calls it for every network at each planning pass, under the agent state lock.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tavrine-agent/agent/network_runtime.hpp"
#include "tavrine-agent/agent/network_state.hpp"
#include "tavrine-agent/network/network.hpp"

namespace tavrine_agent::agent::reconcile {

// The agent-wide DNS decision: off in the agent's own configuration, on, or each network's.
enum class DnsDecision { Off, On, PerNetwork };

struct ReconcileInputs {
  network::PubKey node;
  DnsDecision dns = DnsDecision::PerNetwork;
  bool marked_for_removal = false;
  // The selected exit node's key, when the selection lies in this network.
  std::optional<network::PubKey> exit_node;
  // Passed through to the policy evaluation and the effective routes unchanged.
  network_state::NodeFacts facts;
  network::GatewaySelection active_gateways;
};

struct ReconcileResult {
  NetworkStatus status;
  std::optional<std::string> name;
  std::optional<std::string> domain;
  std::optional<network::DnsDisabledReason> dns_disabled_reason;
  std::vector<base::Url> super_peer_urls;
  std::set<network::PubKey> super_peer_keys;
  NetworkSettings desired_state;
  bool name_changed = false;
};

// Logs under `tavrine_agent::agent::reconcile`: "Network config is None", "Failed to retrieve
// network config: {}" (warn), "Network config retrieved successfully", "Resetting config error
// status after successful config retrieval", "Network name changed from '{}' to '{}'", "Network
// domain cannot carry node hostnames, using {}" (warn), "Network domain changed from '{}' to
// '{}'", "I'm not member of this network.".
ReconcileResult reconcile_network_config(const network::Network& network, const NetworkState& state,
                                         const ReconcileInputs& in);

}  // namespace tavrine_agent::agent::reconcile
