// The access rules that concern the local node in one network: the access policy compiled from
// the runtime configuration and evaluated for the local key, with the gateway pools of resources
// that several gateways serve. Pure; any task.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "tavrine-agent/network/network_config.hpp"
#include "tavrine-controller-api/acl/network/acl.hpp"

namespace tavrine_agent::network {

enum class AccessDirection : std::uint8_t { Out = 0, In = 1 };

struct AccessAction {
  enum class Kind : std::uint8_t { Deny, AllowAll, Allow };
  Kind kind = Kind::Deny;
  std::vector<tavrine_controller_api::policy::InitiatingPolicyRule> rules;  // for Allow
  friend bool operator==(const AccessAction&, const AccessAction&) = default;
};

struct EffectiveAccessRule {
  AccessDirection direction = AccessDirection::Out;
  Ipv4Net source, dest;
  PubKey public_key;
  AccessAction action;
  std::vector<PubKey> gateway_pool;
};

using AccessRuleKey = std::tuple<AccessDirection, Ipv4Net, Ipv4Net>;
using AccessRuleTable = std::map<AccessRuleKey, EffectiveAccessRule>;
// The pool member currently selected per resource network.
using GatewaySelection = std::map<Ipv4Net, PubKey>;

// The access policy input of a network: nodes, policies, the route table's entries and then the
// domain resources, and the definition's own domain (so that resources under it are not foreign).
tavrine_controller_api::acl::network::NetworkAclInput build_acl_input(const NetworkConfig& config);

struct CompiledAcl {
  std::expected<tavrine_controller_api::acl::network::NetworkAcl,
                tavrine_controller_api::acl::network::NetworkAclError>
      acl;
};

// The definition's access policy, compiled at the first call and shared by the later ones.
std::shared_ptr<const CompiledAcl> compiled_acl(const NetworkConfig& config);

// The local node's facts: its addresses, its agent version (absent when it does not parse) and
// the OS type of the platform this program is built for.
tavrine_controller_api::policy::SourceFacts build_acl_context(
    std::optional<std::vector<tavrine_controller_api::ip::IpAddr>> addresses,
    std::string_view agent_version);

// Errors are Acl: the engine's text or "acl returned invalid public key '{}'".
std::expected<AccessRuleTable, NetworkConfigError> evaluate_network_acl(
    const NetworkConfig& config, const PubKey& local,
    std::optional<std::vector<tavrine_controller_api::ip::IpAddr>> addresses,
    const GatewaySelection& selection, std::string_view agent_version);

std::expected<AccessRuleTable, NetworkConfigError> evaluate_network_acl_for_node(
    const NetworkConfig& config, const PubKey& local,
    std::optional<std::vector<tavrine_controller_api::ip::IpAddr>> addresses,
    std::string_view agent_version);

}  // namespace tavrine_agent::network
