// The two constructors of the status snapshot: from the running agent, and from the
// configuration alone (agent stopped, or its peer endpoint already gone).
//
// The running agent is read through its state lock in short separate sections (endpoint,
// node peers, networks, meta, TUN device), so a snapshot is not atomic across them. What the
// peer endpoint and the node-peer workers know of their connections is read through the two
// source interfaces below, which those components implement; a component that does not
// contributes nothing to its section.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "runtime/time.hpp"
#include "tavrine-agent/agent/config.hpp"
#include "tavrine-agent/agent/inner.hpp"
#include "tavrine-agent/agent/status/agent_status.hpp"

namespace tavrine_agent::agent::status {

// What the peer endpoint tells the status; implemented beside components::PeerEndpoint.
class EndpointStatusSource {
 public:
  virtual ~EndpointStatusSource() = default;
  // The node options the endpoint runs with.
  virtual NodeOpts status_snapshot() const = 0;
  // Not enabled, disabled with a reason, or active; `now` measures next_request_in_ms.
  virtual PortmappingState port_mapping_status(runtime::Instant now) const = 0;
  // One entry per known super peer, in the endpoint's order: its URL text and its facts
  // (connect_attempt_in_progress and last_connect_error are derived by the snapshot).
  virtual std::vector<std::pair<std::string, SuperPeerInfo>> super_peer_snapshot() const = 0;
};

// What a node-peer worker tells the status; implemented beside components::NodePeer.
class NodePeerStatusSource {
 public:
  virtual ~NodePeerStatusSource() = default;
  struct Facts {
    std::vector<NodePeerConnectionInfo> connections;
    std::optional<std::uint64_t> last_tx_ms;
    std::optional<std::uint64_t> last_rx_ms;
    std::optional<std::uint64_t> last_signal_offer_ms;
    std::optional<std::uint64_t> last_signal_offer_rx_ms;
    std::vector<SocketAddr> relay_candidate_addresses;
    std::vector<SocketAddr> signal_offer_tx_candidate_addresses;
    std::vector<SocketAddr> signal_offer_rx_candidate_addresses;
    std::optional<NextSignalOfferInfo> next_signal_offer;
    bool wanted = false;
    std::map<std::string, PeerActivityInfo> network_activity;
  };
  // Drops closed connections and reports the worker's facts at `now`.
  virtual Facts refresh_connections(runtime::Instant now) = 0;
};

// The build of this program as the status shows it.
BuildInfo current_build_info();

// Reads TAVRINE_UDP_ADDRS, TAVRINE_UDP_PORT, TAVRINE_SUPER_PEER_EARLY_DATA and
// TAVRINE_NODE_PEER_EARLY_DATA; invalid values leave the option empty or unset.
AgentStatus status_from_config(const config::AgentConfig& config, const std::string& config_path);

// Falls back to status_from_config when the endpoint is gone. Lock labels as the sections name
// them ("status_from_agent_config", "status_from_agent_node_peers", "from_agent",
// "status_from_agent_networks", "status_from_agent_meta", "status tun_device_name").
// The agent state holds no file path of its configuration, so the caller passes the one it
// started the agent with.
AgentStatus status_from_agent(const AgentHandle& agent, const std::string& config_path);

}  // namespace tavrine_agent::agent::status
