#include "tavrine-agent/agent/network_state.hpp"

#include <algorithm>
#include <vector>

#include "tavrine-agent/agent/network_views.hpp"
#include "tavrine-controller-api/dns_name.hpp"

namespace tavrine_agent::agent::network_state {

namespace {

NetworkConfigError gateway_not_found(const PubKey& key) {
  NetworkConfigError e;
  e.kind = NetworkConfigError::Kind::GatewayNotFound;
  e.text = key.to_string();
  return e;
}

}  // namespace

std::expected<EffectiveRouteTable, NetworkConfigError> effective_routes_from_rules(
    const NetworkConfig& config, const PubKey& local, const network::SharedAccessRuleTable& rules,
    const GatewaySelection& active) {
  EffectiveRouteTable out;
  if (config.routes.empty()) return out;
  const network_views::GrantedRoutes granted(rules);
  for (const auto& [dest, route] : config.routes) {
    const auto& gws = route.gateways;
    if (std::find(gws.begin(), gws.end(), local) != gws.end()) continue;
    std::vector<PubKey> allowed;
    for (const auto& gw : gws)
      if (granted.through(dest, gw)) allowed.push_back(gw);
    if (allowed.empty()) continue;
    PubKey chosen = allowed.front();
    if (auto it = active.find(dest); it != active.end() && std::find(allowed.begin(), allowed.end(),
                                                                     it->second) != allowed.end())
      chosen = it->second;
    auto node = config.nodes.find(chosen);
    if (node == config.nodes.end()) return std::unexpected(gateway_not_found(chosen));
    out.insert_or_assign(
        dest, network::EffectiveRoute{std::move(allowed), chosen, node->second.ip, dest});
  }
  return out;
}

std::expected<EffectiveRouteTable, NetworkConfigError> build_effective_routes(
    const NetworkConfig& config, const PubKey& local, const NodeFacts& facts,
    const GatewaySelection& active) {
  auto rules =
      network::evaluate_network_acl(config, local, facts.addresses, active, facts.agent_version);
  if (!rules) return std::unexpected(std::move(rules.error()));
  return effective_routes_from_rules(config, local, *rules, active);
}

std::set<Ipv4Net> collect_gateway_destinations(const NetworkConfig& config, const PubKey& local) {
  std::set<Ipv4Net> out;
  for (const auto& [dest, route] : config.routes)
    if (std::find(route.gateways.begin(), route.gateways.end(), local) != route.gateways.end())
      out.insert(dest);
  return out;
}

std::map<Ipv4Addr, std::pair<std::string, PubKey>> collect_node_hostnames(
    const NetworkConfig& config) {
  std::map<Ipv4Addr, std::pair<std::string, PubKey>> out;
  for (const auto& [key, node] : config.nodes) {
    auto [it, inserted] = out.try_emplace(node.ip, node.hostname, key);
    if (!inserted && it->second.second < key) it->second = {node.hostname, key};
  }
  return out;
}

std::optional<DnsDisabledReason> dns_disabled_reason_for_node(const NetworkConfig& config,
                                                              const PubKey& local) {
  // Only an explicit false turns the network's DNS off; an absent switch leaves it on.
  if (config.dns_enabled == false)
    return DnsDisabledReason{DnsDisabledReason::Kind::Controller, {}};
  auto node = config.nodes.find(local);
  if (node == config.nodes.end() || config.dns_disabled_groups.empty() ||
      node->second.groups.empty())
    return std::nullopt;
  for (const auto& group : config.dns_disabled_groups)
    if (node->second.groups.contains(group))
      return DnsDisabledReason{DnsDisabledReason::Kind::Group, group};
  return std::nullopt;
}

EffectiveRouteTable select_exit_default_route(EffectiveRouteTable routes,
                                              const std::optional<PubKey>& exit_node) {
  std::erase_if(routes, [&](const auto& entry) {
    return entry.first.prefix == 0 && !(exit_node && entry.second.gw_pk == *exit_node);
  });
  return routes;
}

std::optional<std::string> node_domain_for_hostnames(std::string_view domain) {
  std::string normalized = tavrine_controller_api::normalize_dns_name(domain);
  if (normalized.empty()) return std::nullopt;
  if (!tavrine_controller_api::is_valid_dns_name(std::string(63, 'a') + "." + normalized))
    return std::nullopt;
  return normalized;
}

std::vector<NetworkDnsDomain> collect_network_dns_domains(
    std::span<const NetworkDomainSource> networks) {
  std::vector<NetworkDnsDomain> out;
  for (const auto& n : networks) {
    if (!n.has_node_hostnames) continue;
    out.push_back({n.url, n.domain.value_or(std::string(kDefaultNodeDomain))});
  }
  return out;
}

bool network_teardown_complete(std::string_view url, const std::set<std::string>& pending,
                               const std::set<std::string>& table) {
  std::string key(url);
  return !pending.contains(key) && !table.contains(key);
}

}  // namespace tavrine_agent::agent::network_state
