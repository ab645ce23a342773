// The reconciliation step: decides after each fetch cycle and each merged fetch result whether
// the agent must run an apply now, from seven reasons, and requests it.
//
// Flow: driver task, agent state lock held. Evaluating the reasons changes nothing.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "tavrine-agent/agent/driver/driver.hpp"

namespace tavrine_agent::agent::driver {

// One network of the table as the reasons see it, in table order.
struct ReconcileNetwork {
  bool disabled = false;
  bool desired_has_address = false;
  bool applied_has_routes_or_forwardings = false;
  bool applied_matches_desired = true;  // applied == desired plus its client DNS routes
};

struct ReconcileInputs {
  bool should_apply = false;
  std::optional<bool> dns_backend_query;  // absent: no DNS server backend
  std::size_t dynamic_forwardings = 0;
  std::vector<ReconcileNetwork> networks;
  std::function<bool()> runtime_state_drift;  // asked on every evaluation
  bool super_peers_match = true;
  std::function<bool()> firewall_runtime_drift;  // asked only when `should_apply` is false
};

struct ReconcileReasons {
  bool should_apply = false;
  bool dns_reconcile = false;
  bool system_reconcile = false;
  bool firewall_tries_drift = false;
  bool applied_state_drift = false;
  bool super_peer_drift = false;
  bool firewall_runtime_drift = false;
  bool any() const { return dns_reconcile || system_reconcile || beyond_host_checks(); }
  // A reason other than the DNS and system checks, which every apply performs.
  bool beyond_host_checks() const {
    return should_apply || firewall_tries_drift || applied_state_drift || super_peer_drift ||
           firewall_runtime_drift;
  }
  friend bool operator==(const ReconcileReasons&, const ReconcileReasons&) = default;
};

ReconcileReasons evaluate_reconcile(const ReconcileInputs& in);

// The inputs from the driver state (client DNS routes grouped by network, the super-peer lookup
// of the enabled networks against the applied one).
ReconcileInputs reconcile_inputs(AgentInner& inner, DriverHooks& hooks, bool should_apply);

// Evaluates and, when any reason holds, calls `request_apply`. Logs "Reconciliation is not
// needed" (trace) or "Apply requested after reconciliation" (debug) with every reason. While an
// apply is in flight, the DNS and system checks alone ask for no rerun: that apply does them.
// True when this call started an apply.
bool reconcile_networks(AgentInner& inner, DriverHooks& hooks, bool should_apply);

}  // namespace tavrine_agent::agent::driver
