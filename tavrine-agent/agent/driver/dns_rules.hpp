// What a network definition says about domain resources for this node, seen through its compiled
// access policy: the resources this node serves as gateway (with the rules each client may use)
// and the resources it reaches through a gateway. The DNS resolution events match results
// against these lists, and the forwarder and interceptor snapshots are built from them. Pure.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tavrine-agent/agent/inner.hpp"
#include "tavrine-agent/network/network_config.hpp"
#include "tavrine-controller-api/policy.hpp"

namespace tavrine_agent::agent::driver {

using RuleSet = tavrine_controller_api::policy::PolicyRuleSet;

struct DomainClient {
  network::Ipv4Addr ip;
  std::optional<RuleSet> rules;  // absent: unrestricted
};

struct ServedDomainResource {
  tavrine_controller_api::DomainPattern pattern;
  std::map<network::PubKey, DomainClient> clients;
};

struct ClientDomainRoute {
  tavrine_controller_api::DomainPattern pattern;
  RuleSet rules;
  network::PubKey gateway;
  network::Ipv4Addr gateway_ip;
};

// The facts the policy conditions see of this node: no underlay addresses are known to the
// driver, so conditions on them do not hold; the version is this build's.
tavrine_controller_api::policy::SourceFacts local_policy_facts();

// Both lists in policy evaluation order; empty when the policy does not compile or evaluate.
std::vector<ServedDomainResource> served_domain_resources(const network::NetworkConfig& cfg,
                                                          const network::PubKey& local);
std::vector<ClientDomainRoute> client_domain_routes(
    const network::NetworkConfig& cfg, const network::PubKey& local,
    const tavrine_controller_api::policy::SourceFacts& facts);

// The rules a gateway-side result may install, or nothing when it no longer fits `cfg`.
std::optional<RuleSet> match_forwarder_resolution(
    const network::NetworkConfig& cfg, const network::PubKey& local,
    const tavrine_controller_api::DomainPattern& resource, std::string_view domain,
    const network::PubKey& peer, network::Ipv4Addr peer_ip);
// The same for a client-side result, which must come from the best route for `domain`.
std::optional<RuleSet> match_client_resolution(
    const network::NetworkConfig& cfg, const network::PubKey& local,
    const tavrine_controller_api::policy::SourceFacts& facts,
    const tavrine_controller_api::DomainPattern& resource, std::string_view domain,
    const network::PubKey& gateway, network::Ipv4Addr gateway_ip);

// A rule set as a dynamic entry stores it: unrestricted is the absent list.
dynamic_dns::DynamicValue dynamic_value(const RuleSet& rules);

// Removes the learned forwardings and client routes that the current definitions no longer
// give (network, peer or node address, resource or gateway gone) and refreshes the rule sets of
// the rest, before an apply rebuilds what derives from them.
void prune_dynamic_dns_state(AgentInner& inner);

// The exit-node DNS of a network whose default route lists this node as a gateway: the peers
// an inbound ALLOW rule towards the default route's destination entitles (the route's gateways
// excepted), at this node's overlay address; none without such a peer.
std::optional<components::ExitDnsService> exit_dns_service(
    const network::NetworkConfig& cfg, const network::PubKey& local,
    const std::optional<std::vector<tavrine_controller_api::ip::IpAddr>>& underlay);

// One entry per resource this node serves in each enabled network with a definition, and the
// exit-node DNS services.
std::shared_ptr<const components::ForwardingSnapshot> build_forwarding_snapshot(
    const AgentInner& inner);
// One client resource per route of each enabled network that gives this node an address.
std::shared_ptr<const components::DnsInterceptorSnapshot> build_client_dns_snapshot(
    const AgentInner& inner);

}  // namespace tavrine_agent::agent::driver
