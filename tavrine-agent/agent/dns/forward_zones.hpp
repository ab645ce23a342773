// Forward zones: the domains a network definition sends to DNS servers of its own. The server
// entries of the node's networks become one zone per domain; a zone a local zone already answers
// is dropped, as is every upstream address that would make the agent forward to itself; each
// remaining zone is installed in the catalog as a forwarding zone. Log target
// `tavrine_agent::agent::dns::server`. Pure apart from the log lines; any thread.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tavrine-agent/agent/dns/catalog.hpp"
#include "tavrine-agent/agent/dns/forwarder.hpp"
#include "tavrine-agent/agent/dns/networks.hpp"

namespace tavrine_agent::agent::dns {

struct ForwardZoneSpec {
  std::string domain;  // as the server entries name it; "." is the root
  std::vector<NetworkDnsServer> servers;
  bool search_domain = false;
};
bool forward_zones_equal(const std::vector<ForwardZoneSpec>& a,
                         const std::vector<ForwardZoneSpec>& b);

// Drops the addresses at 127.0.0.0/8, ::1 and the service addresses.
void remove_self_addresses(NetworkDnsServer& server, const std::set<Ipv4Addr>& service);
// Drops the zones a local zone answers (its name, or a name below it, by exact text) and those
// left with no address, each with its WARN line.
std::vector<ForwardZoneSpec> filter_forward_zones(std::vector<ForwardZoneSpec> zones,
                                                  const std::vector<std::string>& local_zones,
                                                  const std::set<Ipv4Addr>& service);
// The node's forward zones in install order, filtered.
std::vector<ForwardZoneSpec> collect_forward_zones(const PubKey& node, const Networks& networks);

// Per entry and address: HTTPS on port 443 for DNS over HTTPS with a server name, else UDP and
// TCP on port 53; an address's own port replaces those; negative answers trusted.
std::vector<NameServerConfig> name_server_configs(const std::vector<NetworkDnsServer>& servers);
// Installs the zone under its origin, or logs why not.
void add_forward_zone(Catalog& catalog, const ForwardZoneSpec& zone,
                      std::shared_ptr<ResolverRuntime> runtime);

}  // namespace tavrine_agent::agent::dns
