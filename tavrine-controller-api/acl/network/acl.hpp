// A network's access policy: the compile of its nodes, resources and policies into a NetworkAcl
// and the evaluations for the local node. A NetworkAcl is built once and then only read; any
// thread may evaluate it concurrently.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tavrine-controller-api/dns_name.hpp"
#include "tavrine-controller-api/ip.hpp"
#include "tavrine-controller-api/network_toml.hpp"
#include "tavrine-controller-api/policy.hpp"

namespace tavrine_controller_api::acl::network {

// The domain a network uses when its definition names none.
inline constexpr std::string_view kDefaultDomain = "tavrine.internal";

struct AclInputNode {
  std::string pk, ip, hostname;
  std::vector<std::string> groups;
  bool active = true;
};
struct AclInputResource {
  std::string dest, gw;
  std::vector<std::string> gateway;
  std::vector<std::string> groups;
  bool active = true;
};
struct AclInputPolicy {
  std::vector<std::string> source_groups, destination_groups;
  std::vector<NetworkPolicyRuleToml> rule;
  std::vector<NetworkPolicyConditionConfig> condition;
  bool active = true;
};
struct NetworkAclInput {
  std::vector<AclInputNode> nodes;
  std::vector<AclInputResource> resources;
  std::vector<AclInputPolicy> policies;
  std::optional<std::string> domain;
};

struct NetworkAclError {
  enum class Kind : std::uint8_t {
    InvalidNodePublicKey,
    InvalidNodeIp,
    DuplicateNode,
    InvalidResourceDestination,
    InvalidGatewayPublicKey,
    Policy,
    UnknownNode,
  };
  Kind kind = Kind::InvalidNodePublicKey;
  std::string text;    // the key, address or destination
  std::string reason;  // the parser's reason or the policy's message
  std::uint64_t index = 0;
  std::string to_string() const;
  friend bool operator==(const NetworkAclError&, const NetworkAclError&) = default;
};

using TargetSet = std::unordered_set<std::string>;
// Targets by their numbers in a NetworkAcl's index, sorted.
using TargetIds = std::vector<std::uint32_t>;

struct AclNode {
  std::string public_key;
  std::string hostname;
  TargetSet targets;
  ip::Ipv4Addr ipv4;
  TargetIds target_ids;
};

struct AclIpResource {
  std::string primary_gateway;
  std::vector<std::string> gateways;
  TargetSet targets;
  TargetIds target_ids;
};

struct AclDomainResource {
  DomainPattern pattern;
  std::string primary_gateway;
  std::vector<std::string> gateways;
  TargetSet targets;
  TargetIds target_ids;
};

// One side of a policy: the targets its groups match (a node's key in any case, a resource's
// destination as written anywhere; a source side holds no resource) and whether it names ALL,
// which matches every node.
struct AclSide {
  TargetIds ids;
  bool all = false;
};

struct AclPolicy {
  std::vector<policy::PolicyCondition> conditions;
  std::vector<policy::PolicyRule> rules;
  TargetSet source_groups, destination_groups;
  std::uint64_t index = 0;
  AclSide source, destination;
};

// Which policies name each target, so that a pair's policies come from its own few targets
// rather than from trying every policy on every pair: a network of thousands of nodes and
// policies is evaluated at each apply.
struct AclIndex {
  std::unordered_map<std::string, std::uint32_t> ids;
  std::vector<std::vector<std::uint32_t>> source_policies, destination_policies;  // by target
  std::vector<std::uint32_t> all_source, all_destination;  // the policies naming ALL
  std::vector<std::uint32_t> nodes_with;                   // by target: how many nodes carry it
};

enum class AclDirection : std::uint8_t { Outbound = 0, Inbound = 1 };

struct AclAccessEntry {
  std::string public_key;
  std::optional<policy::PolicyRuleSet> rules;
  AclDirection direction = AclDirection::Outbound;
  ip::Ipv4Net source, destination;
};

struct AclDomainRoute {
  std::string name;
  bool wildcard = false;
  std::string gateway;
  policy::PolicyRuleSet rules;
  ip::Ipv4Addr gateway_ip;
};

struct AclDomainClient {
  std::string public_key;
  policy::PolicyRuleSet rules;
  ip::Ipv4Addr ip;
};

struct AclServedDomain {
  std::string name;
  bool wildcard = false;
  std::vector<AclDomainClient> clients;
};

struct Ipv4NetHash {
  std::size_t operator()(const ip::Ipv4Net& n) const {
    return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(n.addr.to_u32()) << 8 | n.prefix);
  }
};

// A text of exactly 64 hex digits gives its lower-case form.
std::optional<std::string> normalize_public_key(std::string_view text);

struct NetworkAcl {
  std::string domain;
  std::unordered_map<std::string, AclNode> nodes;
  std::unordered_map<ip::Ipv4Net, AclIpResource, Ipv4NetHash> ip_resources;
  std::vector<AclDomainResource> domain_resources;
  std::vector<AclPolicy> policies;
  AclIndex index;

  std::expected<std::vector<AclAccessEntry>, NetworkAclError> access_entries(
      std::string_view local_key, const policy::SourceFacts& facts) const;
  std::expected<std::vector<AclDomainRoute>, NetworkAclError> domain_resource_routes(
      std::string_view local_key, const policy::SourceFacts& facts) const;
  std::expected<std::vector<AclServedDomain>, NetworkAclError> served_domain_resources(
      std::string_view local_key) const;
  std::expected<bool, NetworkAclError> policy_touches_node(
      std::string_view local_key, const TargetSet& source_groups,
      const TargetSet& destination_groups) const;

  // Whether a domain resource lies outside the network's own domain.
  bool is_foreign_domain(const AclDomainResource& r) const;
};

std::expected<NetworkAcl, NetworkAclError> compile_network_acl(const NetworkAclInput& input);

}  // namespace tavrine_controller_api::acl::network
