/*
 * Checks the DNS part of a network definition and turns it into normalized zones, records and
 * forwarding servers. validate_dns drives the work, handling zones first and then servers, and the
 * first error ends it. Zones go through validate_dns_zone, which normalizes the zone name before
 * validate_dns_record uses it to measure full names. Servers go through validate_dns_server, which
 * parses addresses, settles the protocol and hands the url and domains to their own checks.
 * Nothing is shared between calls; each function returns its result or an error text.
 */
#include "tavrine-controller-api/acl/network/dns.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "base/url.hpp"
#include "tavrine-controller-api/dns_name.hpp"

namespace tavrine_controller_api::acl::network {

namespace {

// Gives the apex record, whose stored name is empty, a visible "@" in error texts.
std::string shown(std::string_view record) {
  return record.empty() ? "@" : std::string(record);
}

}  // namespace

std::string DnsRecordValue::to_string() const {
  if (auto* a = std::get_if<ip::Ipv4Addr>(&value)) return "A " + a->to_string();
  return "CNAME " + std::get<std::string>(value);
}

std::string qualify_dns_name(std::string_view record, std::string_view zone) {
  if (record.empty()) return std::string(zone);
  return fmt::format("{}.{}", record, zone);
}

// The text may carry a port or be a bare IP address. Host names match neither form and are
// refused.
std::expected<DnsServerAddr, std::string> DnsServerAddr::parse(std::string_view text) {
  std::string_view t = ip::trim(text);
  // The error quotes the text as it was given, before trimming.
  auto bad = [&] { return std::unexpected(fmt::format("invalid DNS server address: {}", text)); };
  if (auto sa = ip::parse_socket_addr(t)) {
    // Returning here keeps port 0 a hard error instead of letting the text fall through to the
    // bare address parse.
    if (sa->port == 0) return bad();
    return DnsServerAddr{sa->ip, sa->port};
  }
  if (auto a = ip::parse_ip(t)) return DnsServerAddr{*a, std::nullopt};
  return bad();
}

// With no port the bare address is printed, so 2001:db8::1 stays unbracketed, while port 53 gives
// [2001:db8::1]:53.
std::string DnsServerAddr::to_string() const {
  if (!port) return ip.to_string();
  return ip::SocketAddr{ip, *port}.to_string();
}

std::expected<NetworkDnsRecord, std::string> validate_dns_record(NetworkDnsRecordToml r,
                                                                 std::string_view zone) {
  std::string_view trimmed = ip::trim(r.name);
  std::string name;
  // A blank name or "@" leaves name empty, meaning the zone itself. A lone "." enters the branch
  // instead and is refused, because it normalizes to an empty name.
  if (!trimmed.empty() && trimmed != "@") {
    name = normalize_dns_name(r.name);
    // The full name must fit a DNS name too, or the catalog could not answer it.
    if (!is_valid_dns_name(name) || qualify_dns_name(name, zone).size() > 253)
      return std::unexpected(fmt::format("invalid DNS record name in zone {}: {}", zone, name));
  }
  // Equal presence means both are set or neither is. An empty string counts as set, so a = ""
  // passes here and fails later as a bad address.
  if (r.a.has_value() == r.cname.has_value())
    return std::unexpected(fmt::format(
        "DNS record {} in zone {} must set exactly one of a or cname", shown(name), zone));
  // Only a missing ttl takes the default of 60; an explicit 0 is kept.
  NetworkDnsRecord out{name, {}, r.ttl.value_or(kDefaultRecordTtl)};
  if (r.a) {
    auto addr = ip::parse_ipv4(ip::trim(*r.a));
    if (!addr)
      return std::unexpected(
          fmt::format("invalid A record address for {} in zone {}: {}", shown(name), zone, *r.a));
    out.value.value = *addr;
  } else {
    std::string target = normalize_dns_name(*r.cname);
    if (!is_valid_dns_name(target))
      return std::unexpected(
          fmt::format("invalid CNAME target for {} in zone {}: {}", shown(name), zone, target));
    out.value.value = std::move(target);
  }
  return out;
}

std::expected<NetworkDnsZone, std::string> validate_dns_zone(NetworkDnsZoneToml zone) {
  std::string name = normalize_dns_name(zone.name);
  if (name.empty()) return std::unexpected(std::string("DNS zone name must not be empty"));
  if (!is_valid_dns_name(name))
    return std::unexpected(fmt::format("invalid DNS zone name: {}", zone.name));
  // The name is copied rather than moved because the record checks and error texts below still
  // need it.
  NetworkDnsZone out{name, std::move(zone.groups), {}, zone.search_domain};
  for (auto& r : zone.records) {
    auto rec = validate_dns_record(std::move(r), name);
    if (!rec) return std::unexpected(rec.error());
    out.records.push_back(std::move(*rec));
  }
  std::unordered_set<std::string> cnames;
  for (const auto& r : out.records) {
    if (!std::holds_alternative<std::string>(r.value.value)) continue;
    if (!cnames.insert(r.name).second)
      return std::unexpected(fmt::format("duplicate CNAME for {} in zone {}", shown(r.name), name));
  }
  for (const auto& r : out.records) {
    if (std::holds_alternative<ip::Ipv4Addr>(r.value.value) && cnames.contains(r.name))
      return std::unexpected(fmt::format(
          "DNS record {} in zone {} combines a CNAME with other records", shown(r.name), name));
  }
  return out;
}

std::expected<std::pair<DohEndpoint, std::optional<std::uint16_t>>, std::string> validate_doh_url(
    std::string_view url) {
  auto parsed = base::Url::parse(url);
  if (!parsed)
    return std::unexpected(
        fmt::format("invalid DoH url {}: {}", url, base::to_string(parsed.error())));
  if (parsed->scheme() != "https")
    return std::unexpected(fmt::format("DoH url {} must use https", url));
  std::string host = normalize_dns_name(parsed->hostname());
  if (!is_valid_dns_name(host))
    return std::unexpected(fmt::format("invalid host in DoH url: {}", url));
  // Only the path is taken from the URL, so a query string is dropped: /custom?q becomes /custom.
  std::string path(parsed->pathname());
  if (path.empty() || path == "/") path = "/dns-query";
  std::optional<std::uint16_t> port = parsed->port();
  // 443 is reported as no port, so addresses written without one stay that way. Only another port,
  // such as 8443, is passed on to them.
  if (port == 443) port.reset();
  return std::pair{DohEndpoint{std::move(host), std::move(path)}, port};
}

std::expected<std::vector<NetworkDnsServerDomain>, std::string> validate_dns_server_domains(
    std::string_view label, const std::vector<NetworkDnsServerDomainToml>& domains) {
  std::vector<NetworkDnsServerDomain> out;
  // A server with no domains gets the single entry ".", so the resulting list is never empty.
  if (domains.empty()) {
    out.push_back({".", false});
    return out;
  }
  std::unordered_set<std::string> seen;
  for (const auto& d : domains) {
    std::string name;
    // The root is matched before normalization, since "." would not survive as a valid name. Text
    // such as ".." goes to the other branch and fails.
    if (ip::trim(d.name) == ".") {
      if (d.search_domain)
        return std::unexpected(
            fmt::format("DNS server {} cannot use {} as a search domain", label, "."));
      name = ".";
    } else {
      name = normalize_server_domain(d.name);
      if (!is_valid_dns_name(name))
        return std::unexpected(fmt::format("invalid domain for DNS server {}: {}", label, name));
    }
    // Duplicates are found on the normalized name, so Corp.Example and corp.example. collide. The
    // set takes a copy, which leaves name free to be moved below.
    if (!seen.insert(name).second)
      return std::unexpected(fmt::format("duplicate domain for DNS server {}: {}", label, name));
    out.push_back({std::move(name), d.search_domain});
  }
  return out;
}

std::expected<std::variant<NetworkDnsServer, SkippedDnsServer>, std::string> validate_dns_server(
    NetworkDnsServerToml server) {
  NetworkDnsServer out;
  for (const auto& text : server.addrs) {
    auto addr = DnsServerAddr::parse(text);
    if (!addr) return std::unexpected(addr.error());
    for (const auto& earlier : out.addrs)
      if (earlier == *addr)
        return std::unexpected(
            fmt::format("duplicate address for DNS server: {}", addr->to_string()));
    out.addrs.push_back(*addr);
  }
  if (out.addrs.empty())
    return std::unexpected(std::string("DNS server must have at least one address"));
  // The first address names the server in errors and in the skipped list. It is taken before a
  // port from the url is filled in, so it reflects the address as configured.
  std::string label = out.addrs.front().to_string();
  std::string protocol(server.protocol ? ip::trim(*server.protocol) : std::string_view());
  // The match is case-sensitive after trimming, and a missing or blank protocol means udp.
  if (protocol.empty() || protocol == "udp") {
    out.protocol = DnsServerProtocol::Udp;
  } else if (protocol == "https") {
    out.protocol = DnsServerProtocol::Https;
  } else {
    // An unknown protocol is not an error. Returning before the url and domain checks means bad
    // values there don't fail the network either, though the addresses have already been checked.
    return SkippedDnsServer{std::move(label), std::move(protocol)};
  }
  // This is a view into server.url, so that string must stay untouched until the url checks are
  // done.
  std::string_view url = server.url ? ip::trim(*server.url) : std::string_view();
  std::optional<std::uint16_t> url_port;
  if (out.protocol == DnsServerProtocol::Https) {
    if (url.empty())
      return std::unexpected(
          fmt::format("DNS server {} uses protocol https and must set url", label));
    auto doh = validate_doh_url(url);
    if (!doh) return std::unexpected(doh.error());
    out.doh = std::move(doh->first);
    url_port = doh->second;
  } else if (!url.empty()) {
    return std::unexpected(
        fmt::format("DNS server {} sets url, which only applies to protocol https", label));
  }
  auto domains = validate_dns_server_domains(label, server.domains);
  if (!domains) return std::unexpected(domains.error());
  out.domains = std::move(*domains);
  if (url_port)
    for (auto& a : out.addrs)
      if (!a.port) a.port = url_port;
  out.groups = std::move(server.groups);
  return out;
}

std::expected<NetworkDns, std::string> validate_dns(NetworkDnsToml dns) {
  NetworkDns out;
  std::unordered_set<std::string> names;
  for (auto& z : dns.zone) {
    auto zone = validate_dns_zone(std::move(z));
    if (!zone) return std::unexpected(zone.error());
    // Zones are compared by normalized name, so Corp.Example. repeats corp.example.
    if (!names.insert(zone->name).second)
      return std::unexpected(fmt::format("duplicate DNS zone: {}", zone->name));
    out.zones.push_back(std::move(*zone));
  }
  for (auto& s : dns.server) {
    auto server = validate_dns_server(std::move(s));
    if (!server) return std::unexpected(server.error());
    // Skipped servers are kept in their own list so the caller can still see which ones were left
    // out.
    if (auto* ok = std::get_if<NetworkDnsServer>(&*server))
      out.servers.push_back(std::move(*ok));
    else
      out.skipped_servers.push_back(std::get<SkippedDnsServer>(std::move(*server)));
  }
  return out;
}

}  // namespace tavrine_controller_api::acl::network
