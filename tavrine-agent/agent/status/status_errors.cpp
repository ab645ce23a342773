#include "tavrine-agent/agent/status/status_errors.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tavrine-agent/network/credentials.hpp"
#include "tavrine-controller-api/network_toml.hpp"

namespace tavrine_agent::agent::status {
namespace {

using K = StatusErrorKind;

// An entry before sorting: rank 0 not a member, 1 retrieval or invalid definition, 2 overlap,
// 3 not applied.
struct Candidate {
  int rank = 0;
  std::string sort_text;
  StatusErrorEntry entry;
};

std::string key_of(std::initializer_list<std::string_view> parts) {
  std::string key;
  for (auto p : parts) {
    if (!key.empty()) key.push_back('\0');
    key.append(p);
  }
  return key;
}

bool overlaps(const Ipv4Net& a, const Ipv4Net& b) {
  return a.network() <= b.broadcast() && b.network() <= a.broadcast();
}

bool super_peer_reachable(const SuperPeerInfo& p) {
  return p.tunnel_connection || p.h3.quic_connection || p.active_masque_transport ||
         p.h2.transport.signal_stream_ready || p.h2.transport.masque_tunnel_ready ||
         p.h3.transport.signal_stream_ready || p.h3.transport.masque_tunnel_ready;
}

const std::string* first_detail(const StatusErrorEntry& e) {
  return e.details.empty() ? nullptr : &e.details.front();
}

}  // namespace

ApplyErrorTexts apply_error_texts(const NetworkAppliedState& s) {
  return {s.ip.error,          s.access_rules.error, s.routes.error,
          s.forwardings.error, s.hostnames.error,    s.ipv6_blackhole.error};
}

std::optional<std::pair<StatusErrorKind, std::string>> first_apply_error(
    const ApplyErrorTexts& errors) {
  static constexpr std::pair<StatusErrorKind, std::string_view> kParts[] = {
      {K::IpNotApplied, "IP: "},
      {K::AccessRulesNotApplied, "Access rules: "},
      {K::RoutesNotApplied, "Routes: "},
      {K::ForwardingsNotApplied, "Forwardings: "},
      {K::HostnamesNotApplied, "Hostnames: "},
      {K::RoutesNotApplied, "IPv6 blackhole: "},
  };
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (errors[i]) return std::pair{kParts[i].first, std::string(kParts[i].second) + *errors[i]};
  }
  return std::nullopt;
}

std::string network_display_name(const NetworkErrorSource& n) {
  return n.name ? *n.name : network::credentials::mask_url_credentials(n.url);
}

std::optional<std::string> network_id_text(const base::Url& url) {
  if (url.scheme() != "controller") return std::nullopt;
  auto id = tavrine_controller_api::Uuid::parse(url.hostname());
  if (!id) return std::nullopt;
  return id->to_string();
}

std::vector<StatusErrorEntry> network_error_entries(const std::vector<NetworkErrorSource>& nets) {
  std::vector<Candidate> out;
  struct Range {
    std::string name;
    std::string url;
    StatusErrorArgument subject;
    bool has_id = false;
    Ipv4Net net;
  };
  std::vector<Range> ranges;
  for (const auto& n : nets) {
    if (n.url.scheme() != "controller") continue;
    std::string name = network_display_name(n);
    std::string url(n.url.href());
    auto id = network_id_text(n.url);
    StatusErrorArgument subject = id ? StatusErrorArgument(NetworkArgument{*id})
                                     : StatusErrorArgument(LocallyManagedArgument{});
    auto add = [&](int rank, std::string_view what, K kind, std::vector<std::string> details) {
      Candidate c{
          rank,
          name,
          {key_of({"network", what, url}), {subject}, std::move(details), kind, std::nullopt}};
      if (!id) c.entry.network = name;
      out.push_back(std::move(c));
    };
    using S = NetworkState::Kind;
    switch (n.status.kind) {
      case S::RetrieveConfigError:
        add(1, "retrieve-config", K::RetrieveConfig, {n.status.text});
        break;
      case S::NotAMemberError:
        add(0, "not-a-member", K::NotAMember, {});
        break;
      case S::InvalidConfigError:
        add(1, "invalid-config", K::InvalidConfig, {n.status.text});
        break;
      case S::Pending:
        if (auto e = first_apply_error(n.current_errors)) {
          add(3, "pending", e->first, {std::move(e->second)});
        } else {
          add(3, "pending", K::NotApplied, {});
        }
        break;
      case S::Initializing:
      case S::Disabled:
      case S::Ok:
        break;
    }
    if (!n.disabled && n.desired_range) {
      ranges.push_back({name, url, subject, id.has_value(), *n.desired_range});
    }
  }

  std::stable_sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.net.addr < b.net.addr;
  });
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    for (std::size_t j = i + 1; j < ranges.size(); ++j) {
      const Range& a = ranges[i];
      const Range& b = ranges[j];
      if (!overlaps(a.net, b.net)) continue;
      Candidate c;
      c.rank = 2;
      c.sort_text = key_of({a.name, b.name, a.url, b.url});
      c.entry.key = key_of({"network", "subnet-conflict", a.url, b.url});
      c.entry.kind = K::SubnetConflict;
      c.entry.arguments = {a.subject, b.subject};
      c.entry.details = {a.net.to_string(), b.net.to_string()};
      if (!a.has_id) {
        c.entry.network = a.name;
      } else if (!b.has_id) {
        c.entry.network = b.name;
      }
      out.push_back(std::move(c));
    }
  }

  std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.sort_text != b.sort_text) return a.sort_text < b.sort_text;
    return a.entry.details < b.entry.details;
  });
  std::vector<StatusErrorEntry> entries;
  entries.reserve(out.size());
  for (auto& c : out) entries.push_back(std::move(c.entry));
  return entries;
}

