/*
 * Compiles a network's nodes, resources and policies into an ACL and answers from it which peers
 * may talk to each other and under which rules. compile_network_acl() normalizes the input, then
 * build_index() numbers the target strings and lists, per number, the policies that name it, so
 * queries compare sorted integers instead of strings. A query reduces a node or resource to its
 * policies with matches_of(), and policy_rules() intersects two such results and merges the rules
 * in policy order. The index describes the ACL as it was compiled, so a later change to nodes,
 * resources or policies needs a new index.
 */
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

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Both lists must be ascending. The smaller head advances, so {1,4} and {2,4} meet at 4 after two
// steps.
bool intersects(const TargetIds& a, const TargetIds& b) {
  for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end();) {
    if (*i == *j) return true;
    *i < *j ? ++i : ++j;
  }
  return false;
}

void sort_unique(std::vector<std::uint32_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// ALL matches every node but no resource.
bool side_matches(const AclSide& side, const TargetIds& ids, bool is_resource) {
  return (side.all && !is_resource) || intersects(side.ids, ids);
}

// Resolves a policy side's entries to ids. Node and resource entries are looked up as written and
// again in normalized form, because the compiler stores the normalized one: a node key written in
// upper case finds its lower-case target this way. An id found twice is collapsed by the sort at
// the end.
AclSide side_of(const AclIndex& index, const TargetSet& groups, bool source_side) {
  AclSide side;
  auto add = [&](const std::string& target) {
    // What no node or resource carries matches nothing.
    if (auto it = index.ids.find(target); it != index.ids.end()) side.ids.push_back(it->second);
  };
  for (const auto& entry : groups) {
    std::string_view e = entry;
    if (e == "ALL") side.all = true;
    if (e.starts_with(kResourcePrefix)) {
      if (auto d = parse_route_destination(e.substr(kResourcePrefix.size()))) {
        // A resource entry that parses counts only on the destination side. A group carried by
        // resources works on either side.
        if (source_side) continue;
        add(entry);
        add(std::string(kResourcePrefix) + route_destination_text(*d));
        continue;
      }
    }
    add(entry);
    if (e.starts_with(kNodePrefix))
      if (auto key = normalize_public_key(e.substr(kNodePrefix.size())))
        add(std::string(kNodePrefix) + *key);
  }
  sort_unique(side.ids);
  return side;
}

// The positions of the policies a node or resource matches on each side, ascending.
struct Matches {
  std::vector<std::uint32_t> source, destination;
};

Matches matches_of(const AclIndex& index, const TargetIds& ids, bool is_resource) {
  Matches m;
  if (!is_resource) {
    m.source = index.all_source;
    m.destination = index.all_destination;
  }
  // Ids index these arrays directly, so they must come from the same index. A policy reached
  // through two groups is appended twice; sort_unique() removes the repeat and gives the ascending
  // order that intersection() needs.
  for (auto id : ids) {
    m.source.insert(m.source.end(), index.source_policies[id].begin(),
                    index.source_policies[id].end());
    m.destination.insert(m.destination.end(), index.destination_policies[id].begin(),
                         index.destination_policies[id].end());
  }
  sort_unique(m.source);
  sort_unique(m.destination);
  return m;
}

Matches matches_of(const AclIndex& index, const AclNode& n) {
  return matches_of(index, n.target_ids, false);
}

// Both inputs must be sorted: {0,2,5} and {2,3,5} give {2,5}.
std::vector<std::uint32_t> intersection(const std::vector<std::uint32_t>& a,
                                        const std::vector<std::uint32_t>& b) {
  std::vector<std::uint32_t> out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// The rules between `node` and `other`, looked at over the policies that hold either way, in
// their order.
std::optional<PolicyRuleSet> policy_rules(const NetworkAcl& acl, const Matches& node,
                                          const Matches& other, const SourceFacts* facts,
                                          Initiator first, Initiator second) {
  // Stays nullopt when no policy joins the two, which callers use to tell that there is no access
  // at all.
  std::optional<PolicyRuleSet> result;
  // A policy is forward when `node` is on its source side and `other` on its destination side, and
  // backward when the roles are swapped.
  auto forward = intersection(node.source, other.destination);
  auto backward = intersection(other.source, node.destination);
  auto f = forward.begin(), b = backward.begin();
  // Once all traffic is allowed no later policy can narrow it.
  while ((f != forward.end() || b != backward.end()) && !(result && result->all)) {
    // Picks the lowest position not yet visited. Forward {1,4} and backward {1,3} are visited as
    // 1, 3, 4; at 1 both iterators advance, so the policy is looked at once. The loop condition
    // guarantees that one list still has an element when the other is at its end.
    std::uint32_t at = f == forward.end() ? *b : b == backward.end() ? *f : std::min(*f, *b);
    bool is_forward = f != forward.end() && *f == at;
    bool is_backward = b != backward.end() && *b == at;
    if (is_forward) ++f;
    if (is_backward) ++b;
    const auto& p = acl.policies[at];
    // Conditions are tested only for the forward direction, and not at all when `facts` is null. A
    // policy that fails them may still count backward if it holds that way too.
    if (is_forward && facts) {
      is_forward = std::all_of(p.conditions.begin(), p.conditions.end(),
                               [&](const policy::PolicyCondition& c) { return c.matches(*facts); });
    }
    // When a policy holds both ways, forward wins and `second` is not used for it.
    if (is_forward) {
      policy::merge(result, policy::select_initiating_rules(p.rules, first));
      continue;
    }
    if (is_backward) policy::merge(result, policy::select_initiating_rules(p.rules, second));
  }
  return result;
}

// The steps depend on each other: all targets must be numbered before the arrays are sized, and
// both must be done before the policies are resolved, because side_of() only looks targets up and
// drops those without an id.
void build_index(NetworkAcl& acl) {
  AclIndex& index = acl.index;
  // A new target gets the current map size as its number, so the numbers run 0, 1, 2 without gaps
  // and can index arrays. try_emplace leaves a known target's number alone.
  auto number = [&](const TargetSet& targets, TargetIds& ids) {
    for (const auto& t : targets)
      ids.push_back(
          index.ids.try_emplace(t, static_cast<std::uint32_t>(index.ids.size())).first->second);
    sort_unique(ids);
  };
  for (auto& [k, n] : acl.nodes) number(n.targets, n.target_ids);
  for (auto& [net, r] : acl.ip_resources) number(r.targets, r.target_ids);
  for (auto& r : acl.domain_resources) number(r.targets, r.target_ids);
  index.source_policies.resize(index.ids.size());
  index.destination_policies.resize(index.ids.size());
  index.nodes_with.resize(index.ids.size());
  // Each node's ids are unique, so it is counted once per target. policy_touches_node() relies on
  // these counts.
  for (const auto& [k, n] : acl.nodes)
    for (auto id : n.target_ids) ++index.nodes_with[id];
  // Positions refer to acl.policies, from which inactive input policies are absent, not to the
  // input list.
  for (std::uint32_t i = 0; i < acl.policies.size(); ++i) {
    auto& p = acl.policies[i];
    p.source = side_of(index, p.source_groups, true);
    p.destination = side_of(index, p.destination_groups, false);
    if (p.source.all) index.all_source.push_back(i);
    if (p.destination.all) index.all_destination.push_back(i);
    for (auto id : p.source.ids) index.source_policies[id].push_back(i);
    for (auto id : p.destination.ids) index.destination_policies[id].push_back(i);
  }
}

// The node map and the gateway lists hold normalized keys, so a caller's key has to pass through
// here before any lookup.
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
    // `index` is the position in the input's policy list, with inactive policies counted.
    case Kind::Policy:
      return fmt::format("policy {}: {}", index, reason);
    case Kind::UnknownNode:
      return fmt::format("unknown node '{}'", text);
  }
  return {};
}

