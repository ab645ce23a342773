/*
 * Renders an agent status snapshot as the long plain-text report, top to bottom: build info,
 * config, controller, super peers, node peers, TUN device and networks. The helpers append to one
 * output string passed by reference or return a piece of text, and they share no mutable state, so
 * the order of the calls is the order of the report. render_network_status writes one network as a
 * standalone block, which render_verbose_status then shifts right with indent_block. Where the
 * current and the desired state of a network differ, both are printed.
 */
#include "tavrine-agent/agent/status/verbose_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/quote.hpp"
#include "tavrine-agent/agent/status/report.hpp"
#include "tavrine-agent/network/credentials.hpp"
#include "tavrine-p2p-proto/identity/identity.hpp"

namespace tavrine_agent::agent::status::report {
namespace {

// Kept as a std::string so that it can stand beside to_string() results in a conditional and be
// joined with + in the portmapping section.
const std::string kVerboseDash = "\u2014";
// Stands in for live data while the agent is not connected.
constexpr std::string_view kAgentDown = "Information only available when agent is UP";

std::string masked_url(std::string_view text, bool include_secrets) {
  if (include_secrets) return std::string(text);
  auto u = base::Url::parse(text);
  return u ? network::credentials::mask_url_credentials(*u) : std::string(text);
}

// Width in code points: UTF-8 continuation bytes (10xxxxxx) are not counted, so the em dash, three
// bytes long, counts as 1. With the byte length instead, cells holding such text would get too
// little padding.
std::size_t chars(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

// Text table: every cell padded (the last column too), two blanks between columns.
struct Column {
  std::string heading;
  // Smallest width in code points; a column that is not fixed grows from here to its widest cell.
  std::size_t min;
  // A fixed column ignores its cells when it is sized, so a longer cell runs past the width
  // instead of widening the whole column.
  bool fixed = false;
};
void write_table(std::string& out, std::string_view indent, const std::vector<Column>& cols,
                 const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> w;
  for (const auto& c : cols) w.push_back(std::max(c.min, chars(c.heading)));
  for (const auto& r : rows) {
    for (std::size_t i = 0; i < cols.size(); ++i) {
      if (!cols[i].fixed) w[i] = std::max(w[i], chars(r[i]));
    }
  }
  auto line = [&](const std::vector<std::string>& cells) {
    out += indent;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i) out += "  ";
      out += cells[i];
      // The inner min keeps the unsigned subtraction from wrapping when a cell is longer than a
      // fixed column; such a cell gets no padding.
      out.append(w[i] - std::min(w[i], chars(cells[i])), ' ');
    }
    out += '\n';
  };
  std::vector<std::string> head;
  for (const auto& c : cols) head.push_back(c.heading);
  line(head);
  for (const auto& r : rows) line(r);
}

template <typename T, typename F>
std::string applied_text(const AppliedStatus<T>& a, F value_text) {
  if (!a.applied) return a.error ? fmt::format("None (Error: {})", *a.error) : "None";
  std::string v = value_text(*a.applied);
  return a.error ? fmt::format("{} (Error: {})", v, *a.error) : v;
}

// Covers the same four combinations as applied_text, with a fixed phrase in place of the value.
std::string blackhole_text(const Ipv6BlackholeStatus& b) {
  if (!b.applied) return b.error ? fmt::format("None (Error: {})", *b.error) : "None";
  return b.error ? fmt::format("blackholed into the TUN (Error: {})", *b.error)
                 : "blackholed into the TUN";
}

// The error texts go through base::debug_quoted, while the plain states are bare names. The switch
// has no default label, so a compiler that checks enum switches can point out a state added later;
// the return after it covers values outside the enumerators.
std::string state_debug(const NetworkState& s) {
  using K = NetworkState::Kind;
  switch (s.kind) {
    case K::Initializing:
      return "Initializing";
    case K::Disabled:
      return "Disabled";
    case K::Ok:
      return "Ok";
    case K::Pending:
      return "Pending";
    case K::NotAMemberError:
      return "NotAMemberError";
    case K::RetrieveConfigError:
      return "RetrieveConfigError(" + base::debug_quoted(s.text) + ")";
    case K::InvalidConfigError:
      return "InvalidConfigError(" + base::debug_quoted(s.text) + ")";
  }
  return "";
}

// Picks the first host name map present: node_hostnames, then the current state's map, then the
// desired one. An empty map still counts as present and ends the search. The pointer belongs to n
// and must not outlive it. Null means that there is no map at all, which node_access_table treats
// differently from an empty map.
const HostnameMap* hostname_source(const NetworkInfo& n) {
  if (n.node_hostnames) return &*n.node_hostnames;
  if (n.current_state.hostnames.applied) return &*n.current_state.hostnames.applied;
  if (n.desired_state.hostnames.applied) return &*n.desired_state.hostnames.applied;
  return nullptr;
}

// The suffix put after host names; kNodeDomain serves networks that set no domain of their own.
std::string network_domain(const NetworkInfo& n) {
  return n.domain ? *n.domain : std::string(kNodeDomain);
}

bool rule_equal(const network::EffectiveAccessRule& a, const network::EffectiveAccessRule& b) {
  return a.direction == b.direction && a.source == b.source && a.dest == b.dest &&
         a.public_key == b.public_key && a.action == b.action && a.gateway_pool == b.gateway_pool;
}

// Walks both tables in step, so entries must agree in order as well as in content. The sizes are
// compared first because this form of std::equal would otherwise read past the end of a shorter b.
bool routes_equal(const network::EffectiveRouteTable& a, const network::EffectiveRouteTable& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return x.first == y.first && x.second.dest == y.second.dest &&
                  x.second.gw == y.second.gw && x.second.gw_pk == y.second.gw_pk &&
                  x.second.pool == y.second.pool;
         });
}

