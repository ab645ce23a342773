#include "tavrine-agent/agent/network_views.hpp"

#include <algorithm>

#include "tavrine-agent/cli/build_info.hpp"
#include "tavrine-agent/cli/predicates.hpp"

namespace tavrine_agent::agent::network_views {
namespace {

using network::PubKey;
using tavrine_controller_api::policy::PolicyRule;

bool contains(const std::vector<PubKey>& keys, const PubKey& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::string joined_or(const std::vector<std::string>& parts, std::string_view none) {
  if (parts.empty()) return std::string(none);
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

}  // namespace

std::vector<tavrine_controller_api::acl::network::NetworkDnsZone> visible_dns_zones_for_node(
    const network::NetworkConfig& definition, const PubKey& node) {
  std::vector<tavrine_controller_api::acl::network::NetworkDnsZone> out;
  auto self = definition.nodes.find(node);
  if (self == definition.nodes.end()) return out;
  for (const auto& zone : definition.dns_zones)
    if (cli::dns_zone_visible_to_node(self->second, zone)) out.push_back(zone);
  return out;
}

bool GrantedRoutes::through(const network::Ipv4Net& dest, const PubKey& gw) const {
  const auto& by_dest = rules_.views().outbound;
  auto it = by_dest.find(dest);
  if (it == by_dest.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const auto* rule) {
    return rule->public_key == gw || contains(rule->gateway_pool, gw);
  });
}

std::optional<ExitNodeChoice> choose_exit_node(
    const network::NetworkConfig& definition, const PubKey& self,
    const std::optional<std::vector<tavrine_controller_api::ip::IpAddr>>& underlay,
    const std::optional<PubKey>& preferred) {
  auto route = std::find_if(definition.routes.begin(), definition.routes.end(),
                            [](const auto& r) { return r.first.prefix == 0; });
  if (route == definition.routes.end()) return std::nullopt;
  const auto& gateways = route->second.gateways;
  std::vector<PubKey> candidates;
  if (auto rules = network::evaluate_network_acl_for_node(definition, self, underlay,
                                                          cli::build_info().version)) {
    const GrantedRoutes granted(*rules);
    for (const auto& gw : gateways)
      if (granted.through(route->first, gw)) candidates.push_back(gw);
  }
  std::optional<PubKey> chosen;
  if (preferred && contains(candidates, *preferred))
    chosen = *preferred;
  else if (!candidates.empty())
    chosen = candidates.front();
  else if (!gateways.empty())
    chosen = gateways.front();
  else
    return std::nullopt;
  auto node = definition.nodes.find(*chosen);
  if (node == definition.nodes.end()) return std::nullopt;
  bool permitted = !contains(gateways, self) && contains(candidates, *chosen);
  return ExitNodeChoice{node->second.hostname, *chosen, node->second.ip, permitted};
}

std::string protocols_text(const std::vector<PolicyRule>& rules) {
  std::vector<std::string> parts;
  for (const auto& r : rules) parts.push_back(r.to_string());
  return joined_or(parts, "All protocols");
}

std::string ports_text(const std::vector<PolicyRule>& rules) {
  std::vector<std::string> parts;
  for (const auto& r : rules)
    if (r.ports)
      for (const auto& p : *r.ports) parts.push_back(p.to_string());
  return joined_or(parts, "-");
}

}  // namespace tavrine_agent::agent::network_views
