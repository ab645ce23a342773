#include "tavrine-agent/agent/router/desktop.hpp"

#include <fmt/format.h>

#include <unordered_map>

#include "base/log/log.hpp"
#include "tavrine-agent/agent/firewall/effective.hpp"
#include "tavrine-agent/agent/router/blackhole.hpp"
#include "tavrine-agent/network/credentials.hpp"

namespace tavrine_agent::agent::router {
namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::router::desktop";

using firewall::debug_route_list;
using firewall::fmt_applied_status;

std::string dest_text(const network::Ipv4Net& n) {
  return fmt::format("{}/{}", network::Ipv4Addr::from_u32(n.network()).to_string(), n.prefix);
}

std::string route_text(const EffectiveRoute& r) {
  return firewall::debug_route(r);
}

// Which of a set of routes one system table reading lists, matched by destination, prefix and
// gateway. The table is walked once for all of them: a walk for each route made a reading's cost
// grow with the square of the routes (4.5 % of a core at rest for 10 000), and only the routes
// looked for are indexed, since a host may hold far more routes than the agent programs.
class ListedRoutes {
 public:
  ListedRoutes(const std::vector<SystemRoute>& table, const EffectiveRouteTable& wanted) {
    listed_.reserve(wanted.size());
    for (const auto& [dest, r] : wanted) listed_.emplace(key_of(r), false);
    if (listed_.empty()) return;
    for (const auto& s : table) {
      if (!s.destination.is_v4() || !s.gateway || !s.gateway->is_v4()) continue;
      auto it = listed_.find({s.destination.v4().to_u32(), s.gateway->v4().to_u32(), s.prefix_len});
      if (it != listed_.end()) it->second = true;
    }
  }
  bool contains(const EffectiveRoute& r) const {
    auto it = listed_.find(key_of(r));
    return it != listed_.end() && it->second;
  }

 private:
  struct Key {
    std::uint32_t dest, gw;
    std::uint8_t prefix;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<std::uint64_t>{}((std::uint64_t{k.dest} << 32 | k.gw) ^
                                        (std::uint64_t{k.prefix} << 56));
    }
  };
  static Key key_of(const EffectiveRoute& r) {
    return {r.dest.network(), r.gw.to_u32(), r.dest.prefix};
  }
  std::unordered_map<Key, bool, KeyHash> listed_;
};

bool applied_eq(const AppliedRoutes& a, const AppliedRoutes& b) {
  if (a.error != b.error || a.value.has_value() != b.value.has_value()) return false;
  return !a.value || firewall::route_set_eq(*a.value, *b.value);
}

}  // namespace

RouteIndex build_route_index(const components::ApplyPlan& plan) {
  RouteIndex index;
  for (const auto& [url, state] : plan.network_table) {
    const auto& applied = state.applied_state.routes.value;
    if (!applied) continue;
    std::string href(url.href());
    auto name = plan.network_names.find(href);
    std::string label = name != plan.network_names.end()
                            ? name->second
                            : network::credentials::redact_url_credentials(href);
    for (const auto& [dest, route] : *applied)
      index.insert_or_assign(dest, RouteIndexEntry{label, route.gw});
  }
  return index;
}

std::optional<EffectiveRouteTable> merge_route_lists(const std::optional<EffectiveRouteTable>& own,
                                                     const EffectiveRouteTable* extra) {
  if (!own) {
    if (!extra) return std::nullopt;
    return *extra;
  }
  EffectiveRouteTable out = *own;
  if (extra)
    for (const auto& [dest, route] : *extra) out.try_emplace(dest, route);
  return out;
}

SystemRoute system_route(const EffectiveRoute& route, std::optional<std::uint32_t> if_index) {
  SystemRoute s;
  s.destination = IpAddr{network::Ipv4Addr::from_u32(route.dest.network())};
  s.prefix_len = route.dest.prefix;
  s.gateway = IpAddr{route.gw};
  s.if_index = if_index;
  s.metric = kRouteMetric;
  return s;
}

std::string describe_add_failure(const EffectiveRoute& route, const RouteError& error,
                                 const RouteIndex& index) {
  if (error.kind == RouteError::Kind::AlreadyExists) {
    if (auto it = index.find(route.dest); it != index.end())
      return fmt::format(
          "Cannot add route {} via {}: destination is already routed by network {} via {}",
          dest_text(route.dest), route.gw.to_string(), it->second.network,
          it->second.gateway.to_string());
  }
  return fmt::format("Cannot add route {} via {}: {}", dest_text(route.dest), route.gw.to_string(),
                     error.text);
}

runtime::Task<std::optional<std::string>> verify_applied_routes(
    RouteHandle& handle, const EffectiveRouteTable& applied) {
  auto table = co_await handle.list_routes();
  if (!table) co_return std::nullopt;
  const ListedRoutes listed(*table, applied);
  for (const auto& [dest, route] : applied) {
    if (!listed.contains(route))
      co_return fmt::format("Route {} has been removed externally.", route_text(route));
  }
  co_return std::nullopt;
}