// Tables that share their storage are equal without a look at any rule, which saves the walk when
// the current and the desired state hold the same table.
bool rules_equal(const network::SharedAccessRuleTable& a, const network::SharedAccessRuleTable& b) {
  if (a.shares(b)) return true;
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return x.first == y.first && rule_equal(x.second, y.second);
         });
}

// Two items are equal when their errors match, both or neither have a value, and eq accepts the
// values. The presence test comes first, so eq is reached only with both values set; two items
// without a value and with the same error are equal.
template <typename T, typename Eq>
bool item_eq(const AppliedStatus<T>& a, const AppliedStatus<T>& b, Eq eq) {
  if (a.error != b.error || a.applied.has_value() != b.applied.has_value()) return false;
  return !a.applied || eq(*a.applied, *b.applied);
}

std::optional<Ipv4Addr> dns_server(const NetworkInfo& n) {
  const auto& c = n.current_state;
  if (!c.hostnames.applied || c.hostnames.applied->empty() || !c.ip.applied) return std::nullopt;
  std::uint32_t b = c.ip.applied->broadcast();
  // Without the test for zero, the unsigned subtraction would wrap around to 255.255.255.255.
  return Ipv4Addr::from_u32(b == 0 ? 0 : b - 1);
}

// Reduces the access rules to one row per peer address and public key, then lists the peers
// allowed in direction dir. None stands for a missing rule table, Empty for a table that yields no
// row. With hosts null, peers are listed with - as their name; with a map given, a peer is listed
// only if the map holds its address under the same public key, so an empty map hides every peer.
void node_access_table(std::string& out, const NetworkInfo& n,
                       const AppliedStatus<network::SharedAccessRuleTable>& item,
                       const HostnameMap* hosts, std::optional<Ipv4Addr> own,
                       network::AccessDirection dir, std::string_view indent) {
  auto empty = [&](std::string_view word) {
    out += item.error ? fmt::format("{}{} (Error: {})\n", indent, word, *item.error)
                      : fmt::format("{}{}\n", indent, word);
  };
  if (!item.applied) return empty("None");
  if (item.applied->empty()) return empty("Empty");
  struct Row {
    std::string hostname;
    bool in = false, out = false;
  };
  std::map<std::pair<Ipv4Addr, PubKey>, Row> rows;
  for (const auto& [key, r] : *item.applied) {
    // The peer is the far end of the rule: the source of an inbound rule, the destination of an
    // outbound one.
    const Ipv4Net& peer = r.direction == network::AccessDirection::In ? r.source : r.dest;
    // Only a /32 names a single node; wider prefixes are passed over, and so is this node's own
    // address. While the own address is unknown, the second test does not apply.
    if (peer.prefix != 32 || (own && peer.addr == *own)) continue;
    std::string name = "-";
    if (hosts) {
      auto it = hosts->find(peer.addr);
      if (it == hosts->end() || it->second.public_key != r.public_key) continue;
      name = fmt::format("{}.{}", it->second.hostname, network_domain(n));
    }
    // Several rules for the same peer fold into one row; try_emplace leaves an existing row and
    // the flags it has collected untouched.
    auto [row, fresh] = rows.try_emplace({peer.addr, r.public_key}, Row{name});
    // An Allow with an empty rule list does not count as access. The row then stays with both
    // flags false unless another rule sets one, and the filter below drops it.
    bool allows = r.action.kind == network::AccessAction::Kind::AllowAll ||
                  (r.action.kind == network::AccessAction::Kind::Allow && !r.action.rules.empty());
    if (allows)
      (r.direction == network::AccessDirection::In ? row->second.in : row->second.out) = true;
  }
  std::vector<std::tuple<Ipv4Addr, std::string, std::string>> shown;
  // Both directions were collected above; this keeps just the rows whose flag for dir is set.
  for (const auto& [k, row] : rows) {
    if (dir == network::AccessDirection::In ? row.in : row.out) {
      shown.emplace_back(k.first, row.hostname, k.second.to_string());
    }
  }
  // Rows are ordered by address, then host name, then key text.
  std::sort(shown.begin(), shown.end());
  if (shown.empty()) return empty("Empty");
  std::vector<std::vector<std::string>> cells;
  for (const auto& [a, h, k] : shown) cells.push_back({a.to_string(), h, k});
  write_table(out, indent, {{"IP", 2}, {"Hostname", 8}, {"PubKey", 64, true}}, cells);
  if (item.error) out += fmt::format("{}Error: {}\n", indent, *item.error);
}

// Lists IP routes and domain routes in one table. The domain rows do not depend on item: they show
// even when no route table is present, so None or Empty appears only when there is no row of
// either type. An error of the item follows the table or stands beside that word.
void accessible_resources(std::string& out, const NetworkInfo& n,
                          const AppliedStatus<network::EffectiveRouteTable>& item,
                          const std::vector<const DomainRouteInfo*>& domains,
                          std::string_view indent) {
  // Gateway names by public key. try_emplace keeps the first name found, so the host name map wins
  // over the names that the domain routes carry, and of several hosts with one key the first in
  // map order wins.
  std::map<PubKey, std::string> names;
  if (const auto* hosts = hostname_source(n)) {
    for (const auto& [addr, h] : *hosts)
      names.try_emplace(h.public_key, fmt::format("{}.{}", h.hostname, network_domain(n)));
  }
  for (const auto& r : n.domain_routes) {
    if (r.gateway_hostname) names.try_emplace(r.gateway_public_key, *r.gateway_hostname);
  }
  std::vector<std::vector<std::string>> rows;
  if (item.applied) {
    for (const auto& [dest, r] : *item.applied) {
      // A gateway whose key has no name is still listed, with - in the name column.
      auto it = names.find(r.gw_pk);
      rows.push_back({"IP", r.dest.to_string(), r.gw.to_string(),
                      it == names.end() ? "-" : it->second, r.gw_pk.to_string()});
    }
  }
  for (const auto* d : domains) {
    rows.push_back({"Domain", d->destination, d->gateway.to_string(),
                    d->gateway_hostname.value_or("-"), d->gateway_public_key.to_string()});
  }
  if (rows.empty()) {
    std::string_view word = item.applied ? "Empty" : "None";
    out += item.error ? fmt::format("{}{} (Error: {})\n", indent, word, *item.error)
                      : fmt::format("{}{}\n", indent, word);
    return;
  }
  write_table(out, indent,
              {{"Type", 6, true},
               {"Destination", 11},
               {"Gateway", 7},
               {"Gateway Hostname", 16},
               {"Gateway PubKey", 64, true}},
              rows);
  if (item.error) out += fmt::format("{}Error: {}\n", indent, *item.error);
}

