/*
 * Renders a SystemRoute as one line of text, which MemoryRouteTable also uses for its journal, so
 * a change of format shows up there.
 */
#include "tavrine-agent/agent/router/route_handle.hpp"

#include <fmt/format.h>

namespace tavrine_agent::agent::router {
namespace {

// Calls show only on a present value: 4900 gives Some(4900), an empty optional gives None.
template <typename T, typename Show>
std::string opt(const std::optional<T>& v, Show show) {
  return v ? fmt::format("Some({})", show(*v)) : "None";
}

}  // namespace

std::string debug_route(const SystemRoute& r) {
  auto ip = [](const IpAddr& a) { return a.to_string(); };
  auto num = [](auto n) { return fmt::format("{}", n); };
  return fmt::format(
      "SystemRoute {{ destination: {}, prefix_len: {}, gateway: {}, if_index: {}, if_luid: {}, "
      "metric: {} }}",
      r.destination.to_string(), r.prefix_len, opt(r.gateway, ip), opt(r.if_index, num),
      opt(r.if_luid, num), opt(r.metric, num));
}

}  // namespace tavrine_agent::agent::router
