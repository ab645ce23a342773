// The system route table behind `RouteHandle`, over the IP Helper layer: the main table, routes
// of the agent's own protocol, a gateway marked on-link (the peer's overlay address is reached
// through the TUN interface whatever covers it). Errors become route-table errors by their
// Windows number: 2 and 1168 NotFound, 5 PermissionDenied, 87 InvalidInput, 5010 AlreadyExists,
// anything else Other; the text is the number, ": " and what the operation was doing.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/ip_helper.hpp"
#include "tavrine-agent/agent/components/components.hpp"
#include "tavrine-agent/agent/router/route_handle.hpp"

namespace tavrine_agent::agent::router {

// The routing protocol number the agent's routes carry (`ip route show proto 116`).
inline constexpr std::uint8_t kRouteProtocol = 116;

RouteError route_error(const platform::OsError& error, std::string_view operation);

platform::ip_helper::IpForwardRow to_forward_row(const SystemRoute& route);
SystemRoute from_forward_row(const platform::ip_helper::IpForwardRow& row);

class SystemRouteHandle : public RouteHandle {
 public:
  runtime::Task<std::expected<void, RouteError>> add_route(SystemRoute route) override;
  runtime::Task<std::expected<std::vector<SystemRoute>, RouteError>> list_routes() override;
  runtime::Task<std::expected<void, RouteError>> delete_route(SystemRoute route) override;
};

// The agent's router over the system table. Errors: "Failed to create route handle: {}".
std::expected<std::shared_ptr<components::Router>, std::string> create_route_handle();

}  // namespace tavrine_agent::agent::router