// Does for the forwarded ranges what accessible_resources does for routes, without the gateway
// columns. Domain rows count here too: a missing forwarding set together with one served domain
// gives a table, not the word None.
void served_resources(std::string& out, const AppliedStatus<std::set<Ipv4Net>>& item,
                      const std::vector<std::string>& domains, std::string_view indent) {
  std::vector<std::vector<std::string>> rows;
  if (item.applied) {
    std::vector<Ipv4Net> nets(item.applied->begin(), item.applied->end());
    std::sort(nets.begin(), nets.end(), [](const Ipv4Net& a, const Ipv4Net& b) {
      return std::pair(a.addr, a.prefix) < std::pair(b.addr, b.prefix);
    });
    for (const auto& net : nets) rows.push_back({"IP", net.to_string()});
  }
  for (const auto& d : domains) rows.push_back({"Domain", d});
  if (rows.empty()) {
    std::string_view word = item.applied ? "Empty" : "None";
    out += item.error ? fmt::format("{}{} (Error: {})\n", indent, word, *item.error)
                      : fmt::format("{}{}\n", indent, word);
    return;
  }
  write_table(out, indent, {{"Type", 6, true}, {"Destination", 11}}, rows);
  if (item.error) out += fmt::format("{}Error: {}\n", indent, *item.error);
}

// Copies a block line by line with a prefix; an empty line becomes the prefix alone.
void indent_block(std::string& out, std::string_view block, std::string_view prefix) {
  std::size_t start = 0;
  // Text that ends in a newline gives no extra line, because start then equals block.size(). A
  // last line without a newline is still copied and gains one; start then ends up one past the
  // size, which stops the loop as well.
  while (start < block.size()) {
    std::size_t end = block.find('\n', start);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += prefix;
    out += line;
    out += '\n';
    start = end + 1;
  }
}

// Returns the text between the opening mark and the next double quote, so closed (reason: "idle")
// gives idle. The result is nullopt when either mark is missing, while an empty pair of quotes
// gives an empty text.
std::optional<std::string> extract_quoted_reason(std::string_view e) {
  constexpr std::string_view kOpen = "reason: \"";
  auto at = e.find(kOpen);
  if (at == std::string_view::npos) return std::nullopt;
  auto from = at + kOpen.size();
  auto to = e.find('"', from);
  if (to == std::string_view::npos) return std::nullopt;
  return std::string(e.substr(from, to - from));
}

// Tells where the UDP port comes from by comparing the bound, the configured and the derived port.
// With nothing configured and a derived port of 40000, a bound 40000 reads as derived, and a bound
// 51000 as ephemeral with 40000 named as already in use. Once a port is configured, the derived
// one no longer matters.
std::string port_origin(const AgentStatus& s) {
  auto derived = tavrine_p2p_proto::identity::derive_udp_port(s.opts.id.pk);
  const auto& configured = s.opts.udp_port;
  if (s.bound_udp_port) {
    std::uint16_t b = *s.bound_udp_port;
    if (!configured) {
      if (b == derived) return fmt::format("{} (derived from own public key)", b);
      return fmt::format(
          "{} (ephemeral; the derived port {} was already in use, so this one changes on every "
          "restart)",
          b, derived);
    }
    // Zero has to be tested before the comparison with b, or a port picked by the system would be
    // reported as differing from a configured port 0.
    if (*configured == 0)
      return fmt::format("{} (ephemeral, as configured; changes on every restart)", b);
    if (*configured == b) return fmt::format("{} (configured)", b);
    return fmt::format("{} (bound; {} was configured)", b, *configured);
  }
  // No bound port is on record from here on, so the text can name only the port that was intended.
  if (!configured)
    return fmt::format("{} (derived from own public key; bound port unknown)", derived);
  if (*configured == 0) return "ephemeral (bound port unknown)";
  return fmt::format("{} (configured; bound port unknown)", *configured);
}

std::string ip_text(const tavrine_p2p_proto::node::IpAddr& a) {
  return base::to_string(a);
}

// The caller decides whether the tunnel is active. Relay addresses are written only for an active
// tunnel, and an active tunnel without any still gets its status line.
void masque_status(std::string& out, std::string_view indent, bool active,
                   const std::vector<SocketAddr>& relays) {
  if (!active) {
    out += fmt::format("{}MASQUE Tunnel: None\n", indent);
  } else if (relays.empty()) {
    out += fmt::format("{}MASQUE Tunnel: status=Active\n", indent);
  } else {
    std::vector<std::string> t;
    for (const auto& r : relays) t.push_back(r.to_string());
    out += fmt::format("{}MASQUE Tunnel: status=Active relay_public_addresses={}\n", indent,
                       fmt::join(t, ", "));
  }
}

std::string udp_line(std::string_view indent, std::string_view dir, const UdpStats& u) {
  return fmt::format("{}UDP {}: datagrams={} bytes={} ios={}\n", indent, dir, u.datagrams, u.bytes,
                     u.ios);
}

