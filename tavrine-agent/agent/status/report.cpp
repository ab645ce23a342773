#include "tavrine-agent/agent/status/report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "tavrine-agent/agent/status/status_errors.hpp"
#include "tavrine-agent/network/credentials.hpp"
#include "tavrine-controller-api/network_toml.hpp"

namespace tavrine_agent::agent::status::report {

// --- what the tray shows of a network, too ----------------------------------------------

std::string network_status_text(const NetworkInfo& n) {
  using K = NetworkState::Kind;
  std::string t;
  if (n.disabled) {
    t = n.status.kind == K::Disabled ? "Disabled" : "Disabling...";
  } else {
    switch (n.status.kind) {
      case K::Initializing:
        t = "Initializing...";
        break;
      case K::Disabled:
        t = "Enabling...";
        break;
      case K::Ok:
        t = "Ok";
        break;
      case K::Pending:
        t = "Pending";
        break;
      case K::NotAMemberError:
        t = "Error - Not a Member";
        break;
      case K::RetrieveConfigError:
      case K::InvalidConfigError:
        t = "Config Error - " + n.status.text;
        break;
    }
  }
  if (n.running_from_last_known_config) t = fmt::format("{} ({})", t, "last-known config");
  return t;
}

const HostnameMap* hostname_table(const NetworkInfo& n) {
  if (n.node_hostnames) return &*n.node_hostnames;
  if (n.current_state.hostnames.applied) return &*n.current_state.hostnames.applied;
  if (n.desired_state.hostnames.applied) return &*n.desired_state.hostnames.applied;
  return nullptr;
}

static std::string domain_of(const NetworkInfo& n) {
  return n.domain ? *n.domain : std::string(kNodeDomain);
}

std::optional<std::string> own_hostname_in_network(const NetworkInfo& n) {
  if (!n.current_state.ip.applied) return std::nullopt;
  const HostnameMap* table = hostname_table(n);
  if (!table) return std::nullopt;
  auto it = table->find(n.current_state.ip.applied->addr);
  if (it == table->end()) return std::nullopt;
  return fmt::format("{}.{}", it->second.hostname, domain_of(n));
}

namespace {

namespace ip = tavrine_controller_api::ip;
const std::string kDash = "\u2014";

IpAddr v4(Ipv4Addr a) {
  return IpAddr{a};
}

// --- the report's error list -------------------------------------------------------------

// The error rules' view of the snapshot's networks, and their ids' display names.
std::vector<NetworkErrorSource> error_sources(const AgentStatus& s, NetworkNames& names) {
  std::vector<NetworkErrorSource> out;
  for (const auto& [url_text, n] : s.networks) {
    auto url = base::Url::parse(url_text);
    if (!url) continue;
    NetworkErrorSource src{*url,       n.name,
                           n.status,   apply_error_texts(n.current_state),
                           n.disabled, n.desired_state.ip.applied};
    if (auto id = network_id_text(*url)) names.emplace(*id, network_display_name(src));
    out.push_back(std::move(src));
  }
  return out;
}

// --- the network blocks ------------------------------------------------------------------

std::uint32_t dns_server_of(const Ipv4Net& net) {
  std::uint32_t b = net.broadcast();
  return b == 0 ? 0 : b - 1;
}

struct Candidate {
  PubKey key;
  Ipv4Addr addr;
  std::optional<std::string> name;
};

void render_table(std::string& out, const std::vector<NodePeerRow>& rows, bool hostnames) {
  std::size_t w[6] = {8, 10, 8, 8, 6, 7};
  auto len = [](const std::string& s) {
    // Characters, not bytes: count the bytes that start a UTF-8 sequence.
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
  };
  for (const auto& r : rows) {
    const std::string* cells[6] = {&r.first, &r.second, &r.last_tx, &r.last_rx, &r.rtt, &r.kind};
    for (int i = 0; i < 6; ++i) w[i] = std::max(w[i], len(*cells[i]));
  }
  auto cell = [&](const std::string& text, std::size_t width) {
    out += text;
    out.append(width - std::min(width, len(text)) + 2, ' ');
  };
  out += "      ";
  const char* heads[6] = {"Hostname", "Tavrine IP", "TX", "RX", "RTT", "Path"};
  for (int i = hostnames ? 0 : 1; i < 6; ++i) cell(heads[i], w[i]);
  out += "Endpoint\n";
  for (const auto& r : rows) {
    out += "      ";
    const std::string* cells[6] = {&r.first, &r.second, &r.last_tx, &r.last_rx, &r.rtt, &r.kind};
    for (int i = hostnames ? 0 : 1; i < 6; ++i) cell(*cells[i], w[i]);
    out += r.path;
    out += '\n';
  }
}

void render_network(std::string& out, const AgentStatus& s, const NetworkInfo& n,
                    const PeerIndex& index) {
  out += fmt::format("  {}\n", n.name ? *n.name : "Unnamed network");
  if (n.disabled || n.status.kind == NetworkState::Kind::Disabled) {
    out += fmt::format("    Status: {}\n", network_status_text(n));
    return;
  }
  const PubKey own = s.opts.id.pk;
  const auto& cur = n.current_state;
  std::optional<Ipv4Addr> own_ip;
  if (cur.ip.applied) own_ip = cur.ip.applied->addr;
  const HostnameMap* table = hostname_table(n);
  std::string domain = domain_of(n);
  std::optional<std::string> own_name;
  if (own_ip && table) {
    if (auto it = table->find(*own_ip); it != table->end()) {
      own_name = fmt::format("{}.{}", it->second.hostname, domain);
    }
  }
  out += "    Your Node\n";
  out += fmt::format("      Status: {}\n", network_status_text(n));
  out += fmt::format("      Hostname: {}\n", own_name.value_or("None"));
  out +=
      fmt::format("      Tavrine IP: {}\n", cur.ip.applied ? cur.ip.applied->to_string() : "None");
  std::string dns = "None";
  if (n.dns_disabled_reason) {
    dns = fmt::format("disabled ({})", n.dns_disabled_reason->to_string());
  } else if (cur.hostnames.applied && !cur.hostnames.applied->empty() && cur.ip.applied) {
    dns = Ipv4Addr::from_u32(dns_server_of(*cur.ip.applied)).to_string();
  }
  out += fmt::format("      Tavrine DNS: {}\n", dns);

  // The node name index.
  std::map<PubKey, std::string> names;
  if (table) {
    for (const auto& [addr, h] : *table)
      names.try_emplace(h.public_key, fmt::format("{}.{}", h.hostname, domain));
  }
  for (const auto& r : n.domain_routes) {
    if (r.gateway_hostname) names.try_emplace(r.gateway_public_key, *r.gateway_hostname);
  }
  auto name_of = [&](const PubKey& k) -> std::optional<std::string> {
    if (auto it = names.find(k); it != names.end()) return it->second;
    return std::nullopt;
  };

  std::vector<Candidate> candidates;
  if (table) {
    for (const auto& [addr, h] : *table) {
      candidates.push_back({h.public_key, addr, fmt::format("{}.{}", h.hostname, domain)});
    }
  }
  if (own_ip && cur.access_rules.applied) {
    std::map<PubKey, std::uint32_t> lowest;
    for (const auto& [key, r] : *cur.access_rules.applied) {
      if (r.action.kind == network::AccessAction::Kind::Deny || r.source.prefix != 32) continue;
      std::optional<Ipv4Addr> a;
      if (r.dest.prefix == 32 && (r.source.addr == *own_ip || r.dest.addr == *own_ip)) {
        a = r.source.addr == *own_ip ? r.dest.addr : r.source.addr;
      } else if (r.direction == network::AccessDirection::In && cur.forwardings.applied) {
        for (const auto& f : *cur.forwardings.applied) {
          if (f.prefix <= r.dest.prefix && f.contains(r.dest.addr)) {
            a = r.source.addr;
            break;
          }
        }
      }
      if (!a || a->to_u32() == 0 || *a == *own_ip || r.public_key == own) continue;
      auto [it, fresh] = lowest.try_emplace(r.public_key, a->to_u32());
      if (!fresh) it->second = std::min(it->second, a->to_u32());
    }
    std::vector<Candidate> rules;
    for (const auto& [k, a] : lowest) rules.push_back({k, Ipv4Addr::from_u32(a), name_of(k)});
    std::stable_sort(rules.begin(), rules.end(),
                     [](const Candidate& x, const Candidate& y) { return x.addr < y.addr; });
    candidates.insert(candidates.end(), rules.begin(), rules.end());
  }
  if (cur.routes.applied) {
    // Routes covered by a shorter route through the same gateway add nothing.
    std::vector<const network::EffectiveRoute*> routes;
    for (const auto& [dest, r] : *cur.routes.applied) routes.push_back(&r);
    std::sort(routes.begin(), routes.end(), [](auto* a, auto* b) {
      return std::pair(a->dest.addr, a->dest.prefix) < std::pair(b->dest.addr, b->dest.prefix);
    });
    for (const auto* r : routes) {
      bool covered = std::any_of(routes.begin(), routes.end(), [&](auto* o) {
        return o != r && o->dest.prefix < r->dest.prefix && o->dest.contains(r->dest.addr) &&
               o->gw == r->gw && o->gw_pk == r->gw_pk;
      });
      if (!covered) candidates.push_back({r->gw_pk, r->gw, name_of(r->gw_pk)});
    }
  }
  {
    std::vector<const DomainRouteInfo*> drs;
    for (const auto& r : n.domain_routes) drs.push_back(&r);
    std::stable_sort(drs.begin(), drs.end(), [](auto* a, auto* b) {
      return std::pair(a->gateway, a->gateway_public_key) <
             std::pair(b->gateway, b->gateway_public_key);
    });
    for (const auto* r : drs)
      candidates.push_back({r->gateway_public_key, r->gateway, r->gateway_hostname});
  }

  std::vector<NodePeerRow> rows;
  std::set<PubKey> seen;
  auto activity_of = [&](const PubKey& k) {
    auto it = n.peer_activity.find(k);
    return it == n.peer_activity.end() ? PeerActivityInfo{} : it->second;
  };
  auto peer_of = [&](const PubKey& k) -> const NodePeerInfo* {
    auto it = s.node_peers.find(k);
    return it == s.node_peers.end() ? nullptr : &it->second;
  };
  for (auto& c : candidates) {
    if (c.key == own || c.addr.to_u32() == 0 || (own_ip && c.addr == *own_ip)) continue;
    if (!seen.insert(c.key).second) continue;
    rows.push_back(format_path_summary(c.name.value_or(""), c.addr.to_string(), c.addr,
                                       activity_of(c.key), peer_of(c.key), index));
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const NodePeerRow& a, const NodePeerRow& b) { return a.ip < b.ip; });
  if (rows.empty()) {
    for (const auto& [k, peer] : s.node_peers) {
      if (!peer.connection || k == own) continue;
      if (cur.access_rules.applied &&
          std::none_of(cur.access_rules.applied->begin(), cur.access_rules.applied->end(),
                       [&](const auto& e) { return e.second.public_key == k; })) {
        continue;
      }
      rows.push_back(
          format_path_summary("", k.to_string(), Ipv4Addr{}, activity_of(k), &peer, index));
    }
    std::stable_sort(rows.begin(), rows.end(), [](const NodePeerRow& a, const NodePeerRow& b) {
      return a.second < b.second;
    });
  }
  if (rows.empty()) return;
  bool hostnames =
      (table && !table->empty()) ||
      std::any_of(rows.begin(), rows.end(), [](const NodePeerRow& r) { return !r.first.empty(); });
  out += "\n    Other Nodes\n";
  render_table(out, rows, hostnames);
}

}  // namespace

