// Route programming: one system route per effective route of every network (to the gateway
// peer's overlay address, on the TUN interface, metric 4900), reconciled against what each
// network's record says is applied, verified against the system table on every apply so that a
// route removed by someone else is put back, and the IPv6 blackhole routes kept in step.
//
// Runs on the apply task, which owns the plan for the whole run; one route-table operation at a
// time, no lock. Failures never stop the apply: they are logged at WARN and kept as error texts
// in the networks' records, and the next apply retries.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tavrine-agent/agent/components/components.hpp"
#include "tavrine-agent/agent/network_runtime.hpp"
#include "tavrine-agent/agent/router/route_handle.hpp"

namespace tavrine_agent::agent::router {

using network::EffectiveRoute;
using network::EffectiveRouteTable;
using AppliedRoutes = SettingsPart<EffectiveRouteTable>;

// Destination -> (network label, gateway) of every route the plan's networks have applied; a
// later network (in URL order) replaces an earlier one. The label is the network's name, or its
// URL without user-info.
struct RouteIndexEntry {
  std::string network;
  network::Ipv4Addr gateway;
};
using RouteIndex = std::map<network::Ipv4Net, RouteIndexEntry>;

RouteIndex build_route_index(const components::ApplyPlan& plan);

// The network's own list plus every extra route for a destination it does not hold.
std::optional<EffectiveRouteTable> merge_route_lists(const std::optional<EffectiveRouteTable>& own,
                                                     const EffectiveRouteTable* extra);

// The system route for an effective route (masked destination, gateway, metric 4900).
SystemRoute system_route(const EffectiveRoute& route, std::optional<std::uint32_t> if_index);

std::string describe_add_failure(const EffectiveRoute& route, const RouteError& error,
                                 const RouteIndex& index);

// "Route {} has been removed externally." for the first applied route missing from the table;
// nothing when all are there or the table cannot be listed.
runtime::Task<std::optional<std::string>> verify_applied_routes(RouteHandle& handle,
                                                                const EffectiveRouteTable& applied);

struct UpdateResult {
  EffectiveRouteTable routes;  // what is programmed afterwards
  // The first add failure. Routes whose delete failed stay in `routes`, so they are retried
  // while still in the system table.
  std::optional<std::string> error;
};
runtime::Task<UpdateResult> update_routes(RouteHandle& handle,
                                          const std::optional<EffectiveRouteTable>& current,
                                          const std::optional<EffectiveRouteTable>& desired,
                                          std::optional<std::uint32_t> if_index,
                                          bool address_applied, const RouteIndex& index);

// The network's new applied-routes record.
runtime::Task<AppliedRoutes> apply_routes(const NetworkState& network,
                                          const EffectiveRouteTable* extra,
                                          std::optional<std::uint32_t> if_index,
                                          RouteHandle& handle, const RouteIndex& index);

class DesktopRouter : public components::Router {
 public:
  explicit DesktopRouter(std::shared_ptr<RouteHandle> handle) : handle_(std::move(handle)) {}
  // Every network in URL order, then the IPv6 blackhole routes.
  runtime::Task<void> apply(components::ApplyPlan& plan) override;

 private:
  std::shared_ptr<RouteHandle> handle_;
};

}  // namespace tavrine_agent::agent::router