// Writes one path with its statistics. The heading is indented four blanks deeper than base and
// the details six. An absent tunnel drops the MASQUE line altogether, whereas the kind NotTunneled
// prints it as None.
void path_lines(std::string& out, std::string_view base, const ConnectionPathInfo& p,
                const std::optional<PathTunnel>& tunnel) {
  auto status = [](PathStatus s) { return s == PathStatus::Available ? "Available" : "Backup"; };
  out += fmt::format("{}    Path {}: {} local_status={} remote_status={}\n", base, p.id,
                     p.remote_addr.to_string(), status(p.local_status),
                     p.remote_status ? status(*p.remote_status) : "Unknown");
  std::string d = std::string(base) + "      ";
  if (tunnel) {
    switch (tunnel->kind) {
      case PathTunnel::Kind::Proxy:
        out += fmt::format("{}MASQUE Tunnel: proxy={}\n", d, tunnel->text);
        break;
      case PathTunnel::Kind::Via:
        out += fmt::format("{}MASQUE Tunnel: via {}\n", d, tunnel->text);
        break;
      case PathTunnel::Kind::RelayedAddress:
        out += fmt::format("{}MASQUE Tunnel: Relayed address\n", d);
        break;
      case PathTunnel::Kind::NotTunneled:
        out += fmt::format("{}MASQUE Tunnel: None\n", d);
        break;
    }
  }
  const auto& s = p.stats;
  out += fmt::format("{}RTT: {} ms\n", d, s.rtt_ms);
  out += fmt::format("{}MTU: {}\n", d, s.current_mtu);
  out += udp_line(d, "TX", s.udp_tx);
  out += udp_line(d, "RX", s.udp_rx);
  out += fmt::format("{}Congestion: cwnd={} congestion_events={} lost_packets={} lost_bytes={}\n",
                     d, s.cwnd, s.congestion_events, s.lost_packets, s.lost_bytes);
  out += fmt::format("{}PLPMTUD: sent_probes={} lost_probes={} black_holes={}\n", d,
                     s.sent_plpmtud_probes, s.lost_plpmtud_probes, s.black_holes_detected);
  if (p.observed_addr) out += fmt::format("{}Observed Addr: {}\n", d, p.observed_addr->to_string());
  if (p.last_abandon_reason) out += fmt::format("{}Abandoned: {}\n", d, *p.last_abandon_reason);
}

// Describes one super peer by its two transports, H2 over TCP and H3 over QUIC. The two parts are
// not independent: the upgrade line under H2 looks at H3, and the wording for a missing QUIC
// connection looks at the H2 signal stream.
void super_peer_block(std::string& out, const std::string& url, const SuperPeerInfo& i,
                      bool include_secrets) {
  const auto& t2 = i.h2.transport;
  const auto& t3 = i.h3.transport;
  out += fmt::format("  {}:\n", masked_url(url, include_secrets));
  out += "    H2:\n";
  out += fmt::format("      Signal Stream: {}\n", t2.signal_stream_ready ? "Present" : "None");
  // A ready tunnel counts as active only on the transport in use, so H2 and H3 cannot both show
  // Active for the same super peer.
  masque_status(
      out, "      ",
      i.active_masque_transport == SuperPeerTransportKind::Http2 && t2.masque_tunnel_ready,
      i.relay_public_addresses);
  // The upgrade is shown as available only while H2 carries the signal stream and H3 has neither a
  // signal stream nor a connection. The port is named if one was advertised.
  if (t2.signal_stream_ready && !t3.signal_stream_ready && !i.h3.quic_connection) {
    out += i.h2.advertised_h3_port ? fmt::format("      QUIC Upgrade: Available (Alt-Svc h3=:{})\n",
                                                 *i.h2.advertised_h3_port)
                                   : "      QUIC Upgrade: Available (default endpoint)\n";
  }
  // The first match wins: a running attempt hides the close reason, and a close reason hides the
  // last connect error. With none of the three, no TCP line is written.
  if (t2.connect_attempt_in_progress) {
    out += t2.last_connect_error ? fmt::format("      TCP: Connecting (previous error: {})\n",
                                               simplify_connect_error(*t2.last_connect_error))
                                 : "      TCP: Connecting\n";
  } else if (t2.last_close_reason) {
    out += fmt::format("      TCP: Closed ({})\n", *t2.last_close_reason);
  } else if (t2.last_connect_error) {
    out += fmt::format("      TCP: (previous error: {})\n",
                       simplify_connect_error(*t2.last_connect_error));
  }
  out += "    H3:\n";
  out += fmt::format("      Signal Stream: {}\n", t3.signal_stream_ready ? "Present" : "None");
  masque_status(
      out, "      ",
      i.active_masque_transport == SuperPeerTransportKind::Http3 && t3.masque_tunnel_ready,
      i.relay_public_addresses);
  // The QUIC connection of the H3 transport is preferred and tunnel_connection is the fallback.
  // The pointer refers into i, so nothing is copied; null leads to the connection attempt texts
  // below.
  const ConnectionInfo* conn = i.h3.quic_connection  ? &*i.h3.quic_connection
                               : i.tunnel_connection ? &*i.tunnel_connection
                                                     : nullptr;
  if (conn) {
    out += "      QUIC:\n";
    // The local list decides whether either address line appears; a local list without a remote
    // one gives a dash for the remote side.
    if (conn->local_nat_traversal_addresses) {
      out += fmt::format("        Local NAT traversal addresses: {}\n",
                         format_address_list(*conn->local_nat_traversal_addresses));
      out += fmt::format("        Remote NAT traversal addresses: {}\n",
                         conn->remote_nat_traversal_addresses
                             ? format_address_list(*conn->remote_nat_traversal_addresses)
                             : kVerboseDash);
    }
    out += fmt::format(
        "        Max datagram size: {}\n",
        conn->max_datagram_size ? std::to_string(*conn->max_datagram_size) : kVerboseDash);
    out += udp_line("        ", "TX", conn->udp_tx);
    out += udp_line("        ", "RX", conn->udp_rx);
    if (!conn->paths.empty()) {
      out += "        Paths:\n";
      // No tunnel is passed, so these paths get no MASQUE line of their own; the tunnel is
      // reported once per transport above. A base of six blanks puts each path at ten, two deeper
      // than the Paths heading.
      for (const auto& p : conn->paths) path_lines(out, "      ", p, std::nullopt);
    }
  } else if (t3.connect_attempt_in_progress) {
    out += t3.last_connect_error ? fmt::format("      QUIC: Connecting (previous error: {})\n",
                                               simplify_connect_error(*t3.last_connect_error))
                                 : "      QUIC: Connecting\n";
  } else if (t2.signal_stream_ready) {
    // With the H2 signal stream ready, a missing QUIC connection is described as pending: a retry
    // if an error is on record, an upgrade otherwise.
    out += t3.last_connect_error ? fmt::format("      QUIC: Retry pending (previous error: {})\n",
                                               simplify_connect_error(*t3.last_connect_error))
                                 : "      QUIC: Upgrade pending\n";
  } else {
    out += t3.last_connect_error ? fmt::format("      QUIC: (previous error: {})\n",
                                               simplify_connect_error(*t3.last_connect_error))
                                 : "      QUIC: None\n";
  }
}