IpAddr canonical_ip(const IpAddr& a) {
  if (a.is_v4()) return a;
  const auto& b = a.v6().octets;
  bool mapped = std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; }) &&
                b[10] == 0xff && b[11] == 0xff;
  if (!mapped) return a;
  return v4(Ipv4Addr{{b[12], b[13], b[14], b[15]}});
}

PeerIndex build_peer_index(const std::map<std::string, SuperPeerInfo>& super_peers) {
  PeerIndex index;
  for (const auto& [url_text, p] : super_peers) {
    auto add = [&](const IpAddr& a) { index.try_emplace(canonical_ip(a), url_text); };
    if (auto u = base::Url::parse(url_text)) {
      std::string host(u->hostname());
      if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
      if (auto a = ip::parse_ip(host)) add(*a);
    }
    for (const auto& r : p.relay_public_addresses) add(r.ip);
    auto paths = [&](const std::optional<ConnectionInfo>& c) {
      if (!c) return;
      for (const auto& path : c->paths) add(path.remote_addr.ip);
    };
    paths(p.tunnel_connection);
    paths(p.h3.quic_connection);
  }
  return index;
}

std::string format_ago(std::optional<std::uint64_t> ms) {
  if (!ms) return kDash;
  std::uint64_t v = *ms;
  if (v < 100000) return fmt::format("{} ms", v);
  if (v < 3600000) return fmt::format("{} s", v / 1000);
  if (v < 86400000) return fmt::format("{} min", v / 60000);
  return fmt::format("{} d", v / 86400000);
}

