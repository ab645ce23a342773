/*
 * Derives the DNS view of the agent's network table by walking it in order and skipping networks
 * that are not active. The service addresses come from the overlay subnets, and the zones from the
 * definitions that list this node. The exit-node choice is read from the desired routes. Nothing
 * is cached, so each call reflects the table it is given.
 */
#include "tavrine-agent/agent/dns/networks.hpp"

#include <fmt/format.h>

#include "tavrine-agent/agent/network_views.hpp"

namespace tavrine_agent::agent::dns {

namespace ip = tavrine_controller_api::ip;

bool is_active(const NetworkState& network) {
  return network.has_address();
}

std::optional<Ipv4Net> overlay_subnet(const NetworkState& network) {
  const auto& address = network.desired_state.address.value;
  if (!address) return std::nullopt;
  return Ipv4Net{address->ip, address->prefix_len};
}

const network::NetworkConfig* definition_of(const NetworkState& network) {
  // Null both when the result holds another alternative and when its shared pointer is empty. The
  // returned pointer is borrowed from the network's state.
  auto* def = std::get_if<std::shared_ptr<const network::NetworkConfig>>(&network.retrieval_result);
  return def && *def ? def->get() : nullptr;
}

ip::Ipv4Addr dns_service_address(const Ipv4Net& subnet) {
  const std::uint32_t broadcast = subnet.broadcast();
  return ip::Ipv4Addr::from_u32(broadcast == 0 ? 0u : broadcast - 1);
}

std::vector<ip::Ipv4Addr> dns_service_candidates(const Networks& networks) {
  std::vector<ip::Ipv4Addr> out;
  for (const auto& [url, st] : networks) {
    if (!is_active(st)) continue;
    if (auto subnet = overlay_subnet(st)) out.push_back(dns_service_address(*subnet));
  }
  return out;
}

std::set<ip::Ipv4Addr> dns_service_addresses(const Networks& networks) {
  auto list = dns_service_candidates(networks);
  // Networks that share a subnet give the same address twice; the set keeps one.
  return {list.begin(), list.end()};
}

bool is_self_address(const ip::IpAddr& address, const std::set<ip::Ipv4Addr>& service) {
  if (address.is_v4()) return address.v4().octets[0] == 127 || service.contains(address.v4());
  const auto& b = address.v6().octets;
  // Only ::1 passes for IPv6: fifteen zero bytes, then a one.
  for (std::size_t i = 0; i < 15; ++i)
    if (b[i] != 0) return false;
  return b[15] == 1;
}

const network::NetworkNode* node_entry(const network::NetworkConfig& config, const PubKey& node) {
  auto it = config.nodes.find(node);
  return it == config.nodes.end() ? nullptr : &it->second;
}

std::vector<MemberNetwork> member_networks(const PubKey& node, const Networks& networks) {
  std::vector<MemberNetwork> out;
  for (const auto& [url, st] : networks) {
    if (!is_active(st)) continue;
    const auto* def = definition_of(st);
    if (!def) continue;
    // The entry points into `networks`, so the result must not be used after the table changes or
    // goes away.
    if (const auto* self = node_entry(*def, node)) out.push_back({&url, def, self});
  }
  return out;
}

std::vector<NetworkDnsZone> dns_zone_entries(const PubKey& node, const Networks& networks) {
  std::vector<NetworkDnsZone> out;
  std::set<std::string> names;
  // insert reports false for a name already seen, so a later network's zone of that name is
  // dropped whole, not merged.
  for (const auto& member : member_networks(node, networks))
    for (auto& zone : network_views::visible_dns_zones_for_node(*member.definition, node))
      if (names.insert(zone.name).second) out.push_back(std::move(zone));
  return out;
}

std::optional<ExitSelection> static_split_destination(const Networks& networks) {
  const Ipv4Net low{ip::Ipv4Addr{}, 1}, high{ip::Ipv4Addr::from_u32(0x80000000u), 1};
  for (const auto& [url, st] : networks) {
    if (!is_active(st)) continue;
    const auto& routes = st.desired_state.routes.value;
    if (!routes) continue;
    auto a = routes->find(low), b = routes->find(high);
    if (a == routes->end() || b == routes->end()) continue;
    // The gateway is taken from the lower half's route; the upper half only has to exist.
    return ExitSelection{std::string(url.href()), a->second.gw_pk, a->second.gw,
                         st.desired_state.address.value->ip};
  }
  return std::nullopt;
}

std::string to_string(const ExitSelection& s) {
  return fmt::format("ExitSelection {{ network: {}, gateway: {}, gateway_ip: {}, local_ip: {} }}",
                     s.network, s.gateway.to_string(), s.gateway_ip.to_string(),
                     s.local_ip.to_string());
}

}  // namespace tavrine_agent::agent::dns