// Splits the list by whether an address is among the relay candidates and keeps the given order
// within each group. Both lines are written in any case, with a dash for an empty group.
void endpoints(std::string& out, const std::vector<SocketAddr>& list,
               const std::vector<SocketAddr>& relays) {
  std::vector<SocketAddr> direct, relay;
  for (const auto& a : list) {
    (std::find(relays.begin(), relays.end(), a) != relays.end() ? relay : direct).push_back(a);
  }
  out += fmt::format("        Direct Endpoints: {}\n", format_address_list(direct));
  out += fmt::format("        Relay Endpoints: {}\n", format_address_list(relay));
}

// Details are added only when they are on record. Connecting can carry the message of the last
// error, Errored shows its kind as well, and Closed its reason; without a record the bare state
// name is left.
std::string connection_state_text(const NodePeerConnectionInfo& c) {
  switch (c.state) {
    case NodePeerConnectionState::Connecting:
      return c.last_error ? fmt::format("Connecting (Last error: {})", c.last_error->message)
                          : "Connecting";
    case NodePeerConnectionState::Connected:
      return "Connected";
    case NodePeerConnectionState::Closed:
      return c.close_reason ? fmt::format("Closed ({})", c.close_reason->to_string()) : "Closed";
    case NodePeerConnectionState::Errored:
      return c.last_error ? fmt::format("Errored ({}: {})", to_string(c.last_error->kind),
                                        c.last_error->message)
                          : "Errored";
  }
  return "";
}

// One node-peer block, with the report's indentation.
std::string node_peer_body(const PubKey& k, const NodePeerInfo& n,
                           const std::set<std::string>* names, const PeerIndex& index,
                           bool include_secrets) {
  std::string out;
  // A null or empty set of names leaves the public key alone in the heading.
  if (names && !names->empty()) {
    out += fmt::format("  {} ({}):\n", k.to_string(), fmt::join(*names, ", "));
  } else {
    out += fmt::format("  {}:\n", k.to_string());
  }
  out += fmt::format("    TX: {}\n", format_ago(n.last_tx_ms));
  out += fmt::format("    RX: {}\n", format_ago(n.last_rx_ms));
  out += "    Signalling:\n";
  out += fmt::format("      Offer TX: {}\n", format_ago(n.last_signal_offer_ms));
  endpoints(out, n.signal_offer_tx_candidate_addresses, n.relay_candidate_addresses);
  if (!n.next_signal_offer) {
    out += fmt::format("      Next Offer TX: {}\n", kVerboseDash);
  } else {
    std::string t = format_until(n.next_signal_offer->in_ms);
    // Only these two cadences add a suffix; any other value leaves the time as it is.
    if (n.next_signal_offer->cadence == SignalOfferCadence::Establish) {
      t = fmt::format("{} (establish cadence)", t);
    } else if (n.next_signal_offer->cadence == SignalOfferCadence::Rediscovery) {
      t = fmt::format("{} (rediscovery cadence)", t);
    }
    out += fmt::format("      Next Offer TX: {}\n", t);
  }
  out += fmt::format("      Offer RX: {}\n", format_ago(n.last_signal_offer_rx_ms));
  endpoints(out, n.signal_offer_rx_candidate_addresses, n.relay_candidate_addresses);
  if (n.connections.empty()) {
    out += "    QUIC Connections: None\n";
    return out;
  }
  out += "    QUIC Connections:\n";
  for (const auto& c : n.connections) {
    // The id is printed in hexadecimal, so 26 becomes Connection 0x1a.
    std::string label = c.stable_id ? fmt::format("Connection 0x{:x}", *c.stable_id) : "Connection";
    if (c.preferred) label += " (preferred)";
    out += fmt::format("      {}:\n", label);
    out += fmt::format("        {} -> {}:\n", c.local_ip ? c.local_ip->to_string() : kVerboseDash,
                       c.remote_addr.to_string());
    out += fmt::format("          State: {}\n", connection_state_text(c));
    if (c.side)
      out += fmt::format("          Side: {}\n", *c.side == Side::Client ? "client" : "server");
    // The local address list decides whether the whole NAT traversal part appears, including the
    // remote addresses and both initiation times.
    if (c.local_nat_traversal_addresses) {
      out += "          NAT Traversal:\n";
      out += fmt::format("            Local addresses: {}\n",
                         format_address_list(*c.local_nat_traversal_addresses));
      out += fmt::format("            Last local initiation: {}\n",
                         format_ago(c.last_local_nat_traversal_initiated_ms));
      out += fmt::format("            Remote addresses: {}\n",
                         c.remote_nat_traversal_addresses
                             ? format_address_list(*c.remote_nat_traversal_addresses)
                             : kVerboseDash);
      out += fmt::format("            Last remote initiation: {}\n",
                         format_ago(c.last_remote_nat_traversal_initiated_ms));
    }
    out += fmt::format("          Max datagram size: {}\n",
                       c.max_datagram_size ? std::to_string(*c.max_datagram_size) : kVerboseDash);
    if (c.udp_tx) out += udp_line("          ", "TX", *c.udp_tx);
    if (c.udp_rx) out += udp_line("          ", "RX", *c.udp_rx);
    if (c.paths && !c.paths->empty()) {
      out += "          Paths:\n";
      for (const auto& p : *c.paths) {
        // Unlike the paths of super peers, these are classified one by one from the peer's relay
        // candidates, the connection and the super peer index, so each can get a MASQUE line.
        path_lines(out, "        ", p,
                   classify_path_tunnel(n.relay_candidate_addresses, c, p, index, include_secrets));
      }
    }
  }
  return out;
}

}  // namespace

