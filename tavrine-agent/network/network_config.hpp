// A network's runtime configuration: a network definition validated, typed and indexed. Every
// entry point (a fetched or last-known text, one table of a pushed document) runs the same
// conversion and the same consistency checks; a definition that fails any step is refused whole.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavrine-agent/network/routes.hpp"
#include "tavrine-agent/network/validation.hpp"
#include "tavrine-controller-api/acl/network/dns.hpp"
#include "tavrine-controller-api/network_toml.hpp"
#include "tavrine-controller-api/policy.hpp"
#include "tavrine-p2p-proto/node/node.hpp"

namespace tavrine_agent::network {

using tavrine_controller_api::ReadError;
using tavrine_controller_api::Uuid;
using tavrine_p2p_proto::node::SuperPeerUrl;

// The super peers a network uses when its definition names none, one per region.
inline constexpr std::string_view kBuiltInSuperPeers[] = {
    "https://sp-eu.tavrine.net", "https://sp-us.tavrine.net", "https://sp-ap.tavrine.net"};

struct NetworkNode {
  PubKey public_key;
  Ipv4Addr ip;
  std::string hostname;  // as written
  std::set<std::string> groups;
};

struct NetworkPolicy {
  std::optional<std::string> comment;
  std::set<std::string> source_groups, destination_groups;
  std::vector<tavrine_controller_api::policy::PolicyCondition> conditions;
  std::vector<tavrine_controller_api::policy::PolicyRule> rules;
  // The records as read, which the access policy compile takes.
  std::vector<tavrine_controller_api::NetworkPolicyConditionConfig> condition_records;
  std::vector<tavrine_controller_api::NetworkPolicyRuleToml> rule_records;
};

// FNV-1a over all 32 bytes: keys need not be random to spread (tests and benchmarks count up).
struct PubKeyHash {
  std::size_t operator()(const PubKey& k) const {
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint8_t b : k.bytes()) h = (h ^ b) * 1099511628211ull;
    return static_cast<std::size_t>(h);
  }
};

struct CompiledAcl;

// A definition's compiled access policy, kept once made: each apply, each learned DNS name and each
// status request evaluates the same definition, and compiling one of thousands of nodes costs more
// than evaluating it. A copy or an assignment starts without it, so that a definition changed
// after a copy never reads what was compiled before; a definition is not changed once evaluated.
class CompiledAclMemo {
 public:
  CompiledAclMemo() = default;
  CompiledAclMemo(const CompiledAclMemo&) {}
  CompiledAclMemo& operator=(const CompiledAclMemo&) {
    std::lock_guard lock(mutex_);
    compiled_.reset();
    return *this;
  }

  template <typename Make>
  std::shared_ptr<const CompiledAcl> get(Make&& make) const {
    std::lock_guard lock(mutex_);
    if (!compiled_) compiled_ = make();
    return compiled_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const CompiledAcl> compiled_;
};

struct NetworkConfig {
  Ipv4Net network;
  std::optional<Uuid> id;
  std::optional<std::string> name;
  std::optional<std::string> domain;
  std::unordered_map<PubKey, NetworkNode, PubKeyHash> nodes;
  std::map<std::size_t, NetworkPolicy> policies;
  std::vector<P2pExclusion> p2p_exclusions;
  RouteTable routes;
  std::vector<DomainResource> resources;
  std::vector<std::string> dns_disabled_groups;
  std::vector<tavrine_controller_api::acl::network::NetworkDnsZone> dns_zones;
  std::vector<tavrine_controller_api::acl::network::NetworkDnsServer> dns_servers;
  std::optional<bool> dns_enabled;
  std::vector<SuperPeerUrl> super_peers;  // never empty
  CompiledAclMemo compiled_acl;
};

struct NetworkConfigError {
  enum class Kind {
    TomlError,
    IpNotInNetwork,
    GatewayNotFound,
    RouteDuplicate,
    IpReserved,
    HostnameInvalid,
    NetworkAddressInvalid,
    Acl,
  };
  Kind kind = Kind::TomlError;
  ReadError toml;       // for TomlError
  std::string text;     // the address, key, host name, network or engine text
  std::string network;  // for IpNotInNetwork
  // The display texts, e.g. "IP address {} is not in network {}"; a TomlError shows the
  // reader's message with its position.
  std::string to_string() const;
  // The bare message without position (the reader's message for TomlError).
  std::string message() const;
};

// From a TOML text (fetched or last-known): errors carry the text and, for reading errors, the
// position and key path.
std::expected<NetworkConfig, NetworkConfigError> network_config_from_toml(std::string_view text);
// From one table of an enclosing document (a pushed configuration's element).
std::expected<NetworkConfig, NetworkConfigError> network_config_from_toml_value(
    const toml::node& value);
// The fetched form; the same checks as the others.
std::expected<NetworkConfig, NetworkConfigError> network_config_from_fetched_toml(
    std::string_view text);
// A pushed `MultiNetworkConfig` document: every element of its `network` array in order; the first
// failing element fails the whole document.
std::expected<std::vector<NetworkConfig>, NetworkConfigError> multi_network_config_from_toml(
    std::string_view text);

// Trimmed, parsed, first occurrence of each URL kept; the built-in list when `texts` is empty.
// Errors: "invalid super peer url '{}': {}", "invalid built-in super peer url '{}': {}".
std::expected<std::vector<SuperPeerUrl>, std::string> collect_super_peer_urls(
    const std::vector<std::string>& texts);

// A stable multi-line text of every field, for logs and tests.
std::string describe_network_config(const NetworkConfig& config);

}  // namespace tavrine_agent::network
