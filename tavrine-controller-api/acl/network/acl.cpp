#include "tavrine-controller-api/acl/network/acl.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tavrine_controller_api::acl::network {

namespace {

using policy::Initiator;
using policy::PolicyRuleSet;
using policy::SourceFacts;
using Kind = NetworkAclError::Kind;

constexpr std::string_view kNodePrefix = "node::";
constexpr std::string_view kResourcePrefix = "resource::";

NetworkAclError error(Kind kind, std::string text, std::string reason = {},
                      std::uint64_t index = 0) {
  return NetworkAclError{kind, std::move(text), std::move(reason), index};
}

struct Party {
  const TargetSet& targets;
  bool is_resource;
};

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The rules between `node` and `other`, looked at over every policy in order.
std::optional<PolicyRuleSet> policy_rules(const NetworkAcl& acl, const AclNode& node, Party other,
                                          const SourceFacts* facts, Initiator first,
                                          Initiator second) {
  std::optional<PolicyRuleSet> result;
  bool other_all = !other.is_resource;
  for (const auto& p : acl.policies) {
    bool forward = target_set_matches(p.source_groups, true, node.targets, true) &&
                   target_set_matches(p.destination_groups, false, other.targets, other_all);
    if (forward && facts) {
      forward = std::all_of(p.conditions.begin(), p.conditions.end(),
                            [&](const policy::PolicyCondition& c) { return c.matches(*facts); });
    }
    if (forward) {
      policy::merge(result, policy::select_initiating_rules(p.rules, first));
      continue;
    }
    if (target_set_matches(p.source_groups, true, other.targets, other_all) &&
        target_set_matches(p.destination_groups, false, node.targets, true)) {
      policy::merge(result, policy::select_initiating_rules(p.rules, second));
    }
  }
  return result;
}

bool pair_matches(const TargetSet& src, const TargetSet& dst, Party a, Party b) {
  return target_set_matches(src, true, a.targets, !a.is_resource) &&
         target_set_matches(dst, false, b.targets, !b.is_resource);
}

std::expected<std::string, NetworkAclError> local_key(std::string_view text) {
  auto key = normalize_public_key(text);
  if (!key) return std::unexpected(error(Kind::InvalidNodePublicKey, std::string(text)));
  return *key;
}

}  // namespace

std::string NetworkAclError::to_string() const {
  switch (kind) {
    case Kind::InvalidNodePublicKey:
      return fmt::format("invalid node public key '{}'", text);
    case Kind::InvalidNodeIp:
      return fmt::format("invalid node ip '{}': {}", text, reason);
    case Kind::DuplicateNode:
      return fmt::format("duplicate node '{}'", text);
    case Kind::InvalidResourceDestination:
      return fmt::format("invalid resource destination '{}': {}", text, reason);
    case Kind::InvalidGatewayPublicKey:
      return fmt::format("invalid gateway public key '{}'", text);
    case Kind::Policy:
      return fmt::format("policy {}: {}", index, reason);
    case Kind::UnknownNode:
      return fmt::format("unknown node '{}'", text);
  }
  return {};
}

std::optional<std::string> normalize_public_key(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F')
      c = static_cast<char>(c - 'A' + 'a');
    else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return std::nullopt;
  }
  return out;
}

bool target_set_matches(const TargetSet& groups, bool source_side, const TargetSet& targets,
                        bool all_may_match) {
  if (groups.empty()) return false;
  if (all_may_match && groups.contains("ALL")) return true;
  for (const auto& entry : groups) {
    std::string_view e = entry;
    bool resource_entry = e.starts_with(kResourcePrefix);
    std::optional<RouteDestination> dest;
    if (resource_entry) {
      auto d = parse_route_destination(e.substr(kResourcePrefix.size()));
      if (d) dest = std::move(*d);
    }
    if (source_side && dest) continue;
    if (targets.contains(entry)) return true;
    if (e.starts_with(kNodePrefix)) {
      if (auto key = normalize_public_key(e.substr(kNodePrefix.size())))
        if (targets.contains(std::string(kNodePrefix) + *key)) return true;
      continue;
    }
    if (dest && targets.contains(std::string(kResourcePrefix) + route_destination_text(*dest)))
      return true;
  }
  return false;
}

bool NetworkAcl::is_foreign_domain(const AclDomainResource& r) const {
  const std::string& n = r.pattern.name;
  if (n == domain) return false;
  return !(n.size() > domain.size() && n.ends_with(domain) &&
           n[n.size() - domain.size() - 1] == '.');
}