// Joining an empty list would leave the line blank after its label, so that case gives the dash.
std::string format_address_list(const std::vector<SocketAddr>& addresses) {
  if (addresses.empty()) return kVerboseDash;
  std::vector<std::string> t;
  for (const auto& a : addresses) t.push_back(a.to_string());
  return fmt::format("{}", fmt::join(t, ", "));
}

// Cuts a nested error down to its cause. A quoted reason anywhere in the text wins at once;
// otherwise known prefixes are taken off the front until none matches. From "Connection error:
// signal stream read error: reset" the first pass removes the first prefix and the second pass the
// next one, which leaves "reset".
std::string simplify_connect_error(std::string_view e) {
  if (auto q = extract_quoted_reason(e)) return *q;
  static constexpr std::string_view kPrefixes[] = {"super peer tunnel closed: ",
                                                   "signal stream read error: ",
                                                   "signal stream write error: ",
                                                   "h2 signal stream read error: ",
                                                   "h2 signal connection error: ",
                                                   "Connection error: ",
                                                   "Local error: "};
  // Another pass is needed because removing a prefix can uncover one that stands earlier in the
  // list. Each hit shortens e, so the loop comes to an end.
  for (bool again = true; again;) {
    again = false;
    for (auto p : kPrefixes) {
      if (e.starts_with(p)) {
        e.remove_prefix(p.size());
        again = true;
      }
    }
  }
  if (auto q = extract_quoted_reason(e)) return *q;
  return std::string(e);
}

// Takes the largest unit first, passes the remainder on and skips units that come out as zero.
// 90061001 ms is 90061 s and 1 ms, which gives 1day 1h 1m 1s 1ms. A year counts as 365.25 days and
// a month as 30.44 days, so long spans do not follow the calendar.
std::string format_duration_ms(std::uint64_t ms) {
  // Zero would add no part at all and give an empty text.
  if (ms == 0) return "0s";
  std::uint64_t secs = ms / 1000, rest_ms = ms % 1000;
  struct Unit {
    std::uint64_t size;
    const char* name;
    bool plural;
  };
  static constexpr Unit kUnits[] = {{31557600, "year", true}, {2630016, "month", true},
                                    {86400, "day", true},     {3600, "h", false},
                                    {60, "m", false},         {1, "s", false}};
  std::vector<std::string> parts;
  for (const auto& u : kUnits) {
    std::uint64_t n = secs / u.size;
    secs %= u.size;
    if (n == 0) continue;
    // Only the units spelled out take a plural s: 172800 s gives 2days, while 7200 s gives 2h.
    parts.push_back(fmt::format("{}{}{}", n, u.name, u.plural && n > 1 ? "s" : ""));
  }
  if (rest_ms) parts.push_back(fmt::format("{}ms", rest_ms));
  return fmt::format("{}", fmt::join(parts, " "));
}