std::string format_until(std::optional<std::uint64_t> ms) {
  if (!ms) return kDash;
  if (*ms == 0) return "due";
  return "in " + format_ago(ms);
}

std::string format_endpoint(const SocketAddr& a) {
  IpAddr c = canonical_ip(a.ip);
  if (c.is_v4()) return fmt::format("{}:{}", c.v4().to_string(), a.port);
  return fmt::format("[{}]:{}", c.v6().to_string(), a.port);
}

std::string super_peer_short_name(std::string_view text) {
  auto u = base::Url::parse(text);
  if (!u) return std::string(text);
  if (!u->has_host()) return std::string(u->href());
  std::string host(u->hostname());
  if (host.ends_with(kSuperPeerDomainSuffix))
    host.resize(host.size() - kSuperPeerDomainSuffix.size());
  return host;
}

const ConnectionPathInfo* select_active_path(const NodePeerConnectionInfo& c) {
  if (!c.paths) return nullptr;
  auto pick = [&](auto pred) -> const ConnectionPathInfo* {
    const ConnectionPathInfo* best = nullptr;
    for (const auto& p : *c.paths) {
      if (pred(p) && (!best || p.id < best->id)) best = &p;
    }
    return best;
  };
  using PS = PathStatus;
  if (auto* p =
          pick([](auto& p) { return !p.last_abandon_reason && p.local_status == PS::Available; }))
    return p;
  if (auto* p =
          pick([](auto& p) { return !p.last_abandon_reason && p.local_status == PS::Backup; }))
    return p;
  if (auto* p = pick([](auto& p) { return p.local_status == PS::Available; })) return p;
  return pick([](auto& p) { return p.local_status == PS::Backup; });
}

