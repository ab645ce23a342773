#include "tavrine-agent/network/routes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

namespace tavrine_agent::network {

namespace {

namespace api = tavrine_controller_api;

constexpr Ipv4Net kLowHalf{Ipv4Addr{}, 1};
constexpr Ipv4Net kHighHalf{Ipv4Addr::from_u32(0x80000000u), 1};

}  // namespace

std::expected<RouteTables, std::string> build_route_table(std::vector<ConvertedRoute> routes,
                                                          std::vector<ConvertedRoute> resources) {
  RouteTables out;
  std::set<Ipv4Net> resource_networks;
  auto take = [&](ConvertedRoute& e, bool is_resource) -> std::optional<std::string> {
    auto dest = api::parse_route_destination(e.destination);
    if (!dest)
      return fmt::format("invalid resource destination '{}': {}", e.destination, dest.error());
    if (e.gateways.empty())
      return fmt::format("no gateway for resource destination {}", e.destination);
    if (auto* net = std::get_if<Ipv4Net>(&*dest)) {
      if (is_resource) {
        if (!resource_networks.insert(*net).second)
          return fmt::format("duplicate route destination: {}", net->to_string());
      } else if (resource_networks.contains(*net)) {
        return std::nullopt;  // the resource wins
      } else if (out.routes.contains(*net)) {
        return fmt::format("duplicate route destination: {}", net->to_string());
      }
      out.routes.insert_or_assign(*net,
                                  RouteEntry{*net, std::move(e.gateways), std::move(e.groups)});
      return std::nullopt;
    }
    out.resources.push_back(DomainResource{std::get<DomainPattern>(std::move(*dest)),
                                           e.gateways.front(), std::move(e.groups)});
    return std::nullopt;
  };
  for (auto& r : resources)
    if (auto err = take(r, true)) return std::unexpected(std::move(*err));
  for (auto& r : routes)
    if (auto err = take(r, false)) return std::unexpected(std::move(*err));
  return out;
}

void static_split_routes(EffectiveRouteTable& table) {
  std::vector<Ipv4Net> defaults;
  for (const auto& [dest, _] : table)
    if (dest.prefix == 0) defaults.push_back(dest);
  for (const auto& d : defaults) {
    auto node = table.extract(d);
    if (node.empty()) continue;
    for (Ipv4Net half : {kLowHalf, kHighHalf}) {
      if (table.contains(half)) continue;
      EffectiveRoute copy = node.mapped();
      copy.dest = half;
      table.emplace(half, std::move(copy));
    }
  }
}

bool has_static_split_routes(const EffectiveRouteTable& table) {
  return table.contains(kLowHalf) && table.contains(kHighHalf);
}

std::string fmt_route_table(const EffectiveRouteTable& table) {
  std::size_t width = 11;
  for (const auto& [dest, _] : table) width = std::max(width, dest.to_string().size());
  std::string out =
      fmt::format("{:<{}} {:<15} {:<64}\n", "Destination", width, "Gateway", "PubKey");
  for (const auto& [dest, r] : table)
    out += fmt::format("{:<{}} {:<15} {:<64}\n", dest.to_string(), width, r.gw.to_string(),
                       r.gw_pk.to_string());
  return out;
}

}  // namespace tavrine_agent::network