// Compares the current with the desired state item by item: an item that agrees is written once,
// one that differs twice, under Current and Desired. The block starts at column zero, and
// render_verbose_status indents it.
std::string render_network_status(const NetworkInfo& n) {
  std::string out;
  const auto& c = n.current_state;
  const auto& d = n.desired_state;
  out += fmt::format("Name: {}\n", n.name.value_or("None"));
  out += fmt::format("Disabled: {}\n", n.disabled ? "true" : "false");
  out += fmt::format("Status: {}\n", state_debug(n.status));
  if (n.running_from_last_known_config) {
    out += fmt::format("Running From: Last-known config ({})\n", "known-networks.toml");
  }
  auto net_text = [](const Ipv4Net& v) { return v.to_string(); };
  if (c.ip == d.ip) {
    out += fmt::format("IP: {}\n", applied_text(c.ip, net_text));
  } else {
    out += fmt::format("IP:\n  Current: {}\n  Desired: {}\n", applied_text(c.ip, net_text),
                       applied_text(d.ip, net_text));
  }
  if (c.ipv6_blackhole.applied || c.ipv6_blackhole.error || d.ipv6_blackhole.applied) {
    if (c.ipv6_blackhole == d.ipv6_blackhole) {
      out += fmt::format("IPv6: {}\n", blackhole_text(c.ipv6_blackhole));
    } else {
      out += fmt::format("IPv6:\n  Current: {}\n  Desired: {}\n", blackhole_text(c.ipv6_blackhole),
                         blackhole_text(d.ipv6_blackhole));
    }
  }
  if (auto dns = dns_server(n)) out += fmt::format("DNS Server: {}\n", dns->to_string());
  out += n.dns_disabled_reason
             ? fmt::format("DNS: disabled ({})\n", n.dns_disabled_reason->to_string())
             : "DNS: enabled\n";
  out += "Effective Policies:\n";
  if (n.policies.empty()) {
    out += "  Empty\n";
  } else {
    std::vector<std::vector<std::string>> rows;
    for (const auto& p : n.policies)
      rows.push_back({p.source_groups, p.destination_groups, p.rules, p.conditions});
    write_table(
        out, "  ",
        {{"Source Groups", 13}, {"Destination Groups", 18}, {"Rules", 5}, {"Conditions", 10}},
        rows);
  }
  // One name source serves the Current and the Desired tables alike, so a peer has the same name
  // in both.
  const HostnameMap* hosts = hostname_source(n);
  // Taken from the current state alone. While no IP is applied it stays unset; then no peer is
  // left out as this node, and no domain route counts as served here.
  std::optional<Ipv4Addr> own;
  if (c.ip.applied) own = c.ip.applied->addr;
  // Compared once, as both headings below are filled from the same rules.
  bool rules_same = item_eq(c.access_rules, d.access_rules, rules_equal);
  // Outbound rules give the nodes that this one can reach, inbound rules the nodes that can reach
  // it.
  for (auto [heading, dir] : {std::pair{"Accessible Nodes:", network::AccessDirection::Out},
                              std::pair{"Nodes with Access:", network::AccessDirection::In}}) {
    out += fmt::format("{}\n", heading);
    if (rules_same) {
      node_access_table(out, n, c.access_rules, hosts, own, dir, "  ");
    } else {
      out += "  Current:\n";
      node_access_table(out, n, c.access_rules, hosts, own, dir, "    ");
      out += "  Desired:\n";
      node_access_table(out, n, d.access_rules, hosts, own, dir, "    ");
    }
  }
  // Domain routes are split by gateway: those through this node's own address are served here, the
  // others are reached through another node. The pointers refer into n.domain_routes, which does
  // not change while they are in use. There is no current or desired variant of these routes, so
  // both tables show the same domain rows.
  std::vector<const DomainRouteInfo*> accessible;
  std::vector<std::string> served;
  for (const auto& r : n.domain_routes) {
    if (own && r.gateway == *own) {
      served.push_back(r.destination);
    } else {
      accessible.push_back(&r);
    }
  }
  out += "Accessible Resources:\n";
  if (item_eq(c.routes, d.routes, routes_equal)) {
    accessible_resources(out, n, c.routes, accessible, "  ");
  } else {
    out += "  Current:\n";
    accessible_resources(out, n, c.routes, accessible, "    ");
    out += "  Desired:\n";
    accessible_resources(out, n, d.routes, accessible, "    ");
  }
  out += "Served Resources:\n";
  if (c.forwardings == d.forwardings) {
    served_resources(out, c.forwardings, served, "  ");
  } else {
    out += "  Current:\n";
    served_resources(out, c.forwardings, served, "    ");
    out += "  Desired:\n";
    served_resources(out, d.forwardings, served, "    ");
  }
  if (!n.ignored_destinations.empty()) {
    std::vector<std::string> t;
    for (const auto& i : n.ignored_destinations) t.push_back(i.to_string());
    out += fmt::format("Ignored Destinations: {}\n", fmt::join(t, ", "));
  }
  return out;
}

