// Fresh collections built from records of the agent state, for readers outside the datapath
// (the status report, the local API's state snapshot, the controller client's reconciliation).
// Each result is a new value that shares nothing with what it was read from. Pure; any thread.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tavrine-agent/agent/network_runtime.hpp"
#include "tavrine-agent/network/network_config.hpp"

namespace tavrine_agent::agent::netif {

using network::Ipv4Addr;
using network::Ipv4Net;
using network::PubKey;

// What a node host name names: its overlay address and its key.
struct HostRecord {
  std::string name;
  Ipv4Addr address;
  PubKey key;
  friend bool operator==(const HostRecord&, const HostRecord&) = default;
};

// One /32 per host address; equal addresses collapse into one.
std::set<Ipv4Net> collect_agent_state_map(const HostnameTable& hosts);

// Name -> record. Of two hosts with one name the first met keeps it (callers must not rely on
// which one that is).
std::map<std::string, HostRecord> collect_agent_state_maps(const HostnameTable& hosts);

HostRecord clone_address_record(const HostRecord& record);

// The node host names of `network` for node `key`: built from the retrieved definition when it
// lists the key, else the network's last desired host-name map, else empty.
HostnameTable node_address_map_for_key(const NetworkState& network, const PubKey& key);

struct NetworkPeers {
  std::vector<network::SuperPeerUrl> super_peers;
  std::set<PubKey> others;
};
// The network's super peers and every other member, when `self` is a member; else both empty.
NetworkPeers network_peers_except_self(const PubKey& self, const network::NetworkConfig& network);

}  // namespace tavrine_agent::agent::netif