std::expected<NetworkAcl, NetworkAclError> compile_network_acl(const NetworkAclInput& input) {
  NetworkAcl acl;
  acl.nodes.reserve(input.nodes.size());
  for (const auto& n : input.nodes) {
    if (!n.active) continue;
    auto key = normalize_public_key(n.pk);
    if (!key) return std::unexpected(error(Kind::InvalidNodePublicKey, n.pk));
    if (acl.nodes.contains(*key)) return std::unexpected(error(Kind::DuplicateNode, *key));
    auto addr = ip::parse_ipv4(n.ip);
    if (!addr) return std::unexpected(error(Kind::InvalidNodeIp, n.ip, std::string(addr.error())));
    AclNode node{*key, n.hostname, TargetSet(n.groups.begin(), n.groups.end()), *addr};
    node.targets.insert(std::string(kNodePrefix) + *key);
    acl.nodes.emplace(*key, std::move(node));
  }
  for (const auto& r : input.resources) {
    if (!r.active) continue;
    std::vector<std::string> gateways;
    for (const auto& g : r.gateway) {
      auto key = normalize_public_key(g);
      if (!key) return std::unexpected(error(Kind::InvalidGatewayPublicKey, g));
      if (!contains(gateways, *key)) gateways.push_back(std::move(*key));
    }
    if (gateways.empty()) {
      auto key = normalize_public_key(r.gw);
      if (!key) return std::unexpected(error(Kind::InvalidGatewayPublicKey, r.gw));
      gateways.push_back(std::move(*key));
    }
    auto dest = parse_route_destination(r.dest);
    if (!dest)
      return std::unexpected(error(Kind::InvalidResourceDestination, r.dest, dest.error()));
    TargetSet targets(r.groups.begin(), r.groups.end());
    targets.insert(std::string(kResourcePrefix) + route_destination_text(*dest));
    if (auto* net = std::get_if<ip::Ipv4Net>(&*dest)) {
      acl.ip_resources.insert_or_assign(
          *net, AclIpResource{gateways.front(), gateways, std::move(targets)});
    } else {
      acl.domain_resources.push_back(AclDomainResource{
          std::get<DomainPattern>(*dest), gateways.front(), gateways, std::move(targets)});
    }
  }
  for (std::size_t i = 0; i < input.policies.size(); ++i) {
    const auto& p = input.policies[i];
    if (!p.active) continue;
    auto conditions = policy::compile_policy_conditions(p.condition);
    if (!conditions) return std::unexpected(error(Kind::Policy, {}, conditions.error(), i));
    auto rules = policy::compile_policy_rules(p.rule);
    if (!rules) return std::unexpected(error(Kind::Policy, {}, rules.error(), i));
    acl.policies.push_back(
        AclPolicy{std::move(*conditions), std::move(*rules),
                  TargetSet(p.source_groups.begin(), p.source_groups.end()),
                  TargetSet(p.destination_groups.begin(), p.destination_groups.end()), i});
  }
  std::string domain = input.domain ? normalize_dns_name(*input.domain) : std::string();
  acl.domain = domain.empty() ? std::string(kDefaultDomain) : std::move(domain);
  return acl;
}

std::expected<std::vector<AclAccessEntry>, NetworkAclError> NetworkAcl::access_entries(
    std::string_view text, const SourceFacts& facts) const {
  auto key = local_key(text);
  if (!key) return std::unexpected(key.error());
  auto it = nodes.find(*key);
  if (it == nodes.end()) return std::unexpected(error(Kind::UnknownNode, *key));
  const AclNode& local = it->second;
  ip::Ipv4Net local_net{local.ipv4, 32};
  std::vector<AclAccessEntry> out;
  auto host = [](const AclNode& n) { return ip::Ipv4Net{n.ipv4, 32}; };
  for (const auto& [k, n] : nodes) {
    if (k == *key) continue;
    out.push_back({k,
                   policy_rules(*this, local, {n.targets, false}, &facts, Initiator::Source,
                                Initiator::Destination),
                   AclDirection::Outbound, local_net, host(n)});
  }
  for (const auto& [net, r] : ip_resources) {
    Party res{r.targets, true};
    if (contains(r.gateways, *key)) {
      for (const auto& [k, n] : nodes) {
        if (k == *key) continue;
        out.push_back(
            {k, policy_rules(*this, n, res, nullptr, Initiator::Destination, Initiator::Source),
             AclDirection::Outbound, net, host(n)});
      }
    } else {
      auto rules =
          policy_rules(*this, local, res, &facts, Initiator::Source, Initiator::Destination);
      for (const auto& g : r.gateways)
        out.push_back({g, rules, AclDirection::Outbound, local_net, net});
    }
  }
  for (const auto& [k, n] : nodes) {
    if (k == *key) continue;
    out.push_back({k,
                   policy_rules(*this, n, {local.targets, false}, nullptr, Initiator::Source,
                                Initiator::Destination),
                   AclDirection::Inbound, host(n), local_net});
  }
  for (const auto& [net, r] : ip_resources) {
    Party res{r.targets, true};
    if (contains(r.gateways, *key)) {
      for (const auto& [k, n] : nodes) {
        if (k == *key) continue;
        out.push_back(
            {k, policy_rules(*this, n, res, nullptr, Initiator::Source, Initiator::Destination),
             AclDirection::Inbound, host(n), net});
      }
    } else {
      auto rules =
          policy_rules(*this, local, res, &facts, Initiator::Destination, Initiator::Source);
      for (const auto& g : r.gateways)
        out.push_back({g, rules, AclDirection::Inbound, net, local_net});
    }
  }
  return out;
}

