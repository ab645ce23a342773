// The IPv6 blackhole: while any network routes all IPv4 traffic into the overlay (both split
// default halves 0.0.0.0/1 and 128.0.0.0/1), the routes ::/1 and 8000::/1 send all IPv6 traffic
// into the TUN device, which drops it. Best-effort: failures are logged and reported in each
// network's blackhole status; nothing else depends on them. The system table is the memory:
// every apply with a known interface index converges it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavrine-agent/agent/network_runtime.hpp"
#include "tavrine-agent/agent/router/route_handle.hpp"

namespace tavrine_agent::agent::router {

// The two routes (::/1, then 8000::/1) on the interface, without gateway, metric 4900; none
// when not wanted.
std::vector<SystemRoute> blackhole_routes(std::uint32_t if_index, bool wanted);

// Adds the missing wanted routes and deletes the agent's blackhole-shaped routes on the
// interface that are not wanted; the failures joined with "; ", or nothing.
runtime::Task<std::optional<std::string>> reconcile_ipv6_blackhole(
    RouteHandle& handle, std::optional<std::uint32_t> if_index, bool wanted);

// Writes every network's status: a full-tunnel network is applied without error or shows the
// error; any other network shows the error only when it showed applied or an error before.
void record_blackhole_status(NetworkStates& networks, const std::optional<std::string>& error);

}  // namespace tavrine_agent::agent::router