bool is_relay_address(const ConnectionPathInfo& p, const PeerIndex& index) {
  return index.contains(canonical_ip(p.remote_addr.ip));
}

std::optional<std::string> relay_url_for_path(const NodePeerConnectionInfo& c,
                                              const ConnectionPathInfo* p, const PeerIndex& index) {
  if (p && p->masque_proxy) return *p->masque_proxy;
  const SocketAddr& a = p ? p->remote_addr : c.remote_addr;
  if (auto it = index.find(canonical_ip(a.ip)); it != index.end()) return it->second;
  return std::nullopt;
}

PathTunnel classify_path_tunnel(const std::vector<SocketAddr>& relay_candidates,
                                const NodePeerConnectionInfo& c, const ConnectionPathInfo& p,
                                const PeerIndex& index, bool include_secrets) {
  IpAddr remote = canonical_ip(p.remote_addr.ip);
  bool in_candidates =
      std::any_of(relay_candidates.begin(), relay_candidates.end(),
                  [&](const SocketAddr& a) { return canonical_ip(a.ip) == remote; });
  bool tunneled = in_candidates ||
                  (c.candidate_kind == CandidateKind::Relay && p.remote_addr == c.remote_addr &&
                   p.local_status == PathStatus::Backup) ||
                  is_relay_address(p, index) || p.via_masque;
  if (!tunneled) return {PathTunnel::Kind::NotTunneled, {}};
  if (auto it = index.find(remote); it != index.end()) {
    return {PathTunnel::Kind::Via, super_peer_short_name(it->second)};
  }
  auto url = relay_url_for_path(c, &p, index);
  if (!url) return {PathTunnel::Kind::RelayedAddress, {}};
  auto parsed = base::Url::parse(*url);
  if (!parsed) return {PathTunnel::Kind::Proxy, *url};
  return {PathTunnel::Kind::Proxy, include_secrets
                                       ? std::string(parsed->href())
                                       : network::credentials::mask_url_credentials(*parsed)};
}

std::string_view to_string(PeerLinkKind k) {
  switch (k) {
    case PeerLinkKind::Direct:
      return "Direct";
    case PeerLinkKind::Relayed:
      return "Relayed";
    case PeerLinkKind::Pending:
      return "Pending";
    case PeerLinkKind::Connecting:
      return "Connecting";
    case PeerLinkKind::Idle:
      return "Idle";
  }
  return "";
}

