#include "tavrine-agent/agent/apply_merge.hpp"

namespace tavrine_agent::agent {
namespace {

template <typename Command>
void to_every_worker(AgentInner& inner, const Command& command) {
  for (auto& [key, tx] : inner.node_peer_command_senders)
    (void)tx.send(components::NodePeerCommand(command));
}

void to_tun(AgentInner& inner, components::TunDeviceEvent event) {
  if (inner.tun_event_tx) (void)inner.tun_event_tx->send(std::move(event));
}

}  // namespace

void broadcast_shared_state_to_node_peers(AgentInner& inner) {
  to_every_worker(inner, inner.forwarding_snapshot);
}

void broadcast_client_dns_snapshot(AgentInner& inner) {
  to_every_worker(inner, inner.dns_interceptor);
  to_tun(inner, components::TunDeviceEvent(std::in_place_index<6>, inner.dns_interceptor));
}

std::unordered_map<std::string, network::EffectiveRouteTable> client_dns_routes_by_network(
    const dynamic_dns::DynamicClientRoutes& client_routes) {
  std::unordered_map<std::string, network::EffectiveRouteTable> out;
  for (const auto& [key, rules] : client_routes.entries()) {
    network::Ipv4Net dest{key.destination, 32};
    out[key.subject.network_url].insert_or_assign(
        dest, network::EffectiveRoute{
                  {key.subject.gateway}, key.subject.gateway, key.subject.gateway_ip, dest});
  }
  return out;
}

void add_router_inputs(const AgentInner& inner, components::ApplyPlan& plan) {
  plan.tun_if_index = inner.tun_if_index;
  for (const auto& [url, persisted] : inner.config.network)
    if (persisted.name)
      plan.network_names.insert_or_assign(std::string(url.href()), *persisted.name);
  if (plan.teardown) return;
  for (auto& [url, routes] : client_dns_routes_by_network(inner.client_routes))
    plan.extra_routes.insert_or_assign(url, std::move(routes));
}

NetworkSettings clone_network_state(const NetworkSettings& desired,
                                    const network::EffectiveRouteTable* group) {
  NetworkSettings out = desired;
  if (group) {
    if (!out.routes.value) out.routes.value.emplace();
    for (const auto& [dest, route] : *group) out.routes.value->insert_or_assign(dest, route);
  }
  return out;
}

bool applied_matches_desired(const NetworkSettings& applied, const NetworkSettings& desired,
                             const network::EffectiveRouteTable* group) {
  if (!group) return network_settings_eq(applied, desired);
  return network_settings_eq(applied, clone_network_state(desired, group));
}

void merge_apply_result(AgentInner& inner, ApplyResult result) {
  // 1. What the steps applied, for the networks still in the table.
  for (auto& [url, state] : inner.networks) {
    auto it = result.network_table.find(url);
    if (it == result.network_table.end()) continue;
    auto& applied = it->second.applied_state;
    state.applied_state.routes = applied.routes;
    state.applied_state.forwardings = applied.forwardings;
    state.applied_state.hostnames = applied.hostnames;
    state.applied_state.ipv6_blackhole = applied.ipv6_blackhole;
  }
  // 2-4. The shared outputs, each replaced whole.
  inner.dns_service_addresses =
      std::make_shared<const std::set<network::Ipv4Addr>>(std::move(result.dns_service_addresses));
  inner.dns_server_ip = result.dns_server_ip;
  inner.gateway_snapshot = std::move(result.gateway_snapshot);
  inner.forwarding_snapshot = std::move(result.forwarding_snapshot);
  inner.dns_interceptor = std::move(result.dns_interceptor);
  // 5-8. Hand them over, in the order every receiver relies on.
  to_every_worker(inner, inner.gateway_snapshot);
  broadcast_shared_state_to_node_peers(inner);
  to_tun(inner, components::TunDeviceEvent(std::in_place_index<5>, inner.dns_service_addresses));
  broadcast_client_dns_snapshot(inner);
  // 9. Statuses of the networks that are not in an error or disabled.
  auto groups = client_dns_routes_by_network(inner.client_routes);
  for (auto& [url, state] : inner.networks) {
    using K = NetworkStatus::Kind;
    auto k = state.status.kind;
    if (k != K::Initializing && k != K::Ok && k != K::Pending) continue;
    auto g = groups.find(std::string(url.href()));
    const bool ok = applied_matches_desired(state.applied_state, state.desired_state,
                                            g == groups.end() ? nullptr : &g->second);
    state.status = NetworkStatus{ok ? K::Ok : K::Pending, {}};
  }
}

}  // namespace tavrine_agent::agent
