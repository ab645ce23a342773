#include "tavrine-agent/agent/driver/reconcile.hpp"

#include "base/log/log.hpp"
#include "tavrine-agent/agent/apply_merge.hpp"
#include "tavrine-agent/agent/node_peers.hpp"

namespace tavrine_agent::agent::driver {
namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::driver";
using base::log::kv;

}  // namespace

ReconcileReasons evaluate_reconcile(const ReconcileInputs& in) {
  ReconcileReasons r;
  r.should_apply = in.should_apply;
  if (in.dns_backend_query.value_or(false)) {
    for (const auto& n : in.networks) {
      if (!n.disabled && n.desired_has_address) {
        r.dns_reconcile = true;
        break;
      }
    }
  }
  r.system_reconcile = in.dynamic_forwardings > 0;
  if (!r.system_reconcile) {
    for (const auto& n : in.networks) {
      if (!n.disabled && n.applied_has_routes_or_forwardings) {
        r.system_reconcile = true;
        break;
      }
    }
  }
  r.firewall_tries_drift = in.runtime_state_drift ? in.runtime_state_drift() : false;
  for (const auto& n : in.networks) {
    if (!n.applied_matches_desired) {
      r.applied_state_drift = true;
      break;
    }
  }
  r.super_peer_drift = !in.super_peers_match;
  if (!in.should_apply && in.firewall_runtime_drift)
    r.firewall_runtime_drift = in.firewall_runtime_drift();
  return r;
}

ReconcileInputs reconcile_inputs(AgentInner& inner, DriverHooks& hooks, bool should_apply) {
  ReconcileInputs in;
  in.should_apply = should_apply;
  if (inner.dns_server)
    in.dns_backend_query = hooks.dns_backend_query ? hooks.dns_backend_query() : false;
  in.dynamic_forwardings = inner.dynamic_forwardings.size();
  auto groups = client_dns_routes_by_network(inner.client_routes);
  for (const auto& [url, net] : inner.config.network) {
    const NetworkState& st = inner.networks[url];
    ReconcileNetwork n;
    n.disabled = net.disabled;
    n.desired_has_address = st.desired_state.address.value.has_value();
    n.applied_has_routes_or_forwardings =
        (st.applied_state.routes.value && !st.applied_state.routes.value->empty()) ||
        (st.applied_state.forwardings.value && !st.applied_state.forwardings.value->empty());
    auto g = groups.find(std::string(url.href()));
    n.applied_matches_desired = applied_matches_desired(st.applied_state, st.desired_state,
                                                        g == groups.end() ? nullptr : &g->second);
    in.networks.push_back(n);
  }
  in.runtime_state_drift = [&] {
    return hooks.runtime_state_drift ? hooks.runtime_state_drift(inner)
                                     : check_runtime_state_drift(inner);
  };
  in.super_peers_match = build_super_peer_lookup(inner) == inner.applied_super_peers;
  in.firewall_runtime_drift = [&] {
    return hooks.firewall_runtime_drift ? hooks.firewall_runtime_drift() : false;
  };
  return in;
}

bool reconcile_networks(AgentInner& inner, DriverHooks& hooks, bool should_apply) {
  auto r = evaluate_reconcile(reconcile_inputs(inner, hooks, should_apply));
  if (!r.any()) {
    BASE_LOG_TRACE(kLog, "Reconciliation is not needed", kv("should_apply", r.should_apply),
                   kv("dns_reconcile", r.dns_reconcile), kv("system_reconcile", r.system_reconcile),
                   kv("firewall_tries_drift", r.firewall_tries_drift),
                   kv("firewall_runtime_drift", r.firewall_runtime_drift),
                   kv("applied_state_drift", r.applied_state_drift),
                   kv("super_peer_drift", r.super_peer_drift),
                   kv("apply_in_flight", inner.apply_in_flight),
                   kv("apply_rerun_requested", inner.apply_rerun_requested));
    return false;
  }
  // The DNS and system checks ask for an apply on every evaluation so that the host's settings
  // are read back; an apply in flight reads them anyway. A rerun for them alone repeated every
  // fetch cycle's apply, whose network's fetch result lands while the cycle's own apply runs.
  if (inner.apply_in_flight && !r.beyond_host_checks()) {
    BASE_LOG_TRACE(kLog, "Reconciliation is left to the apply in flight",
                   kv("dns_reconcile", r.dns_reconcile), kv("system_reconcile", r.system_reconcile),
                   kv("apply_rerun_requested", inner.apply_rerun_requested));
    return false;
  }
  bool was_in_flight = inner.apply_in_flight;
  bool started = request_apply(inner, hooks);
  BASE_LOG_DEBUG(kLog, "Apply requested after reconciliation", kv("should_apply", r.should_apply),
                 kv("dns_reconcile", r.dns_reconcile), kv("system_reconcile", r.system_reconcile),
                 kv("firewall_tries_drift", r.firewall_tries_drift),
                 kv("firewall_runtime_drift", r.firewall_runtime_drift),
                 kv("applied_state_drift", r.applied_state_drift),
                 kv("super_peer_drift", r.super_peer_drift),
                 kv("apply_was_in_flight", was_in_flight), kv("started", started),
                 kv("apply_rerun_requested", inner.apply_rerun_requested));
  return started;
}

}  // namespace tavrine_agent::agent::driver
