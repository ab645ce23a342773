// The route table and domain resources of a network's runtime configuration, and the operations
// on the effective route table the agent programs (default-route split, text form). Pure.
#pragma once

#include <expected>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tavrine-controller-api/dns_name.hpp"
#include "tavrine-controller-api/ip.hpp"
#include "tavrine-p2p-proto/identity/identity.hpp"

namespace tavrine_agent::network {

using tavrine_controller_api::DomainPattern;
using tavrine_controller_api::ip::Ipv4Addr;
using tavrine_controller_api::ip::Ipv4Net;
using tavrine_p2p_proto::identity::PubKey;

// A route or resource entry after its keys were parsed: `gateways` is ordered, distinct and,
// when the entry came from a definition, never empty.
struct ConvertedRoute {
  std::string destination;  // as written
  std::vector<PubKey> gateways;
  std::set<std::string> groups;
};

struct RouteEntry {
  Ipv4Net destination;
  std::vector<PubKey> gateways;  // one or more
  std::set<std::string> groups;
};

struct DomainResource {
  DomainPattern pattern;
  PubKey gateway;
  std::set<std::string> groups;
};

// Keyed by destination; ordered by address, then prefix length.
using RouteTable = std::map<Ipv4Net, RouteEntry>;

struct RouteTables {
  RouteTable routes;
  std::vector<DomainResource> resources;
};

// Resources first (an IPv4 resource wins over a route with the same network), then routes.
// Errors: "invalid resource destination '{}': {}", "duplicate route destination: {}",
// "no gateway for resource destination {}". Every entry needs a gateway: an entry without one
// (which a definition cannot produce) is refused with the no-gateway text, so that no later
// step meets an empty pool.
std::expected<RouteTables, std::string> build_route_table(std::vector<ConvertedRoute> routes,
                                                          std::vector<ConvertedRoute> resources);

struct EffectiveRoute {
  std::vector<PubKey> pool;
  PubKey gw_pk;
  Ipv4Addr gw;
  Ipv4Net dest;
};

using EffectiveRouteTable = std::map<Ipv4Net, EffectiveRoute>;

// Replaces each /0 route by 0.0.0.0/1 and 128.0.0.0/1 (keeping halves already present).
void static_split_routes(EffectiveRouteTable& table);
bool has_static_split_routes(const EffectiveRouteTable& table);
// Header "Destination Gateway PubKey" and one line per route, columns padded to W, 15 and 64.
std::string fmt_route_table(const EffectiveRouteTable& table);

}  // namespace tavrine_agent::network
