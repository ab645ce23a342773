#include "tavrine-agent/agent/router/blackhole.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"

namespace tavrine_agent::agent::router {
namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::router::desktop";

using base::log::kv;
using tavrine_controller_api::ip::Ipv6Addr;

Ipv6Addr high_half() {
  Ipv6Addr a;
  a.octets[0] = 0x80;
  return a;
}

bool is_half(const IpAddr& a) {
  return !a.is_v4() && (a.v6() == Ipv6Addr{} || a.v6() == high_half());
}

bool same_blackhole(const SystemRoute& a, const SystemRoute& b) {
  return a.destination == b.destination && a.prefix_len == b.prefix_len && !a.gateway && !b.gateway;
}

}  // namespace

std::vector<SystemRoute> blackhole_routes(std::uint32_t if_index, bool wanted) {
  if (!wanted) return {};
  std::vector<SystemRoute> out;
  for (const Ipv6Addr& dest : {Ipv6Addr{}, high_half()})
    out.push_back(SystemRoute{IpAddr{dest}, 1, std::nullopt, if_index, std::nullopt, kRouteMetric});
  return out;
}

runtime::Task<std::optional<std::string>> reconcile_ipv6_blackhole(
    RouteHandle& handle, std::optional<std::uint32_t> if_index, bool wanted) {
  if (!if_index) {
    if (wanted) co_return std::string("the TUN interface index is unknown");
    co_return std::nullopt;
  }
  auto table = co_await handle.list_routes();
  if (!table) {
    BASE_LOG_WARN(kLog, "Failed to list routes for IPv6 blackhole reconcile",
                  kv("error", table.error().text));
    co_return fmt::format("failed to list routes: {}", table.error().text);
  }
  std::vector<std::string> errors;
  auto set = blackhole_routes(*if_index, wanted);
  for (const auto& route : set) {
    bool present = false;
    for (const auto& s : *table) present = present || same_blackhole(s, route);
    if (present) continue;
    if (auto added = co_await handle.add_route(route); !added) {
      BASE_LOG_WARN(kLog, "Failed to add IPv6 blackhole route (best-effort)",
                    kv("route", debug_route(route)), kv("error", added.error().text));
      errors.push_back(fmt::format("failed to add {}: {}", debug_route(route), added.error().text));
    }
  }
  for (const auto& s : *table) {
    bool candidate =
        !s.gateway && s.if_index == if_index && s.prefix_len == 1 && is_half(s.destination);
    if (!candidate) continue;
    bool in_set = false;
    for (const auto& route : set) in_set = in_set || same_blackhole(s, route);
    if (in_set) continue;
    if (auto deleted = co_await handle.delete_route(s); !deleted) {
      BASE_LOG_WARN(kLog, "Failed to delete IPv6 blackhole route", kv("route", debug_route(s)),
                    kv("error", deleted.error().text));
      errors.push_back(
          fmt::format("failed to delete {}: {}", debug_route(s), deleted.error().text));
    }
  }
  if (errors.empty()) co_return std::nullopt;
  co_return fmt::format("{}", fmt::join(errors, "; "));
}

void record_blackhole_status(NetworkStates& networks, const std::optional<std::string>& error) {
  for (auto& [url, state] : networks) {
    auto& status = state.applied_state.ipv6_blackhole;
    const auto& desired = state.desired_state.routes.value;
    bool full_tunnel = desired && network::has_static_split_routes(*desired);
    bool showed = (status.value && *status.value) || status.error;
    if (full_tunnel && !error) {
      status = {true, std::nullopt};
    } else if (error && (full_tunnel || showed)) {
      status = {std::nullopt, *error};
    } else {
      status = {};
    }
  }
}

}  // namespace tavrine_agent::agent::router
