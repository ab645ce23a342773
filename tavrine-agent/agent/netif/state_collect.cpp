/*
 * Copies parts of the agent state into new containers, so that a reader keeps no reference into
 * the live tables.
 */
#include "tavrine-agent/agent/netif/state_collect.hpp"

#include "tavrine-agent/agent/network_state.hpp"

namespace tavrine_agent::agent::netif {

std::set<Ipv4Net> collect_agent_state_map(const HostnameTable& hosts) {
  std::set<Ipv4Net> out;
  // The address is already the map's key, so a prefix length of 32 gives one single-host network
  // per entry.
  for (const auto& [address, _] : hosts) out.insert(Ipv4Net{address, 32});
  return out;
}

std::map<std::string, HostRecord> collect_agent_state_maps(const HostnameTable& hosts) {
  std::map<std::string, HostRecord> out;
  for (const auto& [address, entry] : hosts)
    out.try_emplace(entry.first, HostRecord{entry.first, address, entry.second});
  return out;
}

HostRecord clone_address_record(const HostRecord& record) {
  return HostRecord{record.name, record.address, record.key};
}

HostnameTable node_address_map_for_key(const NetworkState& network, const PubKey& key) {
  // A null definition, or one that does not list the key, falls through to the desired state
  // instead of ending in an empty table.
  if (const auto* config =
          std::get_if<std::shared_ptr<const network::NetworkConfig>>(&network.retrieval_result))
    if (*config && (*config)->nodes.contains(key))
      return network_state::collect_node_hostnames(**config);
  if (network.desired_state.hostnames.value) return *network.desired_state.hostnames.value;
  return {};
}

NetworkPeers network_peers_except_self(const PubKey& self, const network::NetworkConfig& network) {
  // A non-member learns nothing, not even the super peers, so this test comes before they are
  // copied.
  if (!network.nodes.contains(self)) return {};
  NetworkPeers out;
  out.super_peers = network.super_peers;
  for (const auto& [key, _] : network.nodes)
    if (key != self) out.others.insert(key);
  return out;
}

}  // namespace tavrine_agent::agent::netif