// Accepts exactly 64 hex digits and lowers A to F, so that two spellings of one key compare equal.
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

// True for names outside the network's own domain. With the domain "corp.test", "db.corp.test" is
// inside because a dot precedes the suffix, while "mycorp.test" is foreign: the byte before its
// suffix is 'y'. The size comparison comes first so that the index cannot underflow.
bool NetworkAcl::is_foreign_domain(const AclDomainResource& r) const {
  const std::string& n = r.pattern.name;
  if (n == domain) return false;
  return !(n.size() > domain.size() && n.ends_with(domain) &&
           n[n.size() - domain.size() - 1] == '.');
}

// The first invalid active entry ends compilation with its error. Inactive entries are skipped
// before any check, so a malformed one among them is not reported.
std::expected<NetworkAcl, NetworkAclError> compile_network_acl(const NetworkAclInput& input) {
  NetworkAcl acl;
  acl.nodes.reserve(input.nodes.size());
  for (const auto& n : input.nodes) {
    if (!n.active) continue;
    auto key = normalize_public_key(n.pk);
    if (!key) return std::unexpected(error(Kind::InvalidNodePublicKey, n.pk));
    // Checked after normalization, so two keys that differ only in letter case are duplicates.
    if (acl.nodes.contains(*key)) return std::unexpected(error(Kind::DuplicateNode, *key));
    auto addr = ip::parse_ipv4(n.ip);
    if (!addr) return std::unexpected(error(Kind::InvalidNodeIp, n.ip, std::string(addr.error())));
    AclNode node{*key, n.hostname, TargetSet(n.groups.begin(), n.groups.end()), *addr};
    // Besides its groups a node carries a target of its own, which lets a policy name this single
    // node.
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
    // `gw` is read only when the gateway list is empty. After this block there is at least one
    // gateway, which the front() calls below need.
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
      // A later resource for the same network replaces the earlier one, gateways and groups
      // included. Domain resources are all kept.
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
  // An absent name and one that normalizes to nothing both end up as the default domain.
  std::string domain = input.domain ? normalize_dns_name(*input.domain) : std::string();
  acl.domain = domain.empty() ? std::string(kDefaultDomain) : std::move(domain);
  // Comes last because it numbers the targets of the nodes and resources gathered above and
  // resolves the policies against them.
  build_index(acl);
  return acl;
}

// Lists the local node's entries, outbound ones first, then inbound. An entry is added even when
// no policy joins the pair; its rules are then nullopt. An unknown node is an error here, unlike
// in the domain queries.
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
  const Matches mine = matches_of(index, local);
  // Computed once per node, since each resource this node serves goes through all the others
  // again.
  std::vector<Matches> theirs;
  theirs.reserve(nodes.size());
  for (const auto& [k, n] : nodes) theirs.push_back(matches_of(index, n));
  // `theirs` is matched by position, so the counter also advances for the local node before that
  // one is skipped. The map does not change in between, so both walks see the same order.
  auto each_other = [&](auto f) {
    std::size_t i = 0;
    for (const auto& [k, n] : nodes)
      if (const Matches& m = theirs[i++]; k != *key) f(k, n, m);
  };
  each_other([&](const std::string& k, const AclNode& n, const Matches& m) {
    out.push_back({k,
                   policy_rules(*this, mine, m, &facts, Initiator::Source, Initiator::Destination),
                   AclDirection::Outbound, local_net, host(n)});
  });
  for (const auto& [net, r] : ip_resources) {
    const Matches res = matches_of(index, r.target_ids, true);
    if (contains(r.gateways, *key)) {
      // This entry runs from the resource to the peer, while policy_rules() gets the peer as its
      // forward source; hence the swapped initiators.
      each_other([&](const std::string& k, const AclNode& n, const Matches& m) {
        out.push_back(
            {k, policy_rules(*this, m, res, nullptr, Initiator::Destination, Initiator::Source),
             AclDirection::Outbound, net, host(n)});
      });
    } else {
      // The rules depend on the resource and not on the gateway, so one result serves each of its
      // gateways.
      auto rules =
          policy_rules(*this, mine, res, &facts, Initiator::Source, Initiator::Destination);
      for (const auto& g : r.gateways)
        out.push_back({g, rules, AclDirection::Outbound, local_net, net});
    }
  }
  // The peer is the forward source here, and `facts` is passed only where the local node is, so
  // conditions go untested.
  each_other([&](const std::string& k, const AclNode& n, const Matches& m) {
    out.push_back({k,
                   policy_rules(*this, m, mine, nullptr, Initiator::Source, Initiator::Destination),
                   AclDirection::Inbound, host(n), local_net});
  });
  for (const auto& [net, r] : ip_resources) {
    const Matches res = matches_of(index, r.target_ids, true);
    if (contains(r.gateways, *key)) {
      each_other([&](const std::string& k, const AclNode& n, const Matches& m) {
        out.push_back(
            {k, policy_rules(*this, m, res, nullptr, Initiator::Source, Initiator::Destination),
             AclDirection::Inbound, host(n), net});
      });
    } else {
      // Same pair as in the outbound branch, with the initiators swapped because the entry runs
      // from the resource to the local node.
      auto rules =
          policy_rules(*this, mine, res, &facts, Initiator::Destination, Initiator::Source);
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
  // A node that is not in the network gets an empty list rather than an error.
  if (it == nodes.end()) return out;
  const Matches mine = matches_of(index, it->second);
  for (const auto& r : domain_resources) {
    // Resources this node serves itself are left to served_domain_resources(), and names under the
    // network's own domain get no route.
    if (contains(r.gateways, *key) || !is_foreign_domain(r)) continue;
    auto rules = policy_rules(*this, mine, matches_of(index, r.target_ids, true), &facts,
                              Initiator::Destination, Initiator::Source);
    if (!rules) continue;
    for (const auto& g : r.gateways) {
      // A gateway key is checked for its form only when compiled, so it may belong to no active
      // node. There is then no address to route through.
      auto gw = nodes.find(g);
      if (gw == nodes.end()) continue;
      out.push_back({r.pattern.name, r.pattern.wildcard, g, *rules, gw->second.ipv4});
    }
  }
  return out;
}

// The gateway's view of domain resources: for each one it serves, the other nodes that some policy
// joins to it. The key need not belong to a known node, and a domain without clients is still
// listed.
std::expected<std::vector<AclServedDomain>, NetworkAclError> NetworkAcl::served_domain_resources(
    std::string_view text) const {
  auto key = local_key(text);
  if (!key) return std::unexpected(key.error());
  std::vector<AclServedDomain> out;
  for (const auto& r : domain_resources) {
    if (!contains(r.gateways, *key) || !is_foreign_domain(r)) continue;
    AclServedDomain served{r.pattern.name, r.pattern.wildcard, {}};
    const Matches res = matches_of(index, r.target_ids, true);
    for (const auto& [k, n] : nodes) {
      if (k == *key) continue;
      auto rules = policy_rules(*this, matches_of(index, n), res, nullptr, Initiator::Source,
                                Initiator::Destination);
      if (rules) served.clients.push_back({k, std::move(*rules), n.ipv4});
    }
    // Orders clients by key, so the result does not depend on how the node map iterates.
    std::stable_sort(served.clients.begin(), served.clients.end(),
                     [](const AclDomainClient& a, const AclDomainClient& b) {
                       return a.public_key < b.public_key;
                     });
    out.push_back(std::move(served));
  }
  return out;
}

// Tells whether a policy with these two sides would concern the local node, either as an endpoint
// or as a gateway. The sides are resolved against the existing index, and conditions and rules
// play no part. A node that is not in the network is never touched.
std::expected<bool, NetworkAclError> NetworkAcl::policy_touches_node(std::string_view text,
                                                                     const TargetSet& src,
                                                                     const TargetSet& dst) const {
  auto key = local_key(text);
  if (!key) return std::unexpected(key.error());
  auto it = nodes.find(*key);
  if (it == nodes.end()) return false;
  const TargetIds& local = it->second.target_ids;
  const AclSide source = side_of(index, src, true), destination = side_of(index, dst, false);
  // Whether a node other than the local one is on the side.
  auto another = [&](const AclSide& side) {
    // ALL includes the local node, so it takes a second node for another one to be there.
    if (side.all && nodes.size() > 1) return true;
    return std::any_of(side.ids.begin(), side.ids.end(), [&](std::uint32_t id) {
      // The local node is taken out of the count. If only it carries the id, 1 > 1 is false; if
      // one other node carries it and the local one does not, 1 > 0 is true. An id carried by
      // resources alone has count 0 and never passes.
      return index.nodes_with[id] > (std::binary_search(local.begin(), local.end(), id) ? 1u : 0u);
    });
  };
  const bool local_source = side_matches(source, local, false);
  const bool local_destination = side_matches(destination, local, false);
  // A policy whose two sides hold nobody but the local node does not count.
  if ((local_source && another(destination)) || (local_destination && another(source))) return true;
  auto resource_touches = [&](const std::vector<std::string>& gateways, const TargetIds& ids) {
    bool res_source = side_matches(source, ids, true);
    bool res_destination = side_matches(destination, ids, true);
    // A gateway is concerned when the resource is on one side and some other node on the opposite
    // one. Any other node must itself stand opposite the resource.
    if (contains(gateways, *key))
      return (res_destination && another(source)) || (res_source && another(destination));
    return (local_source && res_destination) || (res_source && local_destination);
  };
  for (const auto& [net, r] : ip_resources)
    if (resource_touches(r.gateways, r.target_ids)) return true;
  // Names under the network's own domain are passed over, as they are in the two domain queries.
  for (const auto& r : domain_resources)
    if (is_foreign_domain(r) && resource_touches(r.gateways, r.target_ids)) return true;
  return false;
}

}  // namespace tavrine_controller_api::acl::network
