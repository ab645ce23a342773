/*
 * Carries out the three table operations by turning each SystemRoute into an IP Helper row and
 * back, and each failed call into a RouteError. The handle keeps no state of its own, so nothing
 * is cached between calls and each listing reads the table afresh. create_route_handle puts the
 * handle under a DesktopRouter, which is what the agent holds as its Router.
 */
#include "tavrine-agent/agent/router/route_backend.hpp"

#include <fmt/format.h>

#include "tavrine-agent/agent/router/desktop.hpp"

namespace tavrine_agent::agent::router {
namespace {

namespace ip_helper = platform::ip_helper;
namespace ip = tavrine_controller_api::ip;

}  // namespace

RouteError route_error(const platform::OsError& error, std::string_view operation) {
  using K = RouteError::Kind;
  K kind = K::Other;
  switch (error.code) {
    case platform::kErrorFileNotFound:
    case platform::kErrorNotFound:
      kind = K::NotFound;
      break;
    case platform::kErrorAccessDenied:
      kind = K::PermissionDenied;
      break;
    case platform::kErrorInvalidParameter:
      kind = K::InvalidInput;
      break;
    case platform::kErrorObjectAlreadyExists:
      kind = K::AlreadyExists;
      break;
    default:
      break;
  }
  return RouteError{kind, fmt::format("{}: {}", error.code, operation)};
}

ip_helper::IpForwardRow to_forward_row(const SystemRoute& route) {
  ip_helper::IpForwardRow row;
  row.if_index = route.if_index.value_or(0);
  row.luid = route.if_luid.value_or(0);
  row.destination = route.destination;
  row.prefix_length = route.prefix_len;
  if (route.gateway) row.next_hop = *route.gateway;
  row.metric = route.metric.value_or(0);
  row.protocol = kRouteProtocol;
  row.table = ip_helper::kRouteTableMain;
  row.onlink = route.gateway.has_value() && route.if_index.has_value();
  return row;
}

// Not an exact inverse of to_forward_row: index and metric come back set even when the row holds
// 0, while a luid of 0 comes back absent. Protocol and table are dropped, so a listed route does
// not tell who installed it.
SystemRoute from_forward_row(const ip_helper::IpForwardRow& row) {
  SystemRoute s;
  s.destination = row.destination;
  s.prefix_len = row.prefix_length;
  if (row.next_hop) s.gateway = *row.next_hop;
  s.if_index = row.if_index;
  if (row.luid != 0) s.if_luid = row.luid;
  s.metric = row.metric;
  return s;
}

runtime::Task<std::expected<void, RouteError>> SystemRouteHandle::add_route(SystemRoute route) {
  if (auto r = ip_helper::create_ip_forward_entry(to_forward_row(route)); !r)
    co_return std::unexpected(route_error(r.error(), "error creating entry"));
  co_return std::expected<void, RouteError>{};
}

runtime::Task<std::expected<std::vector<SystemRoute>, RouteError>>
SystemRouteHandle::list_routes() {
  auto rows = ip_helper::get_ip_forward_table(ip_helper::AddressFamily::Unspec);
  if (!rows) co_return std::unexpected(route_error(rows.error(), "Error getting table: {}"));
  std::vector<SystemRoute> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(from_forward_row(row));
  co_return out;
}

runtime::Task<std::expected<void, RouteError>> SystemRouteHandle::delete_route(SystemRoute route) {
  if (auto r = ip_helper::delete_ip_forward_entry(to_forward_row(route)); !r)
    co_return std::unexpected(route_error(r.error(), "error deleting entry"));
  co_return std::expected<void, RouteError>{};
}

std::expected<std::shared_ptr<components::Router>, std::string> create_route_handle() {
  // Nothing to open: each table operation opens its own netlink socket, in the namespace of the
  // calling thread.
  return std::make_shared<DesktopRouter>(std::make_shared<SystemRouteHandle>());
}

}  // namespace tavrine_agent::agent::router