std::expected<std::vector<AclDomainRoute>, NetworkAclError> NetworkAcl::domain_resource_routes(
    std::string_view text, const SourceFacts& facts) const {
  auto key = local_key(text);
  if (!key) return std::unexpected(key.error());
  std::vector<AclDomainRoute> out;
  auto it = nodes.find(*key);
  if (it == nodes.end()) return out;
  for (const auto& r : domain_resources) {
    if (contains(r.gateways, *key) || !is_foreign_domain(r)) continue;
    auto rules = policy_rules(*this, it->second, {r.targets, true}, &facts, Initiator::Destination,
                              Initiator::Source);
    if (!rules) continue;
    for (const auto& g : r.gateways) {
      auto gw = nodes.find(g);
      if (gw == nodes.end()) continue;
      out.push_back({r.pattern.name, r.pattern.wildcard, g, *rules, gw->second.ipv4});
    }
  }
  return out;
}

std::expected<std::vector<AclServedDomain>, NetworkAclError> NetworkAcl::served_domain_resources(
    std::string_view text) const {
  auto key = local_key(text);
  if (!key) return std::unexpected(key.error());
  std::vector<AclServedDomain> out;
  for (const auto& r : domain_resources) {
    if (!contains(r.gateways, *key) || !is_foreign_domain(r)) continue;
    AclServedDomain served{r.pattern.name, r.pattern.wildcard, {}};
    for (const auto& [k, n] : nodes) {
      if (k == *key) continue;
      auto rules = policy_rules(*this, n, {r.targets, true}, nullptr, Initiator::Source,
                                Initiator::Destination);
      if (rules) served.clients.push_back({k, std::move(*rules), n.ipv4});
    }
    std::stable_sort(served.clients.begin(), served.clients.end(),
                     [](const AclDomainClient& a, const AclDomainClient& b) {
                       return a.public_key < b.public_key;
                     });
    out.push_back(std::move(served));
  }
  return out;
}

std::expected<bool, NetworkAclError> NetworkAcl::policy_touches_node(std::string_view text,
                                                                     const TargetSet& src,
                                                                     const TargetSet& dst) const {
  auto key = local_key(text);
  if (!key) return std::unexpected(key.error());
  auto it = nodes.find(*key);
  if (it == nodes.end()) return false;
  Party local{it->second.targets, false};
  for (const auto& [k, n] : nodes) {
    if (k == *key) continue;
    Party other{n.targets, false};
    if (pair_matches(src, dst, local, other) || pair_matches(src, dst, other, local)) return true;
  }
  auto resource_touches = [&](const std::vector<std::string>& gateways, const TargetSet& targets) {
    Party res{targets, true};
    if (contains(gateways, *key)) {
      for (const auto& [k, n] : nodes) {
        if (k == *key) continue;
        Party other{n.targets, false};
        if (pair_matches(src, dst, other, res) || pair_matches(src, dst, res, other)) return true;
      }
      return false;
    }
    return pair_matches(src, dst, local, res) || pair_matches(src, dst, res, local);
  };
  for (const auto& [net, r] : ip_resources)
    if (resource_touches(r.gateways, r.targets)) return true;
  for (const auto& r : domain_resources)
    if (is_foreign_domain(r) && resource_touches(r.gateways, r.targets)) return true;
  return false;
}

}  // namespace tavrine_controller_api::acl::network
