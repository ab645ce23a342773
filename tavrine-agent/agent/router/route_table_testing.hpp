// Test helper: an in-memory system route table behind `RouteHandle`, with the kernel's notion of
// identity (destination, prefix length and metric for an add; a delete must match every field it
// names), a journal of calls and injectable failures.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tavrine-agent/agent/router/route_handle.hpp"

namespace tavrine_agent::agent::router::testing {

class MemoryRouteTable : public RouteHandle {
 public:
  std::vector<SystemRoute> routes;
  std::vector<std::string> calls;  // "list", "add <route>", "delete <route>"
  // Set to fail the next matching operations.
  std::function<std::optional<RouteError>(const SystemRoute&)> fail_add, fail_delete;
  std::optional<RouteError> fail_list;

  runtime::Task<std::expected<void, RouteError>> add_route(SystemRoute route) override {
    calls.push_back("add " + debug_route(route));
    if (fail_add)
      if (auto e = fail_add(route)) co_return std::unexpected(*e);
    for (const auto& r : routes)
      if (r.destination == route.destination && r.prefix_len == route.prefix_len &&
          r.metric == route.metric)
        co_return std::unexpected(
            RouteError{RouteError::Kind::AlreadyExists, "17: error creating entry"});
    route.if_luid.reset();
    routes.push_back(route);
    co_return std::expected<void, RouteError>{};
  }
  runtime::Task<std::expected<std::vector<SystemRoute>, RouteError>> list_routes() override {
    calls.push_back("list");
    if (fail_list) co_return std::unexpected(*fail_list);
    co_return routes;
  }
  runtime::Task<std::expected<void, RouteError>> delete_route(SystemRoute route) override {
    calls.push_back("delete " + debug_route(route));
    if (fail_delete)
      if (auto e = fail_delete(route)) co_return std::unexpected(*e);
    for (auto it = routes.begin(); it != routes.end(); ++it) {
      if (it->destination != route.destination || it->prefix_len != route.prefix_len) continue;
      if (route.gateway != it->gateway) continue;
      if (route.if_index && route.if_index != it->if_index) continue;
      if (route.metric && route.metric != it->metric) continue;
      routes.erase(it);
      co_return std::expected<void, RouteError>{};
    }
    co_return std::unexpected(RouteError{RouteError::Kind::NotFound, "3: error deleting entry"});
  }

  std::size_t count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& c : calls) n += c.starts_with(prefix);
    return n;
  }
};

}  // namespace tavrine_agent::agent::router::testing
