/*
 * Turns access rules, routes and applied-status values into log text, and compares two route
 * tables. The status overloads share one template that joins a value with an error, and supply
 * only the text of the value. The debug functions nest, from a route to a list of routes to an
 * optional list. Nothing here keeps state between calls.
 */
#include "tavrine-agent/agent/firewall/effective.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <vector>

namespace tavrine_agent::agent::firewall {
namespace {

// Value and error are independent, so all four combinations are handled. `show` is called only
// with a value present and needs no case for its absence.
template <typename T, typename Show>
std::string applied(const SettingsPart<T>& part, Show show) {
  if (part.value && part.error)
    return fmt::format("{} (Error: {})", show(*part.value), *part.error);
  if (part.value) return show(*part.value);
  if (part.error) return fmt::format("None (Error: {})", *part.error);
  return "None";
}

std::string net_text(const network::Ipv4Net& n) {
  return fmt::format("{}/{}", n.addr.to_string(), n.prefix);
}

}  // namespace

std::string fmt_firewall_rules(const network::AccessRuleTable& rules) {
  std::string out = fmt::format("{:<4} {:<18} {:<18} {:<64} {:<6}\n", "Type", "Source",
                                "Destination", "PubKey", "Action");
  // Pointers into `rules`, which outlives this vector, so sorting copies no rule and leaves the
  // table untouched.
  std::vector<const network::EffectiveAccessRule*> sorted;
  sorted.reserve(rules.size());
  for (const auto& [key, rule] : rules) sorted.push_back(&rule);
  auto order = [](const network::EffectiveAccessRule* r) {
    return std::tuple(r->direction == network::AccessDirection::Out ? 0 : 1,
                      r->source.addr.to_u32(), r->source.prefix, r->dest.addr.to_u32(),
                      r->dest.prefix);
  };
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](const auto* a, const auto* b) { return order(a) < order(b); });
  // Any kind other than Deny prints as ALLOW, so a rule limited to a list of flows looks the same
  // here as one that allows everything.
  for (const auto* r : sorted) {
    fmt::format_to(std::back_inserter(out), "{:<4} {:<18} {:<18} {:<64} {:<6}\n",
                   r->direction == network::AccessDirection::Out ? "OUT" : "IN",
                   net_text(r->source), net_text(r->dest), r->public_key.to_string(),
                   r->action.kind == network::AccessAction::Kind::Deny ? "DENY" : "ALLOW");
  }
  return out;
}

std::string fmt_applied_status(const SettingsPart<OverlayAddress>& ip) {
  return applied(ip, [](const OverlayAddress& a) {
    return fmt::format("{}/{}", a.ip.to_string(), a.prefix_len);
  });
}

std::string fmt_applied_status(const SettingsPart<network::SharedAccessRuleTable>& rules) {
  return applied(rules, [](const auto& r) { return fmt_firewall_rules(r); });
}

std::string fmt_applied_status(const SettingsPart<network::EffectiveRouteTable>& routes) {
  return applied(routes, [](const auto& r) { return network::fmt_route_table(r); });
}

// The text depends on the value being present, not on which bool it holds.
std::string fmt_applied_status(const SettingsPart<bool>& blackhole) {
  return applied(blackhole, [](bool) { return std::string("blackholed into the TUN"); });
}

std::string debug_route(const network::EffectiveRoute& route) {
  std::string pool;
  for (const auto& k : route.pool) {
    // Non-empty text stands for "not the first key", which holds because a key's text is never
    // empty.
    if (!pool.empty()) pool += ", ";
    pool += k.to_string();
  }
  return fmt::format("EffectiveRoute {{ dest: {}, gw: {}, gw_pk: {}, pool: [{}] }}",
                     net_text(route.dest), route.gw.to_string(), route.gw_pk.to_string(), pool);
}

std::string debug_route_list(const network::EffectiveRouteTable& routes) {
  std::string body;
  for (const auto& [dest, route] : routes) {
    if (!body.empty()) body += ", ";
    body += fmt::format("{}: {}", net_text(dest), debug_route(route));
  }
  // Doubled braces print one literal brace and the inner pair is the placeholder, so an empty
  // table gives "EffectiveRoutingList({})".
  return fmt::format("EffectiveRoutingList({{{}}})", body);
}

std::string debug_route_list(const std::optional<network::EffectiveRouteTable>& routes) {
  return routes ? fmt::format("Some({})", debug_route_list(*routes)) : "None";
}

// Keys are unique within a table, so equal sizes and finding each key of `a` in `b` prove the key
// sets equal without a second pass over `b`.
bool route_set_eq(const network::EffectiveRouteTable& a, const network::EffectiveRouteTable& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [dest, r] : a) {
    auto it = b.find(dest);
    if (it == b.end()) return false;
    const auto& o = it->second;
    if (r.dest != o.dest || r.gw != o.gw || r.gw_pk != o.gw_pk || r.pool != o.pool) return false;
  }
  return true;
}

}  // namespace tavrine_agent::agent::firewall
