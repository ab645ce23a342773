// Read-only views of one applied network definition that several parts of the agent share: the
// DNS zones a node sees (the DNS server), the routes its evaluated rules grant (the effective
// routes and the gateway pools), the exit node that the network's default route offers this node
// (the exit-node calls and the gateway pool), and the texts of a policy's rules (the status). Pure
// functions of their arguments; no locks, no failures; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tavrine-agent/network/access_rules.hpp"
#include "tavrine-agent/network/network_config.hpp"
#include "tavrine-controller-api/acl/network/dns.hpp"
#include "tavrine-controller-api/policy.hpp"

namespace tavrine_agent::agent::network_views {

// Copies of the definition's DNS zones that the node sees, in definition order: a zone without
// groups, or one naming a group of the node. A node missing from the node table sees none.
std::vector<tavrine_controller_api::acl::network::NetworkDnsZone> visible_dns_zones_for_node(
    const network::NetworkConfig& definition, const network::PubKey& node);

// The routes the evaluated rules let this node take: `through(dest, gw)` when an outbound rule
// that does not deny leads to `dest` (its address as written and its prefix) naming `gw` or
// listing it in its gateway pool. Each route looks up its own rules, since a scan of the table for
// each route and member grew with the routes times the table (a gateway's holds a rule for every
// node and subnet it serves).
class GrantedRoutes {
 public:
  explicit GrantedRoutes(network::SharedAccessRuleTable rules) : rules_(std::move(rules)) {}
  bool through(const network::Ipv4Net& dest, const network::PubKey& gw) const;

 private:
  network::SharedAccessRuleTable rules_;
};

struct ExitNodeChoice {
  std::string name;  // the host name in the definition's node table
  network::PubKey node;
  network::Ipv4Addr ip;
  bool permitted = false;  // the access rules let this node use it
};

// The gateway of the definition's first default route that this node would use: `preferred`
// when the rules grant the route through it, else the first gateway they grant it through, else
// the route's first gateway (not permitted). Never permitted when this node is itself one of the
// route's gateways. None without a default route with gateways, or when the chosen gateway is
// missing from the node table. `underlay` is this node's addresses for the policy conditions.
std::optional<ExitNodeChoice> choose_exit_node(
    const network::NetworkConfig& definition, const network::PubKey& self,
    const std::optional<std::vector<tavrine_controller_api::ip::IpAddr>>& underlay,
    const std::optional<network::PubKey>& preferred);

// A policy's rules as the status shows them, each in its text form joined with "; ": "All
// protocols" for a policy without rules, which allows every kind of traffic.
std::string protocols_text(const std::vector<tavrine_controller_api::policy::PolicyRule>& rules);
// The ports the rules name, each in its text form joined with "; "; "-" when they name none.
std::string ports_text(const std::vector<tavrine_controller_api::policy::PolicyRule>& rules);

}  // namespace tavrine_agent::agent::network_views
