// Text forms of routes, applied state and a few agent records, as users read them in the status
// text and in logs. Stateless; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrine-agent/network/routes.hpp"

namespace tavrine_agent::agent::display {

using network::EffectiveRoute;
using network::EffectiveRouteTable;
using network::Ipv4Net;
using network::PubKey;

// One row of a resource table: type "IP" or "Domain", destination and, for accessible
// resources, the gateway columns.
struct ResourceRow {
  std::string type;
  std::string destination;
  std::string gateway;
  std::string gateway_hostname;
  std::string gateway_pubkey;
  friend bool operator==(const ResourceRow&, const ResourceRow&) = default;
};

// One "IP" row per destination, in the order given.
std::vector<ResourceRow> served_resource_rows(const std::vector<Ipv4Net>& destinations);
// One "IP" row per route, in the order given; "-" for a gateway missing from `hostnames`.
std::vector<ResourceRow> accessible_resource_rows(const std::vector<EffectiveRoute>& routes,
                                                  const std::map<PubKey, std::string>& hostnames);

// "None", "None (Error: e)", the route table's text form, or "table (Error: e)".
std::string fmt_optional_value_with_error(const std::optional<EffectiveRouteTable>& table,
                                          const std::optional<std::string>& error);

inline constexpr std::string_view kIpv6BlackholeApplied = "blackholed into the TUN";
std::string_view fmt_ipv6_blackhole_applied();
// "None" or "blackholed into the TUN", then " (Error: e)" when an error is present.
std::string fmt_ipv6_blackhole_state(bool applied, const std::optional<std::string>& error);

// Debug forms of two records that appear in debug logs.
enum class Initiator : std::uint8_t { Source = 0, Destination = 1 };
enum class ClockSkewOperation : std::uint8_t { Pairing = 0, Delete = 1 };
std::string_view debug(Initiator v);
std::string_view debug(ClockSkewOperation v);

}  // namespace tavrine_agent::agent::display
