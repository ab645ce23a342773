#include "tavrine-agent/network/access_rules.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tavrine_agent::network {

namespace {

namespace api = tavrine_controller_api;
namespace acl = tavrine_controller_api::acl::network;
using api::policy::PolicyRuleSet;

NetworkConfigError acl_error(std::string text) {
  NetworkConfigError e;
  e.kind = NetworkConfigError::Kind::Acl;
  e.text = std::move(text);
  return e;
}

AccessAction action_of(const std::optional<PolicyRuleSet>& rules) {
  if (!rules) return {AccessAction::Kind::Deny, {}};
  if (rules->all) return {AccessAction::Kind::AllowAll, {}};
  return {AccessAction::Kind::Allow, rules->rules};
}

}  // namespace

acl::NetworkAclInput build_acl_input(const NetworkConfig& config) {
  acl::NetworkAclInput in;
  in.nodes.reserve(config.nodes.size());
  for (const auto& [key, n] : config.nodes)
    in.nodes.push_back({key.to_string(), n.ip.to_string(), n.hostname,
                        std::vector<std::string>(n.groups.begin(), n.groups.end()), true});
  for (const auto& [i, p] : config.policies) {
    acl::AclInputPolicy ip;
    ip.source_groups.assign(p.source_groups.begin(), p.source_groups.end());
    ip.destination_groups.assign(p.destination_groups.begin(), p.destination_groups.end());
    ip.rule = p.rule_records;
    ip.condition = p.condition_records;
    // Positions count from 0 in the definition; the table is keyed by them.
    while (in.policies.size() < i) in.policies.push_back({{}, {}, {}, {}, false});
    in.policies.push_back(std::move(ip));
  }
  for (const auto& [dest, r] : config.routes) {
    acl::AclInputResource res;
    res.dest = dest.to_string();
    res.gw = r.gateways.empty() ? std::string() : r.gateways.front().to_string();
    for (const auto& g : r.gateways) res.gateway.push_back(g.to_string());
    res.groups.assign(r.groups.begin(), r.groups.end());
    in.resources.push_back(std::move(res));
  }
  for (const auto& r : config.resources) {
    acl::AclInputResource res;
    res.dest = r.pattern.to_string();
    res.gw = r.gateway.to_string();
    res.groups.assign(r.groups.begin(), r.groups.end());
    in.resources.push_back(std::move(res));
  }
  in.domain = config.domain;
  return in;
}

std::shared_ptr<const CompiledAcl> compiled_acl(const NetworkConfig& config) {
  return config.compiled_acl.get([&] {
    return std::make_shared<const CompiledAcl>(acl::compile_network_acl(build_acl_input(config)));
  });
}

api::policy::SourceFacts build_acl_context(std::optional<std::vector<api::ip::IpAddr>> addresses,
                                           std::string_view agent_version) {
  api::policy::SourceFacts facts;
  facts.addresses = std::move(addresses);
  if (auto v = api::policy::parse_source_version(agent_version)) facts.version = std::move(*v);
  facts.os_type = api::policy::local_condition_os_type();
  return facts;
}

