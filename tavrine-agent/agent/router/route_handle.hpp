// The seam between the agent's route logic and the system route table: the `SystemRoute` record
// and the three table operations. The operations complete when first polled; callers await one
// at a time. Any task may call them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/task.hpp"
#include "tavrine-controller-api/ip.hpp"

namespace tavrine_agent::agent::router {

using tavrine_controller_api::ip::IpAddr;

// Routes the agent builds carry metric 4900 and, when known, the TUN interface index; routes
// listed from the table carry interface index and metric always. A route added without gateway
// is listed without gateway.
struct SystemRoute {
  IpAddr destination;
  std::uint8_t prefix_len = 0;
  std::optional<IpAddr> gateway;
  std::optional<std::uint32_t> if_index;
  std::optional<std::uint64_t> if_luid;
  std::optional<std::uint32_t> metric;
  friend bool operator==(const SystemRoute&, const SystemRoute&) = default;
};

inline constexpr std::uint32_t kRouteMetric = 4900;

// "SystemRoute { destination: 10.0.0.0, prefix_len: 8, gateway: Some(100.64.0.2), if_index:
// Some(7), if_luid: None, metric: Some(4900) }".
std::string debug_route(const SystemRoute& route);

struct RouteError {
  enum class Kind : std::uint8_t { NotFound, AlreadyExists, PermissionDenied, InvalidInput, Other };
  Kind kind = Kind::Other;
  std::string text;  // "{os error number}: {what the operation was doing}"
};

class RouteHandle {
 public:
  virtual ~RouteHandle() = default;
  // AlreadyExists when the table holds the route.
  virtual runtime::Task<std::expected<void, RouteError>> add_route(SystemRoute route) = 0;
  // The whole table, IPv4 and IPv6, in the system's order; never a partial table.
  virtual runtime::Task<std::expected<std::vector<SystemRoute>, RouteError>> list_routes() = 0;
  // NotFound when the table does not hold the route.
  virtual runtime::Task<std::expected<void, RouteError>> delete_route(SystemRoute route) = 0;
};

}  // namespace tavrine_agent::agent::router
