#include "tavrine-agent/agent/network_runtime.hpp"

namespace tavrine_agent::agent {

bool access_rules_eq(const SettingsPart<network::SharedAccessRuleTable>& a,
                     const SettingsPart<network::SharedAccessRuleTable>& b) {
  if (a.error != b.error || a.value.has_value() != b.value.has_value()) return false;
  if (!a.value || a.value->shares(*b.value)) return true;
  if (a.value->size() != b.value->size()) return false;
  // Both are ordered by the same key: side by side, where a lookup of each key cost a gateway's
  // hundreds of thousands of rules a search each at every apply.
  for (auto i = a.value->begin(), j = b.value->begin(); i != a.value->end(); ++i, ++j) {
    if (i->first != j->first) return false;
    const auto& rule = i->second;
    const auto& o = j->second;
    if (rule.direction != o.direction || rule.source != o.source || rule.dest != o.dest ||
        rule.public_key != o.public_key || !(rule.action == o.action) ||
        rule.gateway_pool != o.gateway_pool)
      return false;
  }
  return true;
}

namespace {

bool routes_eq(const SettingsPart<network::EffectiveRouteTable>& a,
               const SettingsPart<network::EffectiveRouteTable>& b) {
  if (a.error != b.error || a.value.has_value() != b.value.has_value()) return false;
  if (!a.value) return true;
  if (a.value->size() != b.value->size()) return false;
  for (auto i = a.value->begin(), j = b.value->begin(); i != a.value->end(); ++i, ++j) {
    if (i->first != j->first || i->second.pool != j->second.pool ||
        i->second.gw_pk != j->second.gw_pk || i->second.gw != j->second.gw ||
        i->second.dest != j->second.dest)
      return false;
  }
  return true;
}

}  // namespace

bool network_settings_eq(const NetworkSettings& applied, const NetworkSettings& expected) {
  return applied.address == expected.address &&
         access_rules_eq(applied.access_rules, expected.access_rules) &&
         routes_eq(applied.routes, expected.routes) &&
         applied.forwardings == expected.forwardings && applied.hostnames == expected.hostnames &&
         applied.ipv6_blackhole == expected.ipv6_blackhole;
}

}  // namespace tavrine_agent::agent
