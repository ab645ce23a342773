/*
 * Turns the text of network definitions and status fields into typed addresses, networks and keys,
 * and decides whether a definition is consistent and which exclusions apply to a node. Parsing
 * stops at the first bad element and returns only a message, so callers never get a partly filled
 * list. Exclusions pass through validation first; the matching code then relies on the difference
 * between absent and present local networks that validation keeps. The functions hold no state
 * between calls.
 */
#include "tavrine-agent/network/validation.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tavrine-agent/network/network_config.hpp"

namespace tavrine_agent::network {

namespace {

namespace ip = tavrine_controller_api::ip;
using Kind = NetworkConfigError::Kind;

bool is_host_label(std::string_view name) {
  // The empty check must come first, since front() and back() need at least one character. 63 is
  // the DNS limit for one label.
  if (name.empty() || name.size() > 63 || name.front() == '-' || name.back() == '-') return false;
  for (char c : name) {
    // Folds only ASCII capitals, so the result does not depend on the locale. A dot is refused
    // below, which means "gw" passes and "gw.lab" does not.
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (!((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-')) return false;
  }
  return true;
}

// `network` stays empty unless the message needs the range too, as for an address outside it.
NetworkConfigError error(Kind kind, std::string text, std::string network = {}) {
  NetworkConfigError e;
  e.kind = kind;
  e.text = std::move(text);
  e.network = std::move(network);
  return e;
}

}  // namespace

std::expected<P2pExclusion, std::string> validate_p2p_exclusion(
    const tavrine_controller_api::NetworkP2pExclusionToml& entry) {
  P2pExclusion out;
  // Destinations are checked before local_ips, so an entry with faults in both reports the
  // destination.
  for (const auto& d : entry.destinations) {
    auto net = ip::parse_ip_net(d);
    if (!net)
      return std::unexpected(fmt::format("destination {} is not a valid IPv4/IPv6 CIDR", d));
    out.destinations.push_back(*net);
  }
  // An absent list means everywhere. An empty one would match no address at all in
  // p2p_exclusion_applies, hence the refusal rather than a silent reading as either.
  if (entry.local_ips) {
    if (entry.local_ips->empty())
      return std::unexpected(
          std::string("local_ips must not be empty; omit the key to apply the entry everywhere"));
    // Creates the vector inside the optional; the push_back calls below need it to exist.
    out.local_ips.emplace();
    for (const auto& l : *entry.local_ips) {
      auto net = ip::parse_ip_net(l);
      if (!net) return std::unexpected(fmt::format("local ip {} is not a valid IPv4/IPv6 CIDR", l));
      out.local_ips->push_back(*net);
    }
  }
  // Group names are taken as they are; an empty list means every group.
  out.groups = entry.groups;
  out.comment = entry.comment;
  return out;
}

std::expected<std::vector<P2pExclusion>, std::string> collect_p2p_exclusions(
    const std::vector<tavrine_controller_api::NetworkP2pExclusionToml>& entries) {
  std::vector<P2pExclusion> out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto e = validate_p2p_exclusion(entries[i]);
    // The index counts from 0, so a bad second entry is reported as "p2p exclusion 1".
    if (!e) return std::unexpected(fmt::format("p2p exclusion {}: {}", i, e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

bool p2p_exclusion_applies(
    const P2pExclusion& exclusion, const std::set<std::string>& node_groups,
    const std::optional<std::vector<tavrine_controller_api::ip::IpAddr>>& underlay) {
  // Groups and local networks must both match, but within each list one hit is enough: {"laptops",
  // "ops"} fits a node that is only in "ops".
  if (!exclusion.groups.empty() &&
      std::none_of(exclusion.groups.begin(), exclusion.groups.end(),
                   [&](const std::string& g) { return node_groups.contains(g); }))
    return false;
  if (!exclusion.local_ips) return true;
  // Unknown addresses cannot show that the node sits in a named network. This test must follow the
  // one above, because an entry without local networks applies even then.
  if (!underlay) return false;
  return std::any_of(exclusion.local_ips->begin(), exclusion.local_ips->end(),
                     [&](const auto& net) {
                       return std::any_of(underlay->begin(), underlay->end(),
                                          [&](const auto& a) { return net.contains(a); });
                     });
}

std::set<tavrine_controller_api::ip::IpNet> network_ignored_destinations(
    const NetworkConfig& config, const tavrine_p2p_proto::identity::PubKey& local,
    const std::optional<std::vector<tavrine_controller_api::ip::IpAddr>>& underlay) {
  // A set, so a destination named by several applicable exclusions appears once.
  std::set<tavrine_controller_api::ip::IpNet> out;
  auto node = config.nodes.find(local);
  // A node missing from the table gets nothing, not even from exclusions that name no group.
  if (node == config.nodes.end()) return out;
  for (const auto& e : config.p2p_exclusions)
    if (p2p_exclusion_applies(e, node->second.groups, underlay))
      out.insert(e.destinations.begin(), e.destinations.end());
  return out;
}

// Returns the first violation found, looking at nodes, then routes, then resources; nullopt means
// none was found.
std::optional<NetworkConfigError> check_network_consistency(const NetworkConfig& config) {
  const Ipv4Net& net = config.network;
  std::uint32_t first = net.network();
  std::uint32_t last = net.broadcast();
  // Without the zero case, the unsigned subtraction would wrap to 0xFFFFFFFF.
  std::uint32_t below_last = last == 0 ? 0 : last - 1;
  for (const auto& [key, node] : config.nodes) {
    std::uint32_t a = node.ip.to_u32();
    if (a < first || a > last)
      return error(Kind::IpNotInNetwork, node.ip.to_string(), net.to_string());
    if (a == first || a == last || a == below_last)
      return error(Kind::IpReserved, node.ip.to_string());
    if (!is_host_label(node.hostname)) return error(Kind::HostnameInvalid, node.hostname);
  }
  for (const auto& [dest, route] : config.routes) {
    if (dest.has_host_bits()) return error(Kind::NetworkAddressInvalid, dest.to_string());
    for (const auto& g : route.gateways)
      if (!config.nodes.contains(g)) return error(Kind::GatewayNotFound, g.to_string());
  }
  for (const auto& r : config.resources)
    if (!config.nodes.contains(r.gateway))
      return error(Kind::GatewayNotFound, r.gateway.to_string());
  return std::nullopt;
}

std::expected<std::vector<ip::IpAddr>, std::string_view> split_ip_address_list(
    std::string_view text) {
  std::vector<ip::IpAddr> out;
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find_first_of(kBlanks, i);
    // The last piece has no blank after it and runs to the end of the text.
    if (j == std::string_view::npos) j = text.size();
    std::string_view piece = ip::trim(text.substr(i, j - i));
    // Two blanks in a row make find_first_of return i itself, which gives an empty piece; skipping
    // it makes a run of blanks act as one separator.
    if (!piece.empty()) {
      auto a = ip::parse_ip(piece);
      if (!a) return std::unexpected(a.error());
      out.push_back(*a);
    }
    // Steps over the blank. After the last piece i is size + 1, which ends the loop.
    i = j + 1;
  }
  return out;
}

std::expected<std::vector<ip::IpAddr>, std::string> parse_ip_address_field(
    std::string_view path, const std::vector<std::string>& values) {
  std::vector<ip::IpAddr> out;
  for (const auto& v : values) {
    auto a = ip::parse_ip(v);
    if (!a) return std::unexpected(fmt::format("invalid {}: {}", path, a.error()));
    out.push_back(*a);
  }
  return out;
}

std::expected<std::vector<tavrine_p2p_proto::identity::PubKey>, std::string> parse_public_key_field(
    std::string_view path, const std::vector<std::string>& values) {
  std::vector<tavrine_p2p_proto::identity::PubKey> out;
  for (const auto& v : values) {
    auto k = tavrine_p2p_proto::identity::PubKey::from_str(v);
    // The key parser's error is an object, so its text comes from message(), unlike the address
    // parsers' errors.
    if (!k) return std::unexpected(fmt::format("invalid {}: {}", path, k.error().message()));
    out.push_back(*k);
  }
  return out;
}

std::expected<std::vector<ip::SocketAddr>, std::string> parse_socket_address_field(
    std::string_view path, const std::vector<std::string>& values) {
  std::vector<ip::SocketAddr> out;
  for (const auto& v : values) {
    auto a = ip::parse_socket_addr(v);
    if (!a) return std::unexpected(fmt::format("invalid {}: {}", path, a.error()));
    out.push_back(*a);
  }
  return out;
}

std::expected<std::vector<agent::config::PortmappingProtocol>, std::string> parse_portmapping_field(
    std::string_view path, const std::vector<std::int32_t>& values) {
  using P = agent::config::PortmappingProtocol;
  std::vector<P> out;
  for (auto v : values) {
    // Order and repeats are kept. Zero falls to the default case and fails the whole field.
    switch (v) {
      case 1:
        out.push_back(P::Upnp);
        break;
      case 2:
        out.push_back(P::Pcp);
        break;
      case 3:
        out.push_back(P::NatPmp);
        break;
      default:
        return std::unexpected(fmt::format("invalid {}", path));
    }
  }
  return out;
}

std::expected<std::vector<ip::IpNet>, std::string> parse_ignored_destinations(
    const std::vector<std::string>& values) {
  std::vector<ip::IpNet> out;
  for (const auto& v : values) {
    auto n = ip::parse_ip_net(v);
    // Quotes the refused text itself instead of the parser's reason.
    if (!n) return std::unexpected(fmt::format("invalid ignored_destination {}", v));
    out.push_back(*n);
  }
  return out;
}

}  // namespace tavrine_agent::network
