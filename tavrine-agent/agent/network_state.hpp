// Per-node state derived from a network's runtime configuration and the agent's network table.
// Pure: no lock, no I/O, no logging; every result is built fresh. Any thread.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrine-agent/network/access_rules.hpp"
#include "tavrine-agent/network/network.hpp"
#include "tavrine-agent/network/network_config.hpp"
#include "tavrine-agent/network/routes.hpp"

namespace tavrine_agent::agent::network_state {

using network::AccessRuleTable;
using network::DnsDisabledReason;
using network::EffectiveRouteTable;
using network::GatewaySelection;
using network::Ipv4Addr;
using network::Ipv4Net;
using network::NetworkConfig;
using network::NetworkConfigError;
using network::PubKey;

// The local node's policy-condition facts, passed through to the policy evaluation unchanged.
struct NodeFacts {
  std::optional<std::vector<tavrine_controller_api::ip::IpAddr>> addresses;
  std::string agent_version;
};

// The routes the local node uses through gateway nodes. A route the local node serves itself is
// left out; a route with no gateway allowed by an OUT/ALLOW rule for exactly its destination is
// left out; the active gateway is kept while it stays allowed, else the first allowed one.
// Errors: the policy evaluation's, or GatewayNotFound ("gateway {} not found in nodes") when the
// chosen gateway is not a node. Routes are visited in destination order, so the gateway an error
// names does not depend on hashing.
std::expected<EffectiveRouteTable, NetworkConfigError> build_effective_routes(
    const NetworkConfig& config, const PubKey& local, const NodeFacts& facts,
    const GatewaySelection& active);

// The same from already evaluated access rules (the evaluation step left out).
std::expected<EffectiveRouteTable, NetworkConfigError> effective_routes_from_rules(
    const NetworkConfig& config, const PubKey& local, const network::SharedAccessRuleTable& rules,
    const GatewaySelection& active);

// Destinations for which the local node is itself a gateway.
std::set<Ipv4Net> collect_gateway_destinations(const NetworkConfig& config, const PubKey& local);

// Overlay address -> (host name, key). When several nodes share an address, the node with the
// greatest public key keeps it, whatever the hash order of the node table.
std::map<Ipv4Addr, std::pair<std::string, PubKey>> collect_node_hostnames(
    const NetworkConfig& config);

// Controller when the definition turns DNS off (`enabled = false`; absent leaves it on); Group with
// the first name of `dns_disabled_groups` (list order) that the local node belongs to; otherwise
// none.
std::optional<DnsDisabledReason> dns_disabled_reason_for_node(const NetworkConfig& config,
                                                              const PubKey& local);

// Removes every default route (prefix length 0) whose gateway is not `exit_node`; other routes
// stay.
EffectiveRouteTable select_exit_default_route(EffectiveRouteTable routes,
                                              const std::optional<PubKey>& exit_node);

// The domain under which node host names are published when a network names none.
inline constexpr std::string_view kDefaultNodeDomain = "tavrine.internal";

// A definition's domain as node host names are published under it: trimmed, without trailing
// dots, in lower case. Nothing when that leaves no text, or when a 63-character host label would
// not fit under it in a valid DNS name.
std::optional<std::string> node_domain_for_hostnames(std::string_view domain);

// One network of the agent's table as the DNS domain collection sees it.
struct NetworkDomainSource {
  std::string url;
  bool has_node_hostnames = false;  // the desired state holds a node host-name map
  std::optional<std::string> domain;
};
struct NetworkDnsDomain {
  std::string url;
  std::string domain;
  friend bool operator==(const NetworkDnsDomain&, const NetworkDnsDomain&) = default;
};
// In the order given (the table's URL order); networks without a host-name map contribute nothing.
std::vector<NetworkDnsDomain> collect_network_dns_domains(
    std::span<const NetworkDomainSource> networks);

// Whether `url` is neither in `pending` nor a key of `table`; whole URL texts compared.
bool network_teardown_complete(std::string_view url, const std::set<std::string>& pending,
                               const std::set<std::string>& table);

}  // namespace tavrine_agent::agent::network_state
