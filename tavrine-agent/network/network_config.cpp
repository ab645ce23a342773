#include "tavrine-agent/network/network_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "base/log/log.hpp"

namespace tavrine_agent::network {

namespace {

namespace api = tavrine_controller_api;
namespace ip = tavrine_controller_api::ip;
using Kind = NetworkConfigError::Kind;

constexpr std::string_view kLog = "tavrine_agent::network::config";

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// One route or resource entry: its gateway keys (pool, else `gw`), first occurrence kept.
std::expected<ConvertedRoute, std::string> convert_route(const api::NetworkRouteToml& r) {
  ConvertedRoute out;
  out.destination = r.dest;
  auto parse_key = [](const std::string& text) -> std::expected<PubKey, std::string> {
    auto key = PubKey::from_str(ip::trim(text));
    if (!key)
      return std::unexpected(fmt::format("invalid gateway '{}': {}", text, key.error().message()));
    return *key;
  };
  for (const auto& g : r.gateway) {
    auto key = parse_key(g.pk);
    if (!key) return std::unexpected(key.error());
    if (std::find(out.gateways.begin(), out.gateways.end(), *key) == out.gateways.end())
      out.gateways.push_back(*key);
  }
  if (out.gateways.empty()) {
    auto key = parse_key(r.gw);
    if (!key) return std::unexpected(key.error());
    out.gateways.push_back(*key);
  }
  if (out.gateways.size() >= 2) {
    auto dest = api::parse_route_destination(r.dest);
    if (dest && std::holds_alternative<api::DomainPattern>(*dest))
      return std::unexpected(
          fmt::format("domain resource destination {} must not name a gateway pool", r.dest));
  }
  out.groups = std::set<std::string>(r.groups.begin(), r.groups.end());
  return out;
}

std::expected<NetworkConfig, std::string> convert(const api::NetworkToml& def) {
  NetworkConfig c;
  // network
  auto net = ip::parse_ipv4_net(ip::trim(def.network));
  if (!net)
    return std::unexpected(fmt::format("invalid network '{}': {}", def.network, net.error()));
  c.network = *net;
  // nodes: keys, addresses and lower-cased host names must be unique
  std::unordered_set<std::uint32_t> addresses;
  std::unordered_set<std::string> hostnames;
  c.nodes.reserve(def.node.size());
  addresses.reserve(def.node.size());
  hostnames.reserve(def.node.size());
  for (const auto& n : def.node) {
    auto key = PubKey::from_str(ip::trim(n.pk));
    if (!key)
      return std::unexpected(
          fmt::format("invalid public key '{}': {}", n.pk, key.error().message()));
    auto addr = ip::parse_ipv4(ip::trim(n.ip));
    if (!addr)
      return std::unexpected(fmt::format("invalid IP address '{}': {}", n.ip, addr.error()));
    if (c.nodes.contains(*key))
      return std::unexpected(fmt::format("duplicate public key: {}", key->to_string()));
    if (!addresses.insert(addr->to_u32()).second)
      return std::unexpected(fmt::format("duplicate IP address: {}", addr->to_string()));
    if (!hostnames.insert(ascii_lower(n.hostname)).second)
      return std::unexpected(fmt::format("duplicate hostname: {}", n.hostname));
    c.nodes.emplace(*key, NetworkNode{*key, *addr, n.hostname,
                                      std::set<std::string>(n.groups.begin(), n.groups.end())});
  }
  // policies
  for (std::size_t i = 0; i < def.policy.size(); ++i) {
    const auto& p = def.policy[i];
    std::string where = p.comment ? fmt::format("policy {} (comment {})", i, *p.comment)
                                  : fmt::format("policy {}", i);
    NetworkPolicy out;
    out.comment = p.comment;
    for (std::size_t k = 0; k < p.condition.size(); ++k) {
      auto cond = api::policy::parse_policy_condition(p.condition[k]);
      if (!cond) return std::unexpected(fmt::format("{} condition {}: {}", where, k, cond.error()));
      out.conditions.push_back(std::move(*cond));
    }
    for (std::size_t k = 0; k < p.rule.size(); ++k) {
      auto rule = api::policy::validate_rule(p.rule[k]);
      if (!rule) return std::unexpected(fmt::format("{} rule {}: {}", where, k, rule.error()));
      out.rules.push_back(std::move(*rule));
    }
    out.source_groups = std::set<std::string>(p.source_groups.begin(), p.source_groups.end());
    out.destination_groups =
        std::set<std::string>(p.destination_groups.begin(), p.destination_groups.end());
    out.condition_records = p.condition;
    out.rule_records = p.rule;
    c.policies.emplace(i, std::move(out));
  }
  // underlay exclusions
  if (def.p2p) {
    auto exclusions = collect_p2p_exclusions(def.p2p->exclusion);
    if (!exclusions) return std::unexpected(exclusions.error());
    c.p2p_exclusions = std::move(*exclusions);
  }
  // routes and resources
  std::vector<ConvertedRoute> routes, resources;
  for (const auto& r : def.route) {
    auto e = convert_route(r);
    if (!e) return std::unexpected(e.error());
    routes.push_back(std::move(*e));
  }
  for (const auto& r : def.resource) {
    auto e = convert_route(r);
    if (!e) return std::unexpected(e.error());
    resources.push_back(std::move(*e));
  }
  api::NetworkDnsToml dns = def.dns.value_or(api::NetworkDnsToml{});
  c.dns_disabled_groups = dns.disabled_groups;
  c.dns_enabled = def.dns ? def.dns->enabled : std::nullopt;
  auto tables = build_route_table(std::move(routes), std::move(resources));
  if (!tables) return std::unexpected(tables.error());
  c.routes = std::move(tables->routes);
  c.resources = std::move(tables->resources);
  // DNS
  auto checked = api::acl::network::validate_dns(std::move(dns));
  if (!checked) return std::unexpected(checked.error());
  for (const auto& s : checked->skipped_servers)
    BASE_LOG_WARN(kLog, "Skipping DNS server with unsupported protocol: {}", s.protocol);
  c.dns_zones = std::move(checked->zones);
  c.dns_servers = std::move(checked->servers);
  // super peers
  auto peers = collect_super_peer_urls(def.super_peers);
  if (!peers) return std::unexpected(peers.error());
  c.super_peers = std::move(*peers);
  c.name = def.name;
  c.domain = def.domain;
  c.id = def.id;
  return c;
}

NetworkConfigError toml_error(ReadError e) {
  NetworkConfigError out;
  out.kind = Kind::TomlError;
  out.toml = std::move(e);
  return out;
}

std::expected<NetworkConfig, NetworkConfigError> finish(const api::NetworkToml& def,
                                                        std::optional<std::string_view> text) {
  auto config = convert(def);
  if (!config) {
    ReadError e;
    e.message = std::move(config.error());
    if (text) e.text = std::string(*text);
    return std::unexpected(toml_error(std::move(e)));
  }
  // Every definition the agent takes in gets the same checks, whichever way it came.
  if (auto err = check_network_consistency(*config)) return std::unexpected(std::move(*err));
  return std::move(*config);
}

}  // namespace

std::string NetworkConfigError::message() const {
  switch (kind) {
    case Kind::TomlError:
      return toml.message;
    case Kind::IpNotInNetwork:
      return fmt::format("IP address {} is not in network {}", text, network);
    case Kind::GatewayNotFound:
      return fmt::format("gateway {} not found in nodes", text);
    case Kind::RouteDuplicate:
      return "duplicate route";
    case Kind::IpReserved:
      return fmt::format("IP address {} is reserved", text);
    case Kind::HostnameInvalid:
      return fmt::format("invalid hostname: {}", text);
    case Kind::NetworkAddressInvalid:
      return fmt::format("invalid network address: {} is a host address", text);
    case Kind::Acl:
      return fmt::format("acl engine error: {}", text);
  }
  return {};
}

std::string NetworkConfigError::to_string() const {
  return kind == Kind::TomlError ? toml.to_string() : message();
}

std::expected<std::vector<SuperPeerUrl>, std::string> collect_super_peer_urls(
    const std::vector<std::string>& texts) {
  std::vector<SuperPeerUrl> out;
  if (texts.empty()) {
    for (std::string_view builtin : kBuiltInSuperPeers) {
      auto url = SuperPeerUrl::parse(builtin);
      if (!url)
        return std::unexpected(fmt::format("invalid built-in super peer url '{}': {}", builtin,
                                           tavrine_p2p_proto::node::to_string(url.error())));
      out.push_back(std::move(*url));
    }
    return out;
  }
  for (const auto& t : texts) {
    std::string_view trimmed = ip::trim(t);
    auto url = SuperPeerUrl::parse(trimmed);
    if (!url)
      return std::unexpected(fmt::format("invalid super peer url '{}': {}", trimmed,
                                         tavrine_p2p_proto::node::to_string(url.error())));
    if (std::find(out.begin(), out.end(), *url) == out.end()) out.push_back(std::move(*url));
  }
  return out;
}

std::expected<NetworkConfig, NetworkConfigError> network_config_from_toml(std::string_view text) {
  auto def = api::read_network_toml_document(text);
  if (!def) return std::unexpected(toml_error(std::move(def.error())));
  return finish(*def, text);
}

std::expected<NetworkConfig, NetworkConfigError> network_config_from_toml_value(
    const toml::node& value) {
  auto def = api::read_network_toml(value);
  if (!def) return std::unexpected(toml_error(std::move(def.error())));
  return finish(*def, std::nullopt);
}

std::expected<NetworkConfig, NetworkConfigError> network_config_from_fetched_toml(
    std::string_view text) {
  return network_config_from_toml(text);
}

std::expected<std::vector<NetworkConfig>, NetworkConfigError> multi_network_config_from_toml(
    std::string_view text) {
  auto doc = api::parse_toml_document(text);
  if (!doc) return std::unexpected(toml_error(std::move(doc.error())));
  auto elements = api::read_multi_network_config(*doc);
  if (!elements) {
    elements.error().text = std::string(text);
    return std::unexpected(toml_error(std::move(elements.error())));
  }
  std::vector<NetworkConfig> out;
  for (std::size_t i = 0; i < elements->size(); ++i) {
    const toml::node& e = *(*elements)[i];
    auto c = network_config_from_toml_value(e);
    if (!c) {
      if (c.error().kind == Kind::TomlError) {
        ReadError& r = c.error().toml;
        r.path.insert(r.path.begin(), {"network", fmt::format("[{}]", i)});
        if (r.line == 0) {
          r.line = e.source().begin.line;
          r.column = e.source().begin.column;
        }
        r.text = std::string(text);
      }
      return std::unexpected(std::move(c.error()));
    }
    out.push_back(std::move(*c));
  }
  return out;
}

std::string describe_network_config(const NetworkConfig& c) {
  std::string out;
  auto line = [&](std::string_view key, std::string_view value) {
    out += fmt::format("{}: {}\n", key, value);
  };
  auto opt = [](const std::optional<std::string>& s) {
    return s ? fmt::format("\"{}\"", *s) : std::string("-");
  };
  auto set_text = [](const std::set<std::string>& s) {
    return fmt::format("[{}]", fmt::join(s, ", "));
  };
  line("network", c.network.to_string());
  line("id", c.id ? c.id->to_string() : "-");
  line("name", opt(c.name));
  line("domain", opt(c.domain));
  std::vector<const NetworkNode*> nodes;
  for (const auto& [_, n] : c.nodes) nodes.push_back(&n);
  std::sort(nodes.begin(), nodes.end(),
            [](auto* a, auto* b) { return a->public_key < b->public_key; });
  for (const auto* n : nodes)
    line("node", fmt::format("{} {} \"{}\" {}", n->public_key.to_string(), n->ip.to_string(),
                             n->hostname, set_text(n->groups)));
  for (const auto& [i, p] : c.policies) {
    std::vector<std::string> rules, conds;
    for (const auto& r : p.rules) rules.push_back(r.to_string());
    for (const auto& r : p.condition_records) conds.push_back(r.to_string());
    line("policy", fmt::format("{} {} -> {} rules [{}] conditions [{}]", i,
                               set_text(p.source_groups), set_text(p.destination_groups),
                               fmt::join(rules, "; "), fmt::join(conds, "; ")));
  }
  for (const auto& e : c.p2p_exclusions) {
    std::vector<std::string> d, l;
    for (const auto& n : e.destinations) d.push_back(n.to_string());
    if (e.local_ips)
      for (const auto& n : *e.local_ips) l.push_back(n.to_string());
    line("p2p_exclusion",
         fmt::format("[{}] groups [{}] local_ips {} comment {}", fmt::join(d, ", "),
                     fmt::join(e.groups, ", "),
                     e.local_ips ? fmt::format("[{}]", fmt::join(l, ", ")) : "-", opt(e.comment)));
  }
  for (const auto& [dest, r] : c.routes) {
    std::vector<std::string> g;
    for (const auto& k : r.gateways) g.push_back(k.to_string());
    line("route", fmt::format("{} via [{}] groups {}", dest.to_string(), fmt::join(g, ", "),
                              set_text(r.groups)));
  }
  for (const auto& r : c.resources)
    line("resource", fmt::format("{} via {} groups {}", r.pattern.to_string(),
                                 r.gateway.to_string(), set_text(r.groups)));
  line("dns_enabled", c.dns_enabled ? (*c.dns_enabled ? "true" : "false") : "-");
  line("dns_disabled_groups", fmt::format("[{}]", fmt::join(c.dns_disabled_groups, ", ")));
  for (const auto& z : c.dns_zones) {
    line("dns_zone", fmt::format("{} groups [{}] search_domain {}", z.name,
                                 fmt::join(z.groups, ", "), z.search_domain));
    for (const auto& r : z.records)
      line("  record",
           fmt::format("{} {} ttl {}", api::acl::network::qualify_dns_name(r.name, z.name),
                       r.value.to_string(), r.ttl));
  }
  for (const auto& s : c.dns_servers) {
    std::vector<std::string> a, d;
    for (const auto& x : s.addrs) a.push_back(x.to_string());
    for (const auto& x : s.domains) d.push_back(x.search_domain ? x.name + " (search)" : x.name);
    std::string doh = s.doh ? fmt::format(" doh {}{}", s.doh->host, s.doh->path) : "";
    line("dns_server", fmt::format("[{}] domains [{}] groups [{}]{}", fmt::join(a, ", "),
                                   fmt::join(d, ", "), fmt::join(s.groups, ", "), doh));
  }
  for (const auto& p : c.super_peers) line("super_peer", p.redacted());
  return out;
}

}  // namespace tavrine_agent::network
