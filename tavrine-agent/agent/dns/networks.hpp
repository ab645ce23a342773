// The few facts every DNS part reads out of the agent's network table: which networks are
// active, the address the agent answers DNS on in each, the configured DNS zones this node sees,
// and whether an exit node carries all IPv4 traffic. Pure; any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tavrine-agent/agent/network_runtime.hpp"
#include "tavrine-agent/network/network_config.hpp"
#include "tavrine-controller-api/acl/network/dns.hpp"

namespace tavrine_agent::agent::dns {

using network::Ipv4Net;
using network::PubKey;
using tavrine_controller_api::acl::network::NetworkDnsServer;
using tavrine_controller_api::acl::network::NetworkDnsZone;
using Networks = NetworkStates;

// A network the agent takes into account: not disabled, with its overlay address known (a
// disabled network has no desired address).
bool is_active(const NetworkState& network);
// The overlay subnet of an active network.
std::optional<Ipv4Net> overlay_subnet(const NetworkState& network);
// The network's current definition, or null.
const network::NetworkConfig* definition_of(const NetworkState& network);

// The last usable address of the subnet: its broadcast address minus one, stopping at 0.0.0.0.
tavrine_controller_api::ip::Ipv4Addr dns_service_address(const Ipv4Net& subnet);
// The service address of every active network, in network order (duplicates kept).
std::vector<tavrine_controller_api::ip::Ipv4Addr> dns_service_candidates(const Networks& networks);
std::set<tavrine_controller_api::ip::Ipv4Addr> dns_service_addresses(const Networks& networks);

// An address that points back at the agent: 127.0.0.0/8, ::1 or one of the service addresses.
bool is_self_address(const tavrine_controller_api::ip::IpAddr& address,
                     const std::set<tavrine_controller_api::ip::Ipv4Addr>& service);

// This node's entry in the definition's node table; null when it is not a member.
const network::NetworkNode* node_entry(const network::NetworkConfig& config, const PubKey& node);

// The active networks with a definition that lists this node, in network order: each with its
// definition and this node's entry in it.
struct MemberNetwork {
  const base::Url* url;
  const network::NetworkConfig* definition;
  const network::NetworkNode* self;
};
std::vector<MemberNetwork> member_networks(const PubKey& node, const Networks& networks);

// The configured zones this node sees, over the active networks with a definition in network
// order; the first zone of a name (byte for byte) wins across all networks.
std::vector<NetworkDnsZone> dns_zone_entries(const PubKey& node, const Networks& networks);

// The exit-node selection: the first active network whose route table holds both 0.0.0.0/1 and
// 128.0.0.0/1.
struct ExitSelection {
  std::string network;  // the URL text
  PubKey gateway;
  tavrine_controller_api::ip::Ipv4Addr gateway_ip;
  tavrine_controller_api::ip::Ipv4Addr local_ip;
  friend bool operator==(const ExitSelection&, const ExitSelection&) = default;
};
std::optional<ExitSelection> static_split_destination(const Networks& networks);
// "ExitSelection { network: ..., gateway: ..., gateway_ip: ..., local_ip: ... }".
std::string to_string(const ExitSelection& selection);

}  // namespace tavrine_agent::agent::dns