// Assembles the whole report. While the agent is not Connected, kAgentDown takes the place of the
// controller connection status, the super peers, the node peers and the networks; the
// configuration is still written.
std::string render_verbose_status(const AgentStatus& s, bool include_secrets) {
  std::string out;
  bool up = s.agent_status == ConnectionState::Connected;
  const auto& b = s.version_info;
  out += "Info:\n";
  out += fmt::format("  Version: {} ({})\n", b.version, b.commit_text());
  out += fmt::format("  Built: {}\n", b.build_timestamp);
  // b.debug is a text, not a flag: anything other than "true" reads as release.
  out += fmt::format("  Profile: {}\n", b.debug == "true" ? "debug" : "release");
  out += fmt::format("  Features: {}\n", b.features);
  if (s.update_version) out += fmt::format("  Update Available: {}\n", *s.update_version);
  if (s.update_status) out += fmt::format("  Update Status: {}\n", to_string(*s.update_status));
  out += fmt::format("  Agent Status: {}\n\n", to_string(s.agent_status));

  out += "Config:\n";
  out += fmt::format("  Config Path: {}\n", s.config_path);
  out += "  Identity:\n";
  // A snapshot read from a local API reply has no secret key (its seed is all zeros).
  auto seed = s.opts.id.sk.seed();
  bool has_secret = std::any_of(seed.begin(), seed.end(), [](auto b) { return b != 0; });
  out += include_secrets && has_secret ? fmt::format("    Secret Key: {}\n", s.opts.id.sk.to_hex())
                                       : "    Secret Key: ****\n";
  out += fmt::format("    Public Key: {}\n", s.opts.id.pk.to_string());
  out += "  UDP:\n";
  std::vector<std::string> addrs;
  for (const auto& a : s.opts.udp_addrs) addrs.push_back(ip_text(a));
  out += fmt::format("    Addresses: {}\n", fmt::join(addrs, ", "));
  out += fmt::format("    Port: {}\n", port_origin(s));
  out += "    Portmapping:\n";
  std::vector<std::string> protocols;
  for (auto p : s.opts.portmapping)
    protocols.push_back(p == 0 ? "UPnP" : p == 1 ? "PCP" : "NAT-PMP");
  out += fmt::format(
      "      Enabled Protocols (in no particular order): {}\n",
      protocols.empty() ? std::string("(none)") : fmt::format("{}", fmt::join(protocols, ", ")));
  // A missing state has two readings: a connected agent that did not report it, or an agent that
  // is down.
  if (!s.portmapping) {
    out += fmt::format("      State: {}\n",
                       up ? "unknown (not reported by this agent version)" : kAgentDown);
  } else {
    using PK = PortmappingState::Kind;
    switch (s.portmapping->kind) {
      case PK::NotEnabled:
        out += "      State: not enabled (nothing was ever requested)\n";
        break;
      case PK::Disabled:
        out += fmt::format("      State: disabled ({})\n", s.portmapping->reason);
        break;
      case PK::Active:
        out += "      State: active\n";
        out += fmt::format("      External Endpoint: {}\n",
                           s.portmapping->external_endpoint
                               ? format_endpoint(*s.portmapping->external_endpoint)
                               : kVerboseDash + " (no mapping)");
        out += fmt::format("      Next Request: {}\n",
                           format_until(s.portmapping->next_request_in_ms));
        break;
    }
  }
  out += "  Super Peers:\n";
  if (s.super_peers.empty()) {
    out += "    (none; determined by the enabled networks)\n";
  } else {
    // Lists just the URLs; the state of each super peer follows in its own section.
    for (const auto& [url, p] : s.super_peers)
      out += fmt::format("    {}\n", masked_url(url, include_secrets));
  }
  out += fmt::format("  MTU: {}\n", s.opts.mtu);
  out += fmt::format("  DNS: {}\n", s.dns_disabled ? "disabled" : "enabled");
  out += fmt::format("  Housekeeping Interval: {}\n",
                     format_duration_ms(s.opts.housekeeping_interval));

  const auto& ctl = s.controller;
  out += "Controller:\n";
  out += fmt::format("  URL: {}\n", ctl.url);
  out += fmt::format("  Auth URL: {}\n", ctl.auth_url);
  if (ctl.display_login_email) {
    out += fmt::format("  Logged in as: {}\n", *ctl.display_login_email);
  } else {
    // With no email on record, the login is inferred from the controller connection: Ok means Yes,
    // and the other kinds, Initializing and Err included, mean No.
    out += ctl.connection_status.kind == ControllerConnectionState::Kind::Ok ? "  Logged in: Yes\n"
                                                                             : "  Logged in: No\n";
  }
  if (ctl.shared_secret) {
    out += include_secrets ? fmt::format("  HMAC Auth Shared Secret: {}\n", *ctl.shared_secret)
                           : "  HMAC Auth Shared Secret: ****\n";
  } else {
    out += "  HMAC Auth Shared Secret: None\n";
  }
  if (!up) {
    out += fmt::format("  Connection Status: {}\n", kAgentDown);
  } else {
    using CK = ControllerConnectionState::Kind;
    switch (ctl.connection_status.kind) {
      case CK::Initializing:
        out += "  Connection Status: Initializing\n";
        break;
      case CK::LoggedOut:
        out += "  Connection Status: LoggedOut\n";
        break;
      case CK::Ok:
        out += "  Connection Status: Ok\n";
        break;
      case CK::Err:
        out += fmt::format("  Connection Status: Err: {}\n", ctl.connection_status.error);
        break;
    }
  }
  out += "\n";

  if (!up) {
    out += fmt::format("Super Peers:\n  {}\nNode Peers:\n  {}\n", kAgentDown, kAgentDown);
  } else {
    if (s.super_peers.empty()) {
      out += "Super Peers: None\n";
    } else {
      out += "Super Peers:\n";
      for (const auto& [url, p] : s.super_peers) super_peer_block(out, url, p, include_secrets);
    }
    if (s.node_peers.empty()) {
      out += "Node Peers: None\n";
    } else {
      // Collects the host names of each key across all networks. A node found in two networks
      // under different domains gets both names, and the set drops repeated names and gives a
      // fixed order.
      std::map<PubKey, std::set<std::string>> names;
      for (const auto& [url, n] : s.networks) {
        if (const auto* hosts = hostname_source(n)) {
          for (const auto& [addr, h] : *hosts)
            names[h.public_key].insert(fmt::format("{}.{}", h.hostname, network_domain(n)));
        }
      }
      // Built once before the loop, as the path classification of every node peer looks at the
      // same super peers.
      auto index = build_peer_index(s.super_peers);
      out += "Node Peers:\n";
      for (const auto& [k, n] : s.node_peers) {
        // A key without host names is passed on as null. The map does not change in this loop, so
        // the pointer to its set stays valid during the call.
        auto it = names.find(k);
        out +=
            node_peer_body(k, n, it == names.end() ? nullptr : &it->second, index, include_secrets);
      }
    }
  }
  out += "\n";
  out += fmt::format("TUN Device: {}\n", s.tun_device_name.value_or("None"));
  if (s.tun_device_counters) {
    out += fmt::format("  Oversized Packets Dropped: {}\n", s.tun_device_counters->oversized_reads);
    out += fmt::format("  Writes Refused: {}\n", s.tun_device_counters->refused_writes);
  }
  out += fmt::format("System DNS Server: {}\n",
                     s.system_dns_server_ip ? s.system_dns_server_ip->to_string() : "None");
  out += "\n";
  out += "Networks:\n";
  // Networks is the last section, so the report can end here when the agent is down.
  if (!up) {
    out += fmt::format("  {}\n", kAgentDown);
    return out;
  }
  for (const auto& [url, n] : s.networks) {
    out += fmt::format("  {}:\n", include_secrets && n.config_url_with_credentials
                                      ? *n.config_url_with_credentials
                                      : url);
    // The shift keeps the inner layout: a line at column zero lands at four, two deeper than the
    // URL, and a table row indented by two lands at six.
    indent_block(out, render_network_status(n), "    ");
  }
  return out;
}

}  // namespace tavrine_agent::agent::status::report