namespace {

std::expected<AccessRuleTable, NetworkConfigError> evaluate_compiled(
    const NetworkConfig& config, const acl::NetworkAcl& compiled, const PubKey& local,
    std::optional<std::vector<api::ip::IpAddr>> addresses, const GatewaySelection& selection,
    std::string_view agent_version) {
  // A node outside the network has no rules there; that is no error.
  if (!config.nodes.contains(local)) return AccessRuleTable{};
  auto facts = build_acl_context(std::move(addresses), agent_version);
  auto entries = compiled.access_entries(local.to_string(), facts);
  if (!entries) return std::unexpected(acl_error(entries.error().to_string()));

  std::optional<Ipv4Net> own;
  if (auto it = config.nodes.find(local); it != config.nodes.end())
    own = Ipv4Net{it->second.ip, 32};

  struct Kept {
    EffectiveAccessRule rule;
    bool resource = false;
    Ipv4Net remote;
  };
  std::vector<Kept> kept;
  std::map<std::pair<AccessDirection, Ipv4Net>, std::vector<PubKey>> pools;
  for (const auto& e : *entries) {
    auto key = PubKey::from_str(e.public_key);
    if (!key)
      return std::unexpected(
          acl_error(fmt::format("acl returned invalid public key '{}'", e.public_key)));
    AccessDirection dir =
        e.direction == acl::AclDirection::Outbound ? AccessDirection::Out : AccessDirection::In;
    const Ipv4Net& local_side = dir == AccessDirection::Out ? e.source : e.destination;
    const Ipv4Net& remote = dir == AccessDirection::Out ? e.destination : e.source;
    bool resource = own && local_side == *own && config.routes.contains(remote);
    AccessAction action = action_of(e.rules);
    if (resource && action.kind != AccessAction::Kind::Deny) pools[{dir, remote}].push_back(*key);
    kept.push_back(
        {EffectiveAccessRule{dir, e.source, e.destination, *key, std::move(action), {*key}},
         resource, remote});
  }
  AccessRuleTable out;
  for (auto& k : kept) {
    if (k.resource) {
      if (auto p = pools.find({k.rule.direction, k.remote}); p != pools.end()) {
        k.rule.gateway_pool = p->second;
        auto sel = selection.find(k.remote);
        bool selected = sel != selection.end() && std::find(p->second.begin(), p->second.end(),
                                                            sel->second) != p->second.end();
        k.rule.public_key = selected ? sel->second : p->second.front();
      }
    }
    AccessRuleKey key{k.rule.direction, k.rule.source, k.rule.dest};
    out.insert_or_assign(key, std::move(k.rule));
  }
  return out;
}

}  // namespace

const AccessRuleViews& SharedAccessRuleTable::views() const {
  std::call_once(block_->made, [b = block_.get()] {
    auto& v = b->views;
    for (const auto& [key, rule] : b->table) {
      if (rule.action.kind == AccessAction::Kind::Deny) continue;
      if (rule.gateway_pool.empty())
        v.allowed_peers.push_back(rule.public_key);
      else
        v.allowed_peers.insert(v.allowed_peers.end(), rule.gateway_pool.begin(),
                               rule.gateway_pool.end());
      (rule.direction == AccessDirection::In ? v.inbound : v.outbound)[rule.dest].push_back(&rule);
    }
    std::sort(v.allowed_peers.begin(), v.allowed_peers.end());
    v.allowed_peers.erase(std::unique(v.allowed_peers.begin(), v.allowed_peers.end()),
                          v.allowed_peers.end());
  });
  return block_->views;
}

std::expected<SharedAccessRuleTable, NetworkConfigError> evaluate_network_acl(
    const NetworkConfig& config, const PubKey& local,
    std::optional<std::vector<api::ip::IpAddr>> addresses, const GatewaySelection& selection,
    std::string_view agent_version) {
  const auto held = compiled_acl(config);
  if (!held->acl) return std::unexpected(acl_error(held->acl.error().to_string()));
  auto same = [&](const CompiledAcl::Evaluation& e) {
    return e.local == local && e.addresses == addresses && e.selection == selection &&
           e.agent_version == agent_version;
  };
  auto& recent = held->recent;
  {
    std::lock_guard lock(held->mutex);
    for (auto& e : recent)
      if (e && same(*e)) {
        std::swap(e, recent.front());
        return recent.front()->table;
      }
  }
  auto table = evaluate_compiled(config, *held->acl, local, addresses, selection, agent_version);
  if (!table) return std::unexpected(std::move(table.error()));
  SharedAccessRuleTable shared(std::move(*table));
  std::lock_guard lock(held->mutex);
  std::shift_right(recent.begin(), recent.end(), 1);
  recent.front() = CompiledAcl::Evaluation{local, std::move(addresses), selection,
                                           std::string(agent_version), shared};
  return shared;
}

std::expected<SharedAccessRuleTable, NetworkConfigError> evaluate_network_acl_for_node(
    const NetworkConfig& config, const PubKey& local,
    std::optional<std::vector<api::ip::IpAddr>> addresses, std::string_view agent_version) {
  return evaluate_network_acl(config, local, std::move(addresses), {}, agent_version);
}

}  // namespace tavrine_agent::network
