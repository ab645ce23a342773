#include "tavrine-agent/agent/display.hpp"

#include <fmt/format.h>

namespace tavrine_agent::agent::display {

std::vector<ResourceRow> served_resource_rows(const std::vector<Ipv4Net>& destinations) {
  std::vector<ResourceRow> rows;
  rows.reserve(destinations.size());
  for (const auto& d : destinations) rows.push_back({"IP", d.to_string(), {}, {}, {}});
  return rows;
}

std::vector<ResourceRow> accessible_resource_rows(const std::vector<EffectiveRoute>& routes,
                                                  const std::map<PubKey, std::string>& hostnames) {
  std::vector<ResourceRow> rows;
  rows.reserve(routes.size());
  for (const auto& r : routes) {
    auto it = hostnames.find(r.gw_pk);
    rows.push_back({"IP", r.dest.to_string(), r.gw.to_string(),
                    it == hostnames.end() ? std::string("-") : it->second, r.gw_pk.to_string()});
  }
  return rows;
}

std::string fmt_optional_value_with_error(const std::optional<EffectiveRouteTable>& table,
                                          const std::optional<std::string>& error) {
  std::string value = table ? network::fmt_route_table(*table) : std::string("None");
  if (error) return fmt::format("{} (Error: {})", value, *error);
  return value;
}

std::string_view fmt_ipv6_blackhole_applied() {
  return kIpv6BlackholeApplied;
}

std::string fmt_ipv6_blackhole_state(bool applied, const std::optional<std::string>& error) {
  std::string value = applied ? std::string(kIpv6BlackholeApplied) : std::string("None");
  if (error) return fmt::format("{} (Error: {})", value, *error);
  return value;
}

std::string_view debug(Initiator v) {
  return v == Initiator::Source ? "Source" : "Destination";
}

std::string_view debug(ClockSkewOperation v) {
  return v == ClockSkewOperation::Pairing ? "Pairing" : "Delete";
}

}  // namespace tavrine_agent::agent::display
