// Text forms of a network's effective access rules and routes, as the agent logs them when the
// applied state changes, and of the applied-status values that carry them. Pure; any thread.
#pragma once

#include <optional>
#include <string>

#include "tavrine-agent/agent/network_runtime.hpp"
#include "tavrine-agent/network/access_rules.hpp"
#include "tavrine-agent/network/routes.hpp"

namespace tavrine_agent::agent::firewall {

// Header "Type Source Destination PubKey Action" and one line per rule, columns of widths 4,
// 18, 18, 64 and 6 separated by one blank, each line ending in a newline; OUT rules before IN,
// then by source and destination (address, then prefix length).
std::string fmt_firewall_rules(const network::AccessRuleTable& rules);

// "{value}", "{value} (Error: {error})", "None (Error: {error})" or "None".
std::string fmt_applied_status(const SettingsPart<OverlayAddress>& ip);
std::string fmt_applied_status(const SettingsPart<network::SharedAccessRuleTable>& rules);
std::string fmt_applied_status(const SettingsPart<network::EffectiveRouteTable>& routes);
// The IPv6 blackhole: its value shows as "blackholed into the TUN".
std::string fmt_applied_status(const SettingsPart<bool>& blackhole);

// "EffectiveRoute { dest: 10.0.0.0/8, gw: 100.64.0.2, gw_pk: <hex>, pool: [<hex>, ...] }".
std::string debug_route(const network::EffectiveRoute& route);
// "EffectiveRoutingList({10.0.0.0/8: EffectiveRoute { ... }, ...})".
std::string debug_route_list(const network::EffectiveRouteTable& routes);
// "None" or "Some(" + list + ")".
std::string debug_route_list(const std::optional<network::EffectiveRouteTable>& routes);

// Same destinations, each with equal dest, gw, gw_pk and pool.
bool route_set_eq(const network::EffectiveRouteTable& a, const network::EffectiveRouteTable& b);

}  // namespace tavrine_agent::agent::firewall