runtime::Task<UpdateResult> update_routes(RouteHandle& handle,
                                          const std::optional<EffectiveRouteTable>& current,
                                          const std::optional<EffectiveRouteTable>& desired,
                                          std::optional<std::uint32_t> if_index,
                                          bool address_applied, const RouteIndex& index) {
  UpdateResult out;
  std::optional<std::string> delete_error;
  BASE_LOG_TRACE(kLog, "Routes change: current={}; desired={}", debug_route_list(current),
                 debug_route_list(desired));
  BASE_LOG_TRACE(kLog, "Update routes through the system route table");
  if (current) {
    for (const auto& [dest, c] : *current) {
      if (desired && !desired->empty()) {
        auto d = desired->find(dest);
        if (d != desired->end() && d->second.dest == c.dest && d->second.gw == c.gw &&
            d->second.gw_pk == c.gw_pk) {
          out.routes.insert_or_assign(dest, d->second);
          continue;
        }
      }
      BASE_LOG_TRACE(kLog, "delete route: {}", route_text(c));
      auto deleted = co_await handle.delete_route(system_route(c, if_index));
      if (deleted) continue;
      if (deleted.error().kind == RouteError::Kind::NotFound) {
        BASE_LOG_DEBUG(kLog, "Route {} already absent; treating delete as done", route_text(c));
        continue;
      }
      BASE_LOG_WARN(kLog, "Failed to delete route {}: {}", route_text(c), deleted.error().text);
      // Still programmed: kept, so that the next apply deletes it again.
      out.routes.insert_or_assign(dest, c);
      if (!delete_error)
        delete_error =
            fmt::format("Failed to delete route {}: {}", route_text(c), deleted.error().text);
    }
  }
  if (desired) {
    if (!address_applied) {
      BASE_LOG_DEBUG(kLog, "Cannot add routes: IP is not available");
    } else if (auto table = co_await handle.list_routes(); !table) {
      BASE_LOG_WARN(kLog, "Failed to list existing routes");
    } else {
      const ListedRoutes listed(*table, *desired);
      for (const auto& [dest, d] : *desired) {
        if (listed.contains(d)) {
          BASE_LOG_TRACE(kLog, "route does already exist: {}", route_text(d));
          out.routes.insert_or_assign(dest, d);
          continue;
        }
        BASE_LOG_TRACE(kLog, "add route: {}", route_text(d));
        auto added = co_await handle.add_route(system_route(d, if_index));
        if (added) {
          out.routes.insert_or_assign(dest, d);
          continue;
        }
        BASE_LOG_WARN(kLog, "Failed to add route {}: {}", route_text(d), added.error().text);
        if (!out.error) out.error = describe_add_failure(d, added.error(), index);
      }
    }
  }
  if (!out.error) out.error = std::move(delete_error);
  co_return out;
}

runtime::Task<AppliedRoutes> apply_routes(const NetworkState& network,
                                          const EffectiveRouteTable* extra,
                                          std::optional<std::uint32_t> if_index,
                                          RouteHandle& handle, const RouteIndex& index) {
  auto desired = merge_route_lists(network.desired_state.routes.value, extra);
  AppliedRoutes expected{desired, std::nullopt};
  AppliedRoutes current = network.applied_state.routes;
  bool address_applied = network.applied_state.address.value.has_value();
  const AppliedRoutes no_device{std::nullopt, std::string("TUN device does not exist.")};

  if (current.value) {
    if (address_applied) {
      if (auto gone = co_await verify_applied_routes(handle, *current.value)) {
        BASE_LOG_WARN(kLog, "{}", *gone);
        current = AppliedRoutes{std::nullopt, std::move(*gone)};
      }
    } else if (desired) {
      co_return no_device;
    }
  }
  if (applied_eq(current, expected)) co_return current;
  BASE_LOG_TRACE(kLog, "Routes are not in desired state");
  BASE_LOG_TRACE(kLog, "Try to apply routes '{}'", fmt_applied_status(current));
  if (desired && !address_applied) co_return no_device;
  if (!desired && !current.value) co_return AppliedRoutes{};

  auto result =
      co_await update_routes(handle, current.value, desired, if_index, address_applied, index);
  BASE_LOG_TRACE(kLog, "Applied routes {}", fmt_applied_status(current));
  if (desired) co_return AppliedRoutes{std::move(result.routes), std::move(result.error)};
  // Nothing is wanted any more; only routes whose delete failed are left, with the failure.
  if (result.routes.empty()) co_return AppliedRoutes{};
  co_return AppliedRoutes{std::move(result.routes), std::move(result.error)};
}

runtime::Task<void> DesktopRouter::apply(components::ApplyPlan& plan) {
  RouteIndex index = build_route_index(plan);
  bool wanted = false;
  for (auto& [url, state] : plan.network_table) {
    auto extra = plan.extra_routes.find(std::string(url.href()));
    state.applied_state.routes =
        co_await apply_routes(state, extra == plan.extra_routes.end() ? nullptr : &extra->second,
                              plan.tun_if_index, *handle_, index);
    const auto& desired = state.desired_state.routes.value;
    if (desired && network::has_static_split_routes(*desired)) wanted = true;
  }
  auto error = co_await reconcile_ipv6_blackhole(*handle_, plan.tun_if_index, wanted);
  record_blackhole_status(plan.network_table, error);
}

}  // namespace tavrine_agent::agent::router