NodePeerSummary summarize_node_peer(const NodePeerInfo& n, const PeerIndex& index) {
  NodePeerSummary s;
  const auto& c = n.connection;
  if (c && c->state == NodePeerConnectionState::Connected) {
    s.connection = &*c;
    if (const auto* p = select_active_path(*c)) {
      auto t = classify_path_tunnel(n.relay_candidate_addresses, *c, *p, index, false);
      s.relayed = t.kind != PathTunnel::Kind::NotTunneled || is_relay_address(*p, index);
      s.kind = s.relayed ? PeerLinkKind::Relayed : PeerLinkKind::Direct;
      s.rtt_ms = p->stats.rtt_ms;
      s.path = p;
    } else {
      s.kind = PeerLinkKind::Pending;
    }
    return s;
  }
  if (c && c->state == NodePeerConnectionState::Connecting) {
    s.kind = PeerLinkKind::Connecting;
    s.connection = &*c;
    s.path = select_active_path(*c);
    return s;
  }
  s.kind = n.wanted ? PeerLinkKind::Connecting : PeerLinkKind::Idle;
  return s;
}

NodePeerRow format_path_summary(std::string first, std::string second, Ipv4Addr ip,
                                const PeerActivityInfo& activity, const NodePeerInfo* peer,
                                const PeerIndex& index) {
  NodePeerRow row{std::move(first), std::move(second), kDash, kDash, kDash, "Idle", kDash,
                  ip.to_u32()};
  if (!peer) return row;
  auto s = summarize_node_peer(*peer, index);
  row.last_tx = format_ago(activity.last_tx_ms);
  row.last_rx = format_ago(activity.last_rx_ms);
  if (s.rtt_ms) row.rtt = fmt::format("{} ms", *s.rtt_ms);
  row.kind = std::string(to_string(s.kind));
  if (!s.connection) return row;
  const SocketAddr& e = s.path ? s.path->remote_addr : s.connection->remote_addr;
  std::string endpoint = format_endpoint(e);
  row.path = endpoint;
  if (!s.relayed) return row;
  if (auto it = index.find(canonical_ip(e.ip)); it != index.end()) {
    row.path = "via " + super_peer_short_name(it->second);
  } else if (auto url = relay_url_for_path(*s.connection, s.path, index)) {
    row.path = fmt::format("{} via {}", endpoint, super_peer_short_name(*url));
  }
  return row;
}

std::vector<std::string> report_errors(const AgentStatus& s) {
  std::vector<std::string> out;
  if (s.agent_status == ConnectionState::Connected &&
      s.controller.connection_status.kind == ControllerConnectionState::Kind::Err) {
    out.push_back(s.controller.connection_status.error);
  }
  if (s.wintun_dll_missing_error) out.push_back(*s.wintun_dll_missing_error);
  NetworkNames names;
  auto sources = error_sources(s, names);
  for (const auto& e : network_error_entries(sources)) {
    if (auto m = status_error_message(e, names)) out.push_back(std::move(*m));
  }
  for (const auto& [url, p] : s.super_peers) {
    if (auto e = super_peer_error(url, p)) {
      if (auto m = status_error_message(*e, names)) out.push_back(std::move(*m));
    }
  }
  return out;
}

std::string render_status(const AgentStatus& s) {
  std::string out = "Status\n";
  out += fmt::format("  Connection: {}\n",
                     s.agent_status == ConnectionState::Connected ? "Connected" : "Disconnected");
  out += fmt::format("  UI: {}\n", s.ui_version.value_or("None"));
  out += fmt::format("  Agent: {} ({})\n", s.version_info.version, s.version_info.commit_text());
  out += fmt::format("  Public Key: {}\n", s.opts.id.pk.to_string());
  if (s.controller.display_login_email) {
    out += fmt::format("  Account: {}\n", *s.controller.display_login_email);
  } else if (s.controller.connection_status.kind == ControllerConnectionState::Kind::Ok) {
    out += "  Account: Signed in\n";
  } else {
    out += "  Account: Not signed in\n";
  }
  auto errors = report_errors(s);
  if (errors.empty()) {
    out += "  Errors: None\n";
  } else if (errors.size() == 1) {
    out += fmt::format("  Errors: {}\n", errors[0]);
  } else {
    out += "  Errors:\n";
    for (const auto& e : errors) out += fmt::format("    {}\n", e);
  }
  out += "\nYour Networks\n";
  if (s.networks.empty()) {
    out += "  None\n";
    return out;
  }
  auto index = build_peer_index(s.super_peers);
  bool first = true;
  for (const auto& [url, n] : s.networks) {
    if (!first) out += '\n';
    first = false;
    render_network(out, s, n, index);
  }
  return out;
}

}  // namespace tavrine_agent::agent::status::report
