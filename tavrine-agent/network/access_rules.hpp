// The access rules that concern the local node in one network: the access policy compiled from
// the runtime configuration and evaluated for the local key, with the gateway pools of resources
// that several gateways serve. Pure; any task.
#pragma once

#include <array>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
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

// What the fetch cycle reads of a table each time, made at the first read: the peers it must
// reach and the rules by destination. Rules that deny are left out of each.
struct AccessRuleViews {
  using ByDest = std::unordered_map<Ipv4Net, std::vector<const EffectiveAccessRule*>,
                                    tavrine_controller_api::acl::network::Ipv4NetHash>;
  std::vector<PubKey> allowed_peers;  // a rule's gateway pool, else its key; ordered, unique
  ByDest inbound, outbound;           // in table order
};

// An access rule table shared, and never changed, by the evaluations, states and plans that hold
// it: a gateway's holds an entry each way for every node and subnet it serves, and an apply that
// copied and compared it whole at each step spent a tenth of a core at rest, and one that walked
// it at each step for the peers and routes it names still 4 %.
class SharedAccessRuleTable {
 public:
  SharedAccessRuleTable() : block_(std::make_shared<const Block>(AccessRuleTable{})) {}
  // Implicit both ways: a table stands for its shared form, and reads as one.
  SharedAccessRuleTable(AccessRuleTable table)
      : block_(std::make_shared<const Block>(std::move(table))) {}

  const AccessRuleTable& operator*() const { return block_->table; }
  const AccessRuleTable* operator->() const { return &block_->table; }
  operator const AccessRuleTable&() const { return block_->table; }
  AccessRuleTable::const_iterator begin() const { return block_->table.begin(); }
  AccessRuleTable::const_iterator end() const { return block_->table.end(); }
  std::size_t size() const { return block_->table.size(); }
  bool empty() const { return block_->table.empty(); }
  const EffectiveAccessRule& at(const AccessRuleKey& key) const { return block_->table.at(key); }
  // The very same table, which is then equal without a look.
  bool shares(const SharedAccessRuleTable& other) const { return block_ == other.block_; }
  // Any task may read them; they live as long as the table.
  const AccessRuleViews& views() const;

 private:
  struct Block {
    explicit Block(AccessRuleTable t) : table(std::move(t)) {}
    AccessRuleTable table;
    mutable std::once_flag made;
    mutable AccessRuleViews views;
  };
  std::shared_ptr<const Block> block_;
};

// The pool member currently selected per resource network.
using GatewaySelection = std::map<Ipv4Net, PubKey>;

// The access policy input of a network: nodes, policies, the route table's entries and then the
// domain resources, and the definition's own domain (so that resources under it are not foreign).
tavrine_controller_api::acl::network::NetworkAclInput build_acl_input(const NetworkConfig& config);

// The compiled policy, and the last evaluations made of it: every fetch cycle evaluates an
// unchanged definition for the same node and facts again, and reading the table then held lets
// the states that hold it compare equal at a glance. Two are kept, since a gateway of pooled
// routes evaluates for its chosen gateways and for its pools' choices in turn.
struct CompiledAcl {
  using Compiled = std::expected<tavrine_controller_api::acl::network::NetworkAcl,
                                 tavrine_controller_api::acl::network::NetworkAclError>;
  explicit CompiledAcl(Compiled compiled) : acl(std::move(compiled)) {}
  Compiled acl;

  struct Evaluation {
    PubKey local;
    std::optional<std::vector<tavrine_controller_api::ip::IpAddr>> addresses;
    GatewaySelection selection;
    std::string agent_version;
    SharedAccessRuleTable table;
  };
  mutable std::mutex mutex;
  mutable std::array<std::optional<Evaluation>, 2> recent;  // the latest used first
};

// The definition's access policy, compiled at the first call and shared by the later ones.
std::shared_ptr<const CompiledAcl> compiled_acl(const NetworkConfig& config);

// The local node's facts: its addresses, its agent version (absent when it does not parse) and
// the OS type of the platform this program is built for.
tavrine_controller_api::policy::SourceFacts build_acl_context(
    std::optional<std::vector<tavrine_controller_api::ip::IpAddr>> addresses,
    std::string_view agent_version);

// Errors are Acl: the engine's text or "acl returned invalid public key '{}'".
std::expected<SharedAccessRuleTable, NetworkConfigError> evaluate_network_acl(
    const NetworkConfig& config, const PubKey& local,
    std::optional<std::vector<tavrine_controller_api::ip::IpAddr>> addresses,
    const GatewaySelection& selection, std::string_view agent_version);

std::expected<SharedAccessRuleTable, NetworkConfigError> evaluate_network_acl_for_node(
    const NetworkConfig& config, const PubKey& local,
    std::optional<std::vector<tavrine_controller_api::ip::IpAddr>> addresses,
    std::string_view agent_version);

}  // namespace tavrine_agent::network