StatusErrorEntry super_peer_error_entry(std::string_view masked_url) {
  StatusErrorEntry entry;
  entry.key = key_of({"super-peer", "unreachable", masked_url});
  entry.arguments.push_back(TextArgument{std::string(masked_url)});
  entry.kind = K::SuperPeerUnreachable;
  return entry;
}

std::optional<StatusErrorEntry> super_peer_error(std::string_view url_text,
                                                 const SuperPeerInfo& info) {
  if (super_peer_reachable(info)) return std::nullopt;
  if (!info.last_connect_error && !info.h2.transport.last_connect_error &&
      !info.h3.transport.last_connect_error) {
    return std::nullopt;
  }
  auto url = base::Url::parse(url_text);
  return super_peer_error_entry(url ? network::credentials::mask_url_credentials(*url)
                                    : std::string(url_text));
}

std::optional<std::string> status_error_message(const StatusErrorEntry& e,
                                                const NetworkNames& names) {
  std::size_t locally_managed =
      std::count_if(e.arguments.begin(), e.arguments.end(), [](const StatusErrorArgument& a) {
        return std::holds_alternative<LocallyManagedArgument>(a);
      });
  // The name of a network subject; nothing for a subject that names no network.
  auto network_name = [&](const StatusErrorArgument& a) -> std::optional<std::string> {
    if (const auto* n = std::get_if<NetworkArgument>(&a)) {
      auto it = names.find(n->id);
      return it != names.end() ? it->second : std::string("(unknown)");
    }
    if (std::holds_alternative<LocallyManagedArgument>(a)) {
      return locally_managed == 1 && e.network ? *e.network : std::string("(locally managed)");
    }
    if (std::holds_alternative<RestrictedArgument>(a)) return std::string("(restricted)");
    return std::nullopt;
  };
  auto first_name = [&]() -> std::optional<std::string> {
    if (e.arguments.empty()) return std::nullopt;
    return network_name(e.arguments.front());
  };
  const std::string* detail = first_detail(e);
  switch (e.kind) {
    case K::None:
      return std::nullopt;
    case K::RetrieveConfig:
    case K::InvalidConfig: {
      auto name = first_name();
      if (!name || !detail || detail->empty()) return std::nullopt;
      return fmt::format("Network {}: {} - {}", *name,
                         e.kind == K::RetrieveConfig ? "RetrieveConfigError" : "InvalidConfigError",
                         *detail);
    }
    case K::NotAMember: {
      auto name = first_name();
      if (!name) return std::nullopt;
      return fmt::format("Network {}: Cannot join network - not a member", *name);
    }
    case K::NotApplied:
    case K::IpNotApplied:
    case K::AccessRulesNotApplied:
    case K::RoutesNotApplied:
    case K::ForwardingsNotApplied:
    case K::HostnamesNotApplied: {
      auto name = first_name();
      if (!name) return std::nullopt;
      return fmt::format("Network {}: Cannot apply desired configuration{}", *name,
                         detail && !detail->empty() ? " - " + *detail : std::string());
    }
    case K::SubnetConflict: {
      if (e.arguments.size() < 2) return std::nullopt;
      std::string side[2];
      for (std::size_t i = 0; i < 2; ++i) {
        auto name = network_name(e.arguments[i]);
        if (!name) return std::nullopt;
        side[i] = i < e.details.size() && !e.details[i].empty()
                      ? fmt::format("Network {} ({})", *name, e.details[i])
                      : fmt::format("Network {}", *name);
      }
      return fmt::format("Subnet conflict: {} overlaps with {}", side[0], side[1]);
    }
    case K::SuperPeerUnreachable: {
      const auto* url = e.arguments.empty() ? nullptr : std::get_if<TextArgument>(&e.arguments[0]);
      if (!url) return std::nullopt;
      return fmt::format("Super Peer {}: Not reachable", url->text);
    }
  }
  return std::nullopt;
}

}  // namespace tavrine_agent::agent::status
