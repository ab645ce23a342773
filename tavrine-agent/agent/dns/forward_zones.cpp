#include "tavrine-agent/agent/dns/forward_zones.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log/log.hpp"
#include "tavrine-agent/cli/predicates.hpp"

namespace tavrine_agent::agent::dns {

namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::dns::server";
using base::log::kv;
using tavrine_controller_api::acl::network::DnsServerProtocol;

bool same_server(const NetworkDnsServer& a, const NetworkDnsServer& b) {
  if (a.addrs != b.addrs || a.groups != b.groups || a.protocol != b.protocol) return false;
  if (a.domains.size() != b.domains.size()) return false;
  for (std::size_t i = 0; i < a.domains.size(); ++i)
    if (a.domains[i].name != b.domains[i].name ||
        a.domains[i].search_domain != b.domains[i].search_domain)
      return false;
  if (a.doh.has_value() != b.doh.has_value()) return false;
  return !a.doh || (a.doh->host == b.doh->host && a.doh->path == b.doh->path);
}

}  // namespace

bool forward_zones_equal(const std::vector<ForwardZoneSpec>& a,
                         const std::vector<ForwardZoneSpec>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].search_domain != b[i].search_domain || a[i].domain != b[i].domain ||
        a[i].servers.size() != b[i].servers.size())
      return false;
    for (std::size_t k = 0; k < a[i].servers.size(); ++k)
      if (!same_server(a[i].servers[k], b[i].servers[k])) return false;
  }
  return true;
}

void remove_self_addresses(NetworkDnsServer& server, const std::set<Ipv4Addr>& service) {
  std::erase_if(server.addrs, [&](const tavrine_controller_api::acl::network::DnsServerAddr& a) {
    return is_self_address(a.ip, service);
  });
}

std::vector<ForwardZoneSpec> filter_forward_zones(std::vector<ForwardZoneSpec> zones,
                                                  const std::vector<std::string>& local_zones,
                                                  const std::set<Ipv4Addr>& service) {
  std::vector<ForwardZoneSpec> out;
  for (auto& zone : zones) {
    if (zone.domain != "." && !local_zones.empty()) {
      const std::string* match = nullptr;
      for (const auto& local : local_zones) {
        if (zone.domain == local ||
            (zone.domain.size() > local.size() + 1 && zone.domain.ends_with(local) &&
             zone.domain[zone.domain.size() - local.size() - 1] == '.')) {
          match = &local;
          break;
        }
      }
      if (match) {
        BASE_LOG_WARN(kLog, "Ignoring DNS name server: zone {} answers this domain authoritatively",
                      *match, kv("domain", zone.domain));
        continue;
      }
    }
    for (auto& server : zone.servers) remove_self_addresses(server, service);
    std::erase_if(zone.servers, [](const NetworkDnsServer& s) { return s.addrs.empty(); });
    if (zone.servers.empty()) {
      BASE_LOG_WARN(kLog,
                    "Ignoring DNS name server: it would make the local resolver forward to itself",
                    kv("domain", zone.domain));
      continue;
    }
    out.push_back(std::move(zone));
  }
  return out;
}

std::vector<ForwardZoneSpec> collect_forward_zones(const PubKey& node, const Networks& networks) {
  std::vector<ForwardZoneSpec> result;
  std::set<std::string> taken;
  for (const auto& member : member_networks(node, networks)) {
    std::vector<ForwardZoneSpec> zones;
    for (const auto& server : member.definition->dns_servers) {
      if (!cli::dns_server_visible_to_node(*member.self, server)) continue;
      for (const auto& item : server.domains) {
        auto it = std::find_if(zones.begin(), zones.end(),
                               [&](const ForwardZoneSpec& z) { return z.domain == item.name; });
        if (it != zones.end()) {
          it->search_domain = it->search_domain || item.search_domain;
          it->servers.push_back(server);
        } else {
          zones.push_back(ForwardZoneSpec{item.name, {server}, item.search_domain});
        }
      }
    }
    for (auto& z : zones) {
      if (!taken.insert(z.domain).second) continue;
      result.push_back(std::move(z));
    }
  }
  std::vector<std::string> local;
  for (const auto& z : dns_zone_entries(node, networks)) local.push_back(z.name);
  return filter_forward_zones(std::move(result), local, dns_service_addresses(networks));
}

std::vector<NameServerConfig> name_server_configs(const std::vector<NetworkDnsServer>& servers) {
  std::vector<NameServerConfig> out;
  for (const auto& server : servers) {
    for (const auto& addr : server.addrs) {
      NameServerConfig config;
      config.ip = addr.ip;
      config.trust_negative = true;
      if (server.protocol == DnsServerProtocol::Https && server.doh && !server.doh->host.empty()) {
        config.connections.push_back({Protocol::Https, 443, server.doh->host, server.doh->path});
      } else {
        config.connections.push_back({Protocol::Udp, 53, std::nullopt, {}});
        config.connections.push_back({Protocol::Tcp, 53, std::nullopt, {}});
      }
      if (addr.port)
        for (auto& c : config.connections) c.port = *addr.port;
      out.push_back(std::move(config));
    }
  }
  return out;
}

void add_forward_zone(Catalog& catalog, const ForwardZoneSpec& zone,
                      std::shared_ptr<ResolverRuntime> runtime) {
  auto origin = zone.domain == "." ? std::expected<Name, std::string>(Name::root())
                                   : Name::parse(zone.domain + ".");
  if (!origin) {
    BASE_LOG_WARN(kLog, "Skipping invalid DNS forward zone: {}", origin.error(),
                  kv("domain", zone.domain));
    return;
  }
  auto handler = ForwardZoneHandler::create(*origin, name_server_configs(zone.servers),
                                            ResolverOptions{}, std::move(runtime));
  if (!handler) {
    BASE_LOG_WARN(kLog, "Skipping DNS forward zone: {}", handler.error(),
                  kv("domain", zone.domain));
    return;
  }
  catalog.upsert(*origin, {std::move(*handler)});
  BASE_LOG_TRACE(kLog, "Added ForwardZoneHandler for {} with {} name server(s)", zone.domain,
                 zone.servers.size());
}

}  // namespace tavrine_agent::agent::dns
