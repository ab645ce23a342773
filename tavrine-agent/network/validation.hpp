// Checks that refuse a bad network definition: underlay exclusion entries and the consistency
// of nodes, routes and resources with the network's address range. Pure.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tavrine-agent/agent/config.hpp"
#include "tavrine-controller-api/ip.hpp"
#include "tavrine-controller-api/network_toml.hpp"
#include "tavrine-p2p-proto/identity/identity.hpp"

namespace tavrine_agent::network {

struct NetworkConfig;
struct NetworkConfigError;

struct P2pExclusion {
  std::vector<tavrine_controller_api::ip::IpNet> destinations;
  std::vector<std::string> groups;
  std::optional<std::vector<tavrine_controller_api::ip::IpNet>> local_ips;  // never empty
  std::optional<std::string> comment;
};

// Errors: "destination {} is not a valid IPv4/IPv6 CIDR", "local_ips must not be empty; omit
// the key to apply the entry everywhere", "local ip {} is not a valid IPv4/IPv6 CIDR".
std::expected<P2pExclusion, std::string> validate_p2p_exclusion(
    const tavrine_controller_api::NetworkP2pExclusionToml& entry);
// "p2p exclusion {}: {}" around the first failing entry's message.
std::expected<std::vector<P2pExclusion>, std::string> collect_p2p_exclusions(
    const std::vector<tavrine_controller_api::NetworkP2pExclusionToml>& entries);

// Whether the exclusion applies to a node of these groups at these underlay addresses: its
// groups are empty or name one of the node's, and it names no local networks or one of them holds
// an underlay address (with local networks named and no address known, it does not apply).
bool p2p_exclusion_applies(
    const P2pExclusion& exclusion, const std::set<std::string>& node_groups,
    const std::optional<std::vector<tavrine_controller_api::ip::IpAddr>>& underlay);
// The destinations of the definition's exclusions that apply to node `local` at these underlay
// addresses, its groups taken from the definition's node table; none when it has no entry there.
std::set<tavrine_controller_api::ip::IpNet> network_ignored_destinations(
    const NetworkConfig& config, const tavrine_p2p_proto::identity::PubKey& local,
    const std::optional<std::vector<tavrine_controller_api::ip::IpAddr>>& underlay);

// Nodes (inside the network, not reserved, host name a DNS label), routes (no host bits,
// gateways known) and resources (gateway known). Runs on every definition the agent takes in.
std::optional<NetworkConfigError> check_network_consistency(const NetworkConfig& config);

// Splits at runs of white space and parses each piece as an IP address.
std::expected<std::vector<tavrine_controller_api::ip::IpAddr>, std::string_view>
split_ip_address_list(std::string_view text);

// Field-path parsers of the local API status: each converts one repeated field in order; the
// first element that fails gives the message, naming the field by `path`.
// "invalid {path}: invalid IP address syntax" (e.g. opts.udp_addrs).
std::expected<std::vector<tavrine_controller_api::ip::IpAddr>, std::string> parse_ip_address_field(
    std::string_view path, const std::vector<std::string>& values);
// "invalid {path}: {key parser's reason}" (access_rule.gateway_pool, route.gateway_pool).
std::expected<std::vector<tavrine_p2p_proto::identity::PubKey>, std::string> parse_public_key_field(
    std::string_view path, const std::vector<std::string>& values);
// "invalid {path}: invalid socket address syntax" (candidate and relay address lists).
std::expected<std::vector<tavrine_controller_api::ip::SocketAddr>, std::string>
parse_socket_address_field(std::string_view path, const std::vector<std::string>& values);
// 1 Upnp, 2 Pcp, 3 NatPmp; anything else "invalid {path}" (opts.portmapping).
std::expected<std::vector<agent::config::PortmappingProtocol>, std::string> parse_portmapping_field(
    std::string_view path, const std::vector<std::int32_t>& values);
// "invalid ignored_destination {}" with the text.
std::expected<std::vector<tavrine_controller_api::ip::IpNet>, std::string>
parse_ignored_destinations(const std::vector<std::string>& values);

}  // namespace tavrine_agent::network
