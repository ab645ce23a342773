// The catalog's own zones: one per node host-name domain with an A record for every node host
// name under it, and one per configured DNS zone; a configured zone named like a host-name domain
// joins that domain's zone.
#include <fmt/format.h>

#include <unordered_map>

#include "base/log/log.hpp"
#include "tavrine-agent/agent/dns/server.hpp"
#include "tavrine-agent/agent/network_state.hpp"

namespace tavrine_agent::agent::dns {

namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::dns::server";
using base::log::kv;
using tavrine_controller_api::acl::network::NetworkDnsRecord;

// One node's host name and address as collected from a network's table. It is a flat copy, so
// entries of several networks can lie side by side in one group.
struct NodeHostnameEntry {
  Ipv4Addr address;
  std::string hostname;
  PubKey key;
};

// The key under which a configured zone is matched to a host-name domain: surrounding blanks
// trimmed, every final dot dropped, ASCII letters lowered. " Tavrine.Internal. " gives
// "tavrine.internal".
std::string normalized_zone_name(std::string_view name) {
  std::string_view n = tavrine_controller_api::ip::trim(name);
  while (!n.empty() && n.back() == '.') n.remove_suffix(1);
  std::string out(n);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Folds ASCII letters alone; other bytes must match exactly, and names of different length differ
// at once.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string record_text(const NetworkDnsRecord& r) {
  return fmt::format("{} {} (ttl {})", r.name.empty() ? "@" : r.name, r.value.to_string(), r.ttl);
}

// One record of configured zone `zone` (its name as written).
void add_record(InMemoryZone& target, std::string_view zone, const NetworkDnsRecord& r) {
  // The final dot is added here, so a qualified name must come without one; a second dot would
  // make an empty label, which parse refuses.
  auto owner =
      Name::parse(tavrine_controller_api::acl::network::qualify_dns_name(r.name, zone) + ".");
  // Starts as an error because Record has no default constructor; each branch below overwrites it.
  std::expected<Record, std::string> record = std::unexpected(std::string());
  if (owner) {
    if (const auto* a = std::get_if<Ipv4Addr>(&r.value.value)) {
      record = Record::a(*owner, r.ttl, *a);
    } else {
      // A CNAME target is read as a full name, not relative to the zone: "db.lab.example" becomes
      // "db.lab.example.".
      auto target_name = Name::parse(std::get<std::string>(r.value.value) + ".");
      if (target_name)
        record = Record::cname(*owner, r.ttl, *target_name);
      else
        record = std::unexpected(target_name.error());
    }
  } else {
    record = std::unexpected(owner.error());
  }
  if (!record) {
    BASE_LOG_WARN(kLog, "Skipping DNS record that cannot be built: {}", record.error(),
                  kv("zone", zone), kv("record", record_text(r)));
    return;
  }
  BASE_LOG_TRACE(kLog, "Adding DNS record to zone {}: {} {} (ttl {})", zone, owner->text(),
                 r.value.to_string(), r.ttl);
  target.add(*record);
}

// Takes the origin as a copy before the zone is moved into its handler, since upsert needs both.
void insert_zone(Catalog& catalog, std::shared_ptr<InMemoryZone> zone) {
  Name origin = zone->origin();
  catalog.upsert(origin, {std::make_shared<LocalZoneHandler>(std::move(zone))});
}

}  // namespace

// Host-name domains go in first and the remaining configured zones after them. The returned map
// gives each network's URL its domain for networks that have a host-name table, even if the domain
// later fails to parse and gets no zone.
std::map<std::string, std::string> build_local_zones(Catalog& catalog, const Networks& networks,
                                                     const std::vector<NetworkDnsZone>& zones) {
  std::map<std::string, std::string> network_domains;
  std::map<std::string, std::vector<NodeHostnameEntry>> groups;
  for (const auto& [url, st] : networks) {
    const auto& table = st.desired_state.hostnames.value;
    // An absent table leaves the network out altogether, while an empty one still opens a group
    // below and so yields a zone without hosts.
    if (!table) continue;
    std::string domain = st.domain.value_or(std::string(network_state::kDefaultNodeDomain));
    network_domains[std::string(url.href())] = domain;
    auto& group = groups[domain];
    for (const auto& [address, entry] : *table)
      group.push_back(NodeHostnameEntry{address, entry.first, entry.second});
  }

  // A configured zone named like a host-name domain (normalised) joins that zone; the first wins.
  std::unordered_map<std::string, const NetworkDnsZone*> merged;
  // The map points into `zones`, which the caller keeps alive for the whole call.
  for (const auto& zone : zones) {
    std::string n = normalized_zone_name(zone.name);
    if (groups.contains(n) && !merged.contains(n)) merged.emplace(n, &zone);
  }

  for (const auto& [domain, entries] : groups) {
    auto origin = Name::parse(domain + ".");
    if (!origin) {
      BASE_LOG_WARN(kLog, "Skipping hostname zone with an invalid domain", kv("domain", domain),
                    kv("error", origin.error()));
      continue;
    }
    auto zone = std::make_shared<InMemoryZone>(*origin, ZoneType::External);
    if (auto it = merged.find(domain); it != merged.end()) {
      // Host names win: a configured record whose relative name equals a host's, letter case
      // aside, is left out without a log line. The others keep the zone name's spelling in their
      // owner.
      for (const auto& r : it->second->records) {
        bool host_name = std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
          return equal_ignoring_case(r.name, e.hostname);
        });
        if (!host_name) add_record(*zone, it->second->name, r);
      }
    }
    // Networks sharing a domain share this list, so one host name may add several addresses.
    for (const auto& e : entries) {
      auto owner = Name::parse(fmt::format("{}.{}.", e.hostname, domain));
      if (!owner) {
        BASE_LOG_WARN(kLog, "Skipping node hostname that cannot be built: {}", owner.error(),
                      kv("hostname", e.hostname), kv("domain", domain));
        continue;
      }
      BASE_LOG_TRACE(kLog, "Adding DNS A record: {}.{} -> {}", e.hostname, domain,
                     e.address.to_string());
      zone->add(Record::a(*owner, kNodeRecordTtl, e.address));
    }
    insert_zone(catalog, std::move(zone));
  }

  for (const auto& zone : zones) {
    // Skips the merged zone and also every later zone that normalises to the same name, whose
    // records are dropped.
    if (merged.contains(normalized_zone_name(zone.name))) continue;
    // The name is used as written here, so "broken.example." turns into "broken.example.." and is
    // refused.
    auto origin = Name::parse(zone.name + ".");
    if (!origin) {
      BASE_LOG_WARN(kLog, "Skipping invalid DNS zone: {}", origin.error(), kv("zone", zone.name));
      continue;
    }
    auto built = std::make_shared<InMemoryZone>(*origin, ZoneType::External);
    for (const auto& r : zone.records) add_record(*built, zone.name, r);
    insert_zone(catalog, std::move(built));
  }
  return network_domains;
}

}  // namespace tavrine_agent::agent::dns
