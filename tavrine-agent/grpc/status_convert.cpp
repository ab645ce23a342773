/*
 * Converts the agent's status snapshot into the GetStatus reply and such a reply back into a
 * snapshot. status_to_proto walks the snapshot from the top through one small converter per nested
 * type and has no error result. status_from_proto makes the same walk in reverse, but parses and
 * checks the texts, numbers and required parts, and the first problem ends the whole conversion
 * with an error text. The two directions share no state, yet they must agree on enum numbers,
 * variant positions and which parts have to be present, so a change to one converter usually needs
 * the same change in its counterpart.
 */
#include "tavrine-agent/grpc/status_convert.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>

namespace tavrine_agent::grpc {
namespace {

namespace av1 = ::proto::agent::v1;
namespace st = agent::status;
namespace ip = tavrine_controller_api::ip;
using st::PubKey;

// Shifts a model enum up by one for the message, so the enumerator with value 0 travels as 1 and a
// plain 0 stays free for a field that was not set. enum_of undoes the shift. Both rely on the
// model enumerators being numbered from 0 without gaps, so inserting one in the middle changes the
// numbers on the wire.
template <typename E>
std::int32_t num(E e) {
  return static_cast<std::int32_t>(e) + 1;
}

// An unset value stays unset instead of turning into a number, which lets the reader tell unknown
// from the first enumerator.
template <typename E>
std::optional<std::int32_t> num(const std::optional<E>& e) {
  if (!e) return std::nullopt;
  return num(*e);
}

std::string text(const tavrine_p2p_proto::node::IpAddr& a) {
  return base::to_string(a);
}

std::vector<std::string> texts(const std::vector<st::SocketAddr>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& a : list) out.push_back(a.to_string());
  return out;
}

// Wraps the list in a message of its own because a repeated field cannot show whether it was set.
// Thus no list and an empty list stay different, and nat_list restores the same difference.
std::optional<av1::SocketAddressList> address_list(
    const std::optional<std::vector<st::SocketAddr>>& list) {
  if (!list) return std::nullopt;
  return av1::SocketAddressList{texts(*list)};
}

av1::UdpStats udp(const st::UdpStats& s) {
  return av1::UdpStats{s.datagrams, s.bytes, s.ios};
}

// Fills stats for each path, even when the counters are all zero, because path_from_proto refuses
// a path without them.
av1::ConnectionPathStats path_to_proto(const st::ConnectionPathInfo& p) {
  av1::ConnectionPathStats out;
  out.id = p.id;
  out.remote_addr = p.remote_addr.to_string();
  out.via_masque = p.via_masque;
  out.local_status = num(p.local_status);
  out.remote_status = num(p.remote_status);
  if (p.observed_addr) out.observed_addr = p.observed_addr->to_string();
  out.last_abandon_reason = p.last_abandon_reason;
  const auto& s = p.stats;
  // Positional initialization: the values must stay in the field order of the message. Several
  // neighbours are plain counters, so a swap could compile and merely report wrong figures.
  out.stats = av1::PathStats{s.rtt_ms,
                             udp(s.udp_tx),
                             udp(s.udp_rx),
                             s.cwnd,
                             s.congestion_events,
                             s.lost_packets,
                             s.lost_bytes,
                             s.sent_plpmtud_probes,
                             s.lost_plpmtud_probes,
                             s.black_holes_detected,
                             s.current_mtu};
  out.masque_proxy = p.masque_proxy;
  return out;
}

// Both UDP counter groups are set without a condition, since connection_from_proto treats either
// one as required. The two address lists keep their own presence through address_list.
av1::ConnectionStats connection_to_proto(const st::ConnectionInfo& c) {
  av1::ConnectionStats out;
  out.side = num(c.side);
  out.max_datagram_size = c.max_datagram_size;
  out.udp_tx = udp(c.udp_tx);
  out.udp_rx = udp(c.udp_rx);
  out.paths.reserve(c.paths.size());
  for (const auto& p : c.paths) out.paths.push_back(path_to_proto(p));
  out.local_nat_traversal_addresses = address_list(c.local_nat_traversal_addresses);
  out.remote_nat_traversal_addresses = address_list(c.remote_nat_traversal_addresses);
  return out;
}

av1::SuperPeerTransportStats transport_to_proto(const st::SuperPeerTransportInfo& t) {
  return av1::SuperPeerTransportStats{t.signal_stream_ready, t.masque_tunnel_ready,
                                      t.connect_attempt_in_progress, t.last_connect_error,
                                      t.last_close_reason};
}

// Writes the h2 and h3 parts in every case, even for a transport that has not connected, because
// super_peer_from_proto fails when either part or its transport is missing. What is optional is
// the connection inside: the tunnel connection and the QUIC connection are set just when the
// snapshot has one.
av1::SuperPeerStats super_peer_to_proto(const st::SuperPeerInfo& s) {
  av1::SuperPeerStats out;
  out.relay_public_addresses = texts(s.relay_public_addresses);
  if (s.tunnel_connection) out.tunnel_connection = connection_to_proto(*s.tunnel_connection);
  out.masque_connections.reserve(s.masque_connections.size());
  for (const auto& [key, conn] : s.masque_connections) {
    // The map or list key becomes a text field of the entry; the reader parses it back into a key
    // and pairs it with the connection.
    out.masque_connections.push_back(
        av1::MasqueConnection{key.to_string(), connection_to_proto(conn)});
  }
  out.connect_attempt_in_progress = s.connect_attempt_in_progress;
  out.last_connect_error = s.last_connect_error;
  av1::SuperPeerH2Stats h2;
  h2.transport = transport_to_proto(s.h2.transport);
  // The 16-bit port is widened to the message's integer type here; port16 checks the range on the
  // way back.
  if (s.h2.advertised_h3_port) h2.advertised_h3_port = *s.h2.advertised_h3_port;
  out.h2 = std::move(h2);
  av1::SuperPeerH3Stats h3;
  h3.transport = transport_to_proto(s.h3.transport);
  if (s.h3.quic_connection) h3.quic_connection = connection_to_proto(*s.h3.quic_connection);
  out.h3 = std::move(h3);
  out.active_masque_transport = num(s.active_masque_transport);
  return out;
}

// Unlike connection_to_proto, this leaves out the UDP counters and the path list when the snapshot
// has none, and node_connection_from_proto accepts their absence. It serves both the single
// connection of a peer and the entries of its connections list.
av1::NodePeerConnectionStatus node_connection_to_proto(const st::NodePeerConnectionInfo& c) {
  av1::NodePeerConnectionStatus out;
  if (c.local_ip) out.local_ip = c.local_ip->to_string();
  out.remote_addr = c.remote_addr.to_string();
  out.side = num(c.side);
  out.candidate_kind = num(c.candidate_kind);
  out.state = num(c.state);
  out.max_datagram_size = c.max_datagram_size;
  if (c.udp_tx) out.udp_tx = udp(*c.udp_tx);
  if (c.udp_rx) out.udp_rx = udp(*c.udp_rx);
  // The extra list message keeps paths that are unknown apart from paths that are known to be
  // none.
  if (c.paths) {
    av1::ConnectionPathStatsList list;
    list.paths.reserve(c.paths->size());
    for (const auto& p : *c.paths) list.paths.push_back(path_to_proto(p));
    out.paths = std::move(list);
  }
  out.preferred = c.preferred;
  if (c.last_error)
    out.last_error = av1::NodePeerConnectionError{num(c.last_error->kind), c.last_error->message};
  if (c.close_reason) {
    av1::NodePeerConnectionCloseReason r;
    using K = st::ConnectionCloseReason::Kind;
    const auto& cr = *c.close_reason;
    // Each kind selects the variant position one above its place in this switch: IdleTimeout is 1
    // and VersionMismatch is 6. node_connection_from_proto computes the kind as position minus
    // one, so the enumerators, these positions and the message's alternatives must keep the same
    // order. Position 0 means that no alternative is set.
    switch (cr.kind) {
      case K::IdleTimeout:
        // An emplace without arguments still matters: it selects the alternative, and that choice
        // is the whole information for kinds without a payload.
        r.reason.emplace<1>();
        break;
      case K::LocallyClosed:
        r.reason.emplace<2>();
        break;
      case K::Reset:
        r.reason.emplace<3>();
        break;
      case K::ApplicationClosed:
        // The application close carries application_code, the transport close below
        // transport_code; both share the reason text of the snapshot.
        r.reason.emplace<4>(
            av1::NodePeerConnectionApplicationClosed{cr.application_code, cr.reason});
        break;
      case K::TransportClosed:
        r.reason.emplace<5>(av1::NodePeerConnectionTransportClosed{cr.transport_code, cr.reason});
        break;
      case K::VersionMismatch:
        r.reason.emplace<6>();
        break;
    }
    out.close_reason = std::move(r);
  }
  out.local_nat_traversal_addresses = address_list(c.local_nat_traversal_addresses);
  out.remote_nat_traversal_addresses = address_list(c.remote_nat_traversal_addresses);
  out.last_local_nat_traversal_initiated_ms = c.last_local_nat_traversal_initiated_ms;
  out.last_remote_nat_traversal_initiated_ms = c.last_remote_nat_traversal_initiated_ms;
  out.stable_id = c.stable_id;
  return out;
}

// Sends the single connection as well as the full list. The reader uses the first to fill the
// second when the list arrives empty.
av1::NodePeerStatus node_peer_to_proto(const st::NodePeerInfo& n) {
  av1::NodePeerStatus out;
  if (n.connection) out.connection = node_connection_to_proto(*n.connection);
  out.last_tx_ms = n.last_tx_ms;
  out.last_rx_ms = n.last_rx_ms;
  out.relay_candidate_addresses = texts(n.relay_candidate_addresses);
  out.last_signal_offer_ms = n.last_signal_offer_ms;
  out.last_signal_offer_rx_ms = n.last_signal_offer_rx_ms;
  out.signal_offer_tx_candidate_addresses = texts(n.signal_offer_tx_candidate_addresses);
  out.signal_offer_rx_candidate_addresses = texts(n.signal_offer_rx_candidate_addresses);
  out.connections.reserve(n.connections.size());
  for (const auto& c : n.connections) out.connections.push_back(node_connection_to_proto(c));
  if (n.next_signal_offer) {
    out.next_signal_offer =
        av1::NodePeerNextSignalOffer{n.next_signal_offer->in_ms, num(n.next_signal_offer->cadence)};
  }
  out.wanted = n.wanted;
  return out;
}

// Flattens the map into entries that carry their own address. The reader rebuilds the map from
// these and fails on an address that occurs twice.
av1::HostnameList hostnames_to_proto(const st::HostnameMap& m) {
  av1::HostnameList out;
  out.entries.reserve(m.size());
  for (const auto& [addr, h] : m) {
    out.entries.push_back(
        av1::HostnameEntry{addr.to_string(), h.hostname, h.public_key.to_string()});
  }
  return out;
}

std::vector<std::string> key_texts(const std::vector<PubKey>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(k.to_string());
  return out;
}

// Flattens one rule with its networks and keys as text. Direction and action use numbers written
// out by hand rather than num, so access_rule_from_proto has to list the same numbers.
av1::EffectiveAccessRule access_rule_to_proto(const network::EffectiveAccessRule& r) {
  av1::EffectiveAccessRule out;
  out.direction = r.direction == network::AccessDirection::In ? 1 : 2;
  out.source = r.source.to_string();
  out.dest = r.dest.to_string();
  out.public_key = r.public_key.to_string();
  using K = network::AccessAction::Kind;
  switch (r.action.kind) {
    case K::AllowAll:
      out.action = 1;
      break;
    case K::Deny:
      out.action = 2;
      break;
    case K::Allow:
      out.action = r.action.rules.empty() ? 3 : 1;
      break;
  }
  out.gateway_pool = key_texts(r.gateway_pool);
  return out;
}

// Converts one state, either the desired or the current one. Its parts follow one pattern: applied
// is set when the snapshot has a value, and error is copied beside it, so a part can carry both.
// The ip, access rule, route, forwarding and hostname messages are set even when empty, because
// agent_state_from_proto reports a missing one as an error.
av1::AgentState agent_state_to_proto(const st::NetworkAppliedState& s) {
  av1::AgentState out;
  av1::AppliedIpv4NetStatus ipst;
  if (s.ip.applied) ipst.applied = s.ip.applied->to_string();
  ipst.error = s.ip.error;
  out.ip = std::move(ipst);

  av1::AppliedEffectiveAccessRuleListStatus rules;
  if (s.access_rules.applied) {
    av1::EffectiveAccessRuleList list;
    list.entries.reserve(s.access_rules.applied->size());
    // The table key is dropped, as it consists of the rule's own direction, source and dest; the
    // reader builds it again from those.
    for (const auto& [key, r] : *s.access_rules.applied)
      list.entries.push_back(access_rule_to_proto(r));
    rules.applied = std::move(list);
  }
  rules.error = s.access_rules.error;
  out.access_rules = std::move(rules);

  av1::AppliedEffectiveRoutingListStatus routes;
  if (s.routes.applied) {
    av1::EffectiveRoutingList list;
    list.entries.reserve(s.routes.applied->size());
    for (const auto& [dest, r] : *s.routes.applied) {
      // Here too the destination comes from the route itself, and the map key is left out.
      list.entries.push_back(av1::EffectiveRoute{r.dest.to_string(), r.gw.to_string(),
                                                 r.gw_pk.to_string(), key_texts(r.pool)});
    }
    routes.applied = std::move(list);
  }
  routes.error = s.routes.error;
  out.routes = std::move(routes);

  av1::AppliedEffectiveForwardingListStatus fw;
  if (s.forwardings.applied) {
    av1::EffectiveForwardingList list;
    list.destinations.reserve(s.forwardings.applied->size());
    for (const auto& n : *s.forwardings.applied) list.destinations.push_back(n.to_string());
    fw.applied = std::move(list);
  }
  fw.error = s.forwardings.error;
  out.forwardings = std::move(fw);

  av1::AppliedHostnameListStatus hn;
  if (s.hostnames.applied) hn.applied = hostnames_to_proto(*s.hostnames.applied);
  hn.error = s.hostnames.error;
  out.hostnames = std::move(hn);

  av1::AppliedIpv6BlackholeStatus bh;
  // The flag is sent only as true. When it is left unset, agent_state_from_proto reads it as
  // false.
  if (s.ipv6_blackhole.applied) bh.applied = true;
  bh.error = s.ipv6_blackhole.error;
  out.ipv6_blackhole = std::move(bh);
  return out;
}

// Converts one network; its URL is not part of the result, because status_to_proto places it next
// to this status in the entry. Both states and the health message are set without a condition, as
// the reader requires all three.
av1::NetworkStatus network_to_proto(const st::NetworkInfo& n) {
  av1::NetworkStatus out;
  out.disabled = n.disabled;
  out.name = n.name;
  av1::NetworkHealth health;
  using K = st::NetworkState::Kind;
  // States without text go into alternative 1 as the numbers 1 to 5, while the two errors that
  // carry a message use alternatives 2 and 3. RetrieveConfigError stands between Pending and
  // NotAMemberError but takes no number, so num would not fit here. kStates in networks_from_proto
  // holds the same numbering and must change together with this switch.
  switch (n.status.kind) {
    case K::Initializing:
      health.status.emplace<1>(1);
      break;
    case K::Disabled:
      health.status.emplace<1>(2);
      break;
    case K::Ok:
      health.status.emplace<1>(3);
      break;
    case K::Pending:
      health.status.emplace<1>(4);
      break;
    case K::RetrieveConfigError:
      health.status.emplace<2>(n.status.text);
      break;
    case K::NotAMemberError:
      health.status.emplace<1>(5);
      break;
    case K::InvalidConfigError:
      health.status.emplace<3>(n.status.text);
      break;
  }
  out.status = std::move(health);
  out.desired_state = agent_state_to_proto(n.desired_state);
  out.current_state = agent_state_to_proto(n.current_state);
  out.domain_routes.reserve(n.domain_routes.size());
  for (const auto& r : n.domain_routes) {
    out.domain_routes.push_back(av1::DomainRouteStatus{r.destination, r.gateway.to_string(),
                                                       r.gateway_public_key.to_string(),
                                                       r.gateway_hostname});
  }
  out.policies.reserve(n.policies.size());
  for (const auto& p : n.policies) {
    out.policies.push_back(
        av1::PolicyStatus{p.source_groups, p.destination_groups, p.conditions, p.rules});
  }
  out.config_url_with_credentials = n.config_url_with_credentials;
  for (const auto& [key, a] : n.peer_activity) {
    // The map key has to be text in the message. On the way back a key that does not parse is
    // dropped silently, in contrast to the other key fields.
    out.peer_activity.emplace(key.to_string(),
                              av1::NodePeerNetworkActivity{a.last_tx_ms, a.last_rx_ms});
  }
  out.domain = n.domain;
  out.running_from_last_known_config = n.running_from_last_known_config;
  if (n.node_hostnames) out.node_hostnames = hostnames_to_proto(*n.node_hostnames);
  if (n.dns_disabled_reason) {
    using D = network::DnsDisabledReason::Kind;
    // The reason travels as a word: three fixed ones, or the reason's own text for Other. The
    // group name needs a second field, and without it the reader does not recognize the word group
    // as a Group reason.
    switch (n.dns_disabled_reason->kind) {
      case D::Local:
        out.dns_disabled_reason = "local";
        break;
      case D::Controller:
        out.dns_disabled_reason = "controller";
        break;
      case D::Group:
        out.dns_disabled_reason = "group";
        out.dns_disabled_group = n.dns_disabled_reason->text;
        break;
      case D::Other:
        out.dns_disabled_reason = n.dns_disabled_reason->text;
        break;
    }
  }
  out.ignored_destinations.reserve(n.ignored_destinations.size());
  for (const auto& d : n.ignored_destinations) out.ignored_destinations.push_back(d.to_string());
  return out;
}

}  // namespace

// Builds the reply field by field from a snapshot that it leaves unchanged. Nothing is redacted at
// this point: the secret key, the controller's shared secret and a login token are copied when
// present. The other direction accepts a reply without the secret key.
av1::GetStatusResponse status_to_proto(const st::AgentStatus& s) {
  av1::GetStatusResponse out;
  const auto& b = s.version_info;
  out.version_info = av1::VersionInfo{b.version,         b.git_commit, b.git_dirty,
                                      b.build_timestamp, b.debug,      b.features};

  av1::NodeOptions opts;
  // The secret key goes out as hex and the public key in its text form. status_from_proto checks
  // that the two belong together.
  opts.id = av1::Identity{s.opts.id.sk.to_hex(), s.opts.id.pow, s.opts.id.pk.to_string()};
  opts.udp_addrs.reserve(s.opts.udp_addrs.size());
  for (const auto& a : s.opts.udp_addrs) opts.udp_addrs.push_back(text(a));
  if (s.opts.udp_port) opts.udp_port = *s.opts.udp_port;
  opts.mtu = s.opts.mtu;
  opts.housekeeping_interval = s.opts.housekeeping_interval;
  opts.portmapping.reserve(s.opts.portmapping.size());
  // These are plain small integers, not an enum, so the shift by one is written out. The reader
  // accepts 1 to 3 and stores 0 to 2.
  for (auto p : s.opts.portmapping) opts.portmapping.push_back(static_cast<std::int32_t>(p) + 1);
  opts.super_peer_early_data = s.opts.super_peer_early_data;
  opts.node_peer_early_data = s.opts.node_peer_early_data;
  out.opts = std::move(opts);

  out.super_peers.reserve(s.super_peers.size());
  for (const auto& [url, info] : s.super_peers) {
    out.super_peers.push_back(av1::SuperPeerEntry{url, super_peer_to_proto(info)});
  }
  out.node_peers.reserve(s.node_peers.size());
  for (const auto& [key, info] : s.node_peers) {
    out.node_peers.push_back(av1::NodePeerEntry{key.to_string(), node_peer_to_proto(info)});
  }
  out.dns_disabled = s.dns_disabled;

  av1::ControllerStatus c;
  c.url = s.controller.url;
  c.auth_url = s.controller.auth_url;
  c.display_login_email = s.controller.display_login_email;
  c.shared_secret = s.controller.shared_secret;
  av1::ControllerConnectionStatus cs;
  using CK = st::ControllerConnectionState::Kind;
  // Initializing, LoggedOut and Ok share alternative 1 with the numbers 1 to 3, and Err uses
  // alternative 2 for its text. controller_from_proto turns the number into a kind by subtracting
  // one, so these three must remain the first enumerators, in this order.
  switch (s.controller.connection_status.kind) {
    case CK::Initializing:
      cs.status.emplace<1>(1);
      break;
    case CK::LoggedOut:
      cs.status.emplace<1>(2);
      break;
    case CK::Ok:
      cs.status.emplace<1>(3);
      break;
    case CK::Err:
      cs.status.emplace<2>(s.controller.connection_status.error);
      break;
  }
  c.connection_status = std::move(cs);
  out.controller = std::move(c);

  out.networks.reserve(s.networks.size());
  for (const auto& [url, info] : s.networks) {
    out.networks.push_back(av1::NetworkEntry{url, network_to_proto(info)});
  }
  out.update_version = s.update_version;
  out.update_status = num(s.update_status);
  out.ui_version = s.ui_version;
  out.config_path = s.config_path;
  out.agent_status = num(s.agent_status);
  // No login status at all is different from Idle: the first leaves the field unset, the second
  // sets it with alternative 1.
  if (s.login_status) {
    av1::LoginStatus l;
    const auto& ls = *s.login_status;
    using LK = st::LoginState::Kind;
    switch (ls.kind) {
      case LK::Idle:
        l.state.emplace<1>();
        break;
      case LK::Pending:
        l.state.emplace<2>(
            av1::LoginPending{ls.verification_url, ls.verification_url_complete, ls.user_code});
        break;
      case LK::Failed:
        l.state.emplace<3>(av1::LoginFailed{ls.message});
        break;
      case LK::Succeeded: {
        av1::LoginSucceeded ok;
        // The message field is a plain string without presence, so a missing token becomes an
        // empty one. The reader turns an empty token back into no token.
        ok.access_token = ls.access_token.value_or("");
        ok.email = ls.email;
        l.state.emplace<4>(std::move(ok));
        break;
      }
    }
    out.login_status = std::move(l);
  }
  out.tun_device_name = s.tun_device_name;
  if (s.system_dns_server_ip) out.system_dns_server_ip = s.system_dns_server_ip->to_string();
  // The message stores the opposite of the snapshot's flag. A reply that leaves the field at its
  // default of false therefore reads as notifications enabled.
  out.ui_notifications_disabled = !s.ui_notifications_enabled;
  if (s.bound_udp_port) out.bound_udp_port = *s.bound_udp_port;
  if (s.portmapping) {
    av1::PortmappingStatus p;
    using PK = st::PortmappingState::Kind;
    switch (s.portmapping->kind) {
      case PK::NotEnabled:
        p.state.emplace<1>();
        break;
      case PK::Disabled:
        p.state.emplace<2>(av1::PortmappingDisabled{s.portmapping->reason});
        break;
      case PK::Active: {
        av1::PortmappingActive a;
        // An active mapping may not know its outside address yet; the endpoint is then left out
        // and the state still reads as Active.
        if (s.portmapping->external_endpoint) {
          a.external_endpoint = s.portmapping->external_endpoint->to_string();
        }
        a.next_request_in_ms = s.portmapping->next_request_in_ms;
        p.state.emplace<3>(std::move(a));
        break;
      }
    }
    out.portmapping = std::move(p);
  }
  out.wintun_dll_missing_error = s.wintun_dll_missing_error;
  if (s.tun_device_counters)
    out.tun_device_counters = av1::TunDeviceCounters{s.tun_device_counters->oversized_reads,
                                                     s.tun_device_counters->refused_writes};
  return out;
}

}  // namespace tavrine_agent::grpc

// ------------------------------------------------------------------ reply to snapshot

namespace tavrine_agent::grpc {
namespace {

using Fail = std::unexpected<std::string>;
// Result of each reading step: the value or an error text. Callers pass the text up unchanged, so
// the message made at the point of failure is what the caller of status_from_proto sees.
template <typename T>
using R = std::expected<T, std::string>;

// Used for a part the snapshot cannot do without. The path is written by hand at each call and
// does not hold a list index, so the text tells the field but not which entry of a list failed.
Fail missing(std::string_view path) {
  return Fail(fmt::format("missing {}", path));
}
Fail invalid(std::string_view path) {
  return Fail(fmt::format("invalid {}", path));
}
// The longer form adds the parser's explanation, for example "invalid hostname.ip: " followed by
// the IPv4 error text.
Fail invalid(std::string_view path, std::string_view why) {
  return Fail(fmt::format("invalid {}: {}", path, why));
}

constexpr std::string_view kOutOfRange = "invalid integer: out of range";

R<std::uint16_t> port16(std::uint32_t v) {
  // Checks before the cast, which would silently keep the low 16 bits: 65535 passes, while 65536
  // would otherwise become port 0. The error text names no field, as the function is not told
  // which one it reads.
  if (v > 65535) return Fail(std::string(kOutOfRange));
  return static_cast<std::uint16_t>(v);
}

R<std::optional<std::uint16_t>> port16(const std::optional<std::uint32_t>& v) {
  // No port is a valid answer and differs from port 0, which passes through as a number.
  if (!v) return std::optional<std::uint16_t>();
  auto p = port16(*v);
  if (!p) return Fail(p.error());
  return std::optional<std::uint16_t>(*p);
}

// Message number (from 1) to the model value at that position; `count` values are known.
template <typename E>
R<E> enum_of(std::int32_t n, int count, std::string_view path) {
  // With a count of 2, the number 1 gives the enumerator with value 0 and 2 gives value 1, while 0
  // and 3 are refused. The cast itself checks nothing, so count must be raised when the enum
  // grows, or its new values are refused.
  if (n < 1 || n > count) return invalid(path);
  return static_cast<E>(n - 1);
}

template <typename E>
R<std::optional<E>> enum_of(const std::optional<std::int32_t>& n, int count,
                            std::string_view path) {
  if (!n) return std::optional<E>();
  // The dereferenced value is a plain integer, so this picks the overload above and does not call
  // itself.
  auto e = enum_of<E>(*n, count, path);
  if (!e) return Fail(e.error());
  return std::optional<E>(*e);
}

// Parses a key from text and puts the parser's own explanation behind the field path.
R<PubKey> pub_key(std::string_view t, std::string_view path) {
  auto k = PubKey::from_str(t);
  if (!k) return invalid(path, k.error().message());
  return *k;
}

// Takes an address together with its port; unlike pub_key it reports one fixed explanation for
// whatever went wrong.
R<st::SocketAddr> socket_addr(std::string_view t, std::string_view path) {
  auto a = ip::parse_socket_addr(t);
  if (!a) return invalid(path, ip::kInvalidSocketAddr);
  return *a;
}

// try_collect_status_list: the first failing element ends the list.
template <typename In, typename F>
auto collect(std::vector<In>&& in, F&& f)
    -> R<std::vector<typename std::invoke_result_t<F, In&&>::value_type>> {
  std::vector<typename std::invoke_result_t<F, In&&>::value_type> out;
  // Converts the elements in order and keeps that order in the result. An empty input gives an
  // empty list, not an error.
  out.reserve(in.size());
  for (auto& e : in) {
    // Each element is moved into the converter, so after a failure the input is partly consumed.
    // That does no harm to callers that give up on the reply at the first error.
    auto r = f(std::move(e));
    if (!r) return Fail(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

R<std::vector<st::SocketAddr>> socket_list(std::vector<std::string>&& in, std::string_view path) {
  return collect(std::move(in), [&](std::string&& t) { return socket_addr(t, path); });
}

// Keeps an absent list absent and an empty one empty. The error path is the same fixed word for
// each caller, so it does not tell the local list from the remote one.
R<std::optional<std::vector<st::SocketAddr>>> nat_list(std::optional<av1::SocketAddressList>&& l) {
  if (!l) return std::optional<std::vector<st::SocketAddr>>();
  auto v = socket_list(std::move(l->addresses), "socket_address");
  if (!v) return Fail(v.error());
  return std::optional<std::vector<st::SocketAddr>>(std::move(*v));
}

st::UdpStats udp_of(const av1::UdpStats& u) {
  return st::UdpStats{u.datagrams, u.bytes, u.ios};
}

// Returns the parser's spelling of the URL, not the text received. The super peer and network maps
// use it as their key, so two spellings that parse to the same href count as one entry.
R<std::string> url_text(std::string_view t, std::string_view path) {
  auto u = base::Url::parse(t);
  if (!u) return invalid(path, base::to_string(u.error()));
  return std::string(u->href());
}

// Rebuilds one path and stops at the first bad field, so a path with several faults reports the
// earliest one checked. Both connection converters hand this function to collect.
R<st::ConnectionPathInfo> path_from_proto(av1::ConnectionPathStats&& p) {
  st::ConnectionPathInfo out;
  auto remote = socket_addr(p.remote_addr, "connection_path.remote_addr");
  if (!remote) return Fail(remote.error());
  out.remote_addr = *remote;
  if (p.masque_proxy) {
    auto u = url_text(*p.masque_proxy, "connection_path.masque_proxy");
    if (!u) return Fail(u.error());
    out.masque_proxy = std::move(*u);
  }
  // Both path states are optional; an absent one stays absent, but a number outside 1 to 2 is an
  // error.
  auto local = enum_of<st::PathStatus>(p.local_status, 2, "connection_path.local_status");
  if (!local) return Fail(local.error());
  out.local_status = *local;
  auto remote_status = enum_of<st::PathStatus>(p.remote_status, 2, "connection_path.remote_status");
  if (!remote_status) return Fail(remote_status.error());
  out.remote_status = *remote_status;
  if (p.observed_addr) {
    auto o = socket_addr(*p.observed_addr, "connection_path.observed_addr");
    if (!o) return Fail(o.error());
    out.observed_addr = *o;
  }
  if (!p.stats) return missing("connection_path.stats");
  const auto& s = *p.stats;
  out.stats = st::PathStatsInfo{s.rtt_ms,
                                s.udp_tx ? udp_of(*s.udp_tx) : st::UdpStats{},
                                s.udp_rx ? udp_of(*s.udp_rx) : st::UdpStats{},
                                s.cwnd,
                                s.congestion_events,
                                s.lost_packets,
                                s.lost_bytes,
                                s.sent_plpmtud_probes,
                                s.lost_plpmtud_probes,
                                s.black_holes_detected,
                                s.current_mtu};
  out.id = p.id;
  out.via_masque = p.via_masque;
  out.last_abandon_reason = std::move(p.last_abandon_reason);
  return out;
}

// Used for the tunnel, the QUIC connection and each MASQUE entry, so its error paths say
// connection and not which of these failed.
R<st::ConnectionInfo> connection_from_proto(av1::ConnectionStats&& c) {
  st::ConnectionInfo out;
  auto side = enum_of<st::Side>(c.side, 2, "connection.side");
  if (!side) return Fail(side.error());
  out.side = *side;
  if (!c.udp_tx) return missing("connection.udp_tx");
  if (!c.udp_rx) return missing("connection.udp_rx");
  out.udp_tx = udp_of(*c.udp_tx);
  out.udp_rx = udp_of(*c.udp_rx);
  // One bad path fails the entire connection, and through it the entire reply; there is no partial
  // result.
  auto paths = collect(std::move(c.paths), path_from_proto);
  if (!paths) return Fail(paths.error());
  out.paths = std::move(*paths);
  auto local = nat_list(std::move(c.local_nat_traversal_addresses));
  if (!local) return Fail(local.error());
  out.local_nat_traversal_addresses = std::move(*local);
  auto remote = nat_list(std::move(c.remote_nat_traversal_addresses));
  if (!remote) return Fail(remote.error());
  out.remote_nat_traversal_addresses = std::move(*remote);
  out.max_datagram_size = c.max_datagram_size;
  return out;
}

// Counterpart of node_connection_to_proto. The remote address, side, candidate kind and state have
// to be valid, while the local address, paths, counters, error and close reason may be absent.
R<st::NodePeerConnectionInfo> node_connection_from_proto(av1::NodePeerConnectionStatus&& c) {
  st::NodePeerConnectionInfo out;
  if (c.local_ip) {
    auto a = ip::parse_ip(*c.local_ip);
    if (!a) return invalid("node_peer_connection.local_ip", ip::kInvalidIp);
    out.local_ip = *a;
  }
  auto remote = socket_addr(c.remote_addr, "node_peer_connection.remote_addr");
  if (!remote) return Fail(remote.error());
  out.remote_addr = *remote;
  auto side = enum_of<st::Side>(c.side, 2, "node_peer_connection.side");
  if (!side) return Fail(side.error());
  out.side = *side;
  auto kind =
      enum_of<st::CandidateKind>(c.candidate_kind, 3, "node_peer_connection.candidate_kind");
  if (!kind) return Fail(kind.error());
  out.candidate_kind = *kind;
  auto state = enum_of<st::NodePeerConnectionState>(c.state, 4, "node_peer_connection.state");
  if (!state) return Fail(state.error());
  out.state = *state;
  if (c.paths) {
    auto paths = collect(std::move(c.paths->paths), path_from_proto);
    if (!paths) return Fail(paths.error());
    out.paths = std::move(*paths);
  }
  if (c.last_error) {
    // The error kind must be one of six numbers, counted from 1; the message text beside it is
    // taken as it is.
    auto k = enum_of<st::NodePeerConnectionErrorKind>(c.last_error->kind, 6,
                                                      "node_peer_connection.error.kind");
    if (!k) return Fail(k.error());
    out.last_error = st::NodePeerConnectionErrorInfo{*k, std::move(c.last_error->message)};
  }
  if (c.close_reason) {
    using K = st::ConnectionCloseReason::Kind;
    auto& v = c.close_reason->reason;
    // Position 0 means the message is there but no alternative was chosen. It has to be refused
    // before the subtraction below, which would wrap around for 0.
    if (v.index() == 0) return missing("node_peer_connection.close_reason.reason");
    st::ConnectionCloseReason r;
    // Position 4 gives the enumerator with value 3, which is ApplicationClosed in the order that
    // node_connection_to_proto writes.
    r.kind = static_cast<K>(v.index() - 1);
    // Two alternatives carry a code and a text. For the other four the kind says everything, and
    // the remaining fields keep their defaults.
    if (auto* a = std::get_if<4>(&v)) {
      r.application_code = a->code;
      r.reason = std::move(a->reason);
    } else if (auto* t = std::get_if<5>(&v)) {
      r.transport_code = std::move(t->code);
      r.reason = std::move(t->reason);
    }
    out.close_reason = std::move(r);
  }
  auto local = nat_list(std::move(c.local_nat_traversal_addresses));
  if (!local) return Fail(local.error());
  out.local_nat_traversal_addresses = std::move(*local);
  auto rem = nat_list(std::move(c.remote_nat_traversal_addresses));
  if (!rem) return Fail(rem.error());
  out.remote_nat_traversal_addresses = std::move(*rem);
  out.max_datagram_size = c.max_datagram_size;
  out.stable_id = c.stable_id;
  out.last_local_nat_traversal_initiated_ms = c.last_local_nat_traversal_initiated_ms;
  out.last_remote_nat_traversal_initiated_ms = c.last_remote_nat_traversal_initiated_ms;
  // Absent counters stay absent instead of turning into zeros, so a reader can tell no figures
  // from no traffic.
  if (c.udp_tx) out.udp_tx = udp_of(*c.udp_tx);
  if (c.udp_rx) out.udp_rx = udp_of(*c.udp_rx);
  out.preferred = c.preferred;
  return out;
}

// The caller passes the path, because h2 and h3 share this function and the error should name the
// right one.
R<st::SuperPeerTransportInfo> transport_from_proto(std::optional<av1::SuperPeerTransportStats>&& t,
                                                   std::string_view path) {
  if (!t) return missing(path);
  return st::SuperPeerTransportInfo{
      t->signal_stream_ready, t->masque_tunnel_ready, t->connect_attempt_in_progress,
      std::move(t->last_connect_error), std::move(t->last_close_reason)};
}

// Reads the parts in a fixed order: relays, tunnel, MASQUE connections, h2, h3 and at last the
// active transport. An absent tunnel or QUIC connection is accepted, an absent h2 or h3 part is
// not.
R<st::SuperPeerInfo> super_peer_from_proto(av1::SuperPeerStats&& s) {
  st::SuperPeerInfo out;
  auto relays =
      socket_list(std::move(s.relay_public_addresses), "super_peer.relay_public_addresses");
  if (!relays) return Fail(relays.error());
  out.relay_public_addresses = std::move(*relays);
  if (s.tunnel_connection) {
    auto c = connection_from_proto(std::move(*s.tunnel_connection));
    if (!c) return Fail(c.error());
    out.tunnel_connection = std::move(*c);
  }
  auto masque = collect(std::move(s.masque_connections),
                        [](av1::MasqueConnection&& m) -> R<std::pair<PubKey, st::ConnectionInfo>> {
                          auto k = pub_key(m.public_key, "super_peer.masque_connection.public_key");
                          if (!k) return Fail(k.error());
                          if (!m.connection)
                            return missing("super_peer.masque_connection.connection");
                          auto c = connection_from_proto(std::move(*m.connection));
                          if (!c) return Fail(c.error());
                          // collect gathers these pairs in a list, so the order is kept and a key
                          // that occurs twice is not refused, in contrast to the maps elsewhere in
                          // the reply.
                          return std::pair{*k, std::move(*c)};
                        });
  if (!masque) return Fail(masque.error());
  out.masque_connections = std::move(*masque);
  out.connect_attempt_in_progress = s.connect_attempt_in_progress;
  out.last_connect_error = std::move(s.last_connect_error);
  if (!s.h2) return missing("super_peer.h2");
  auto h2t = transport_from_proto(std::move(s.h2->transport), "super_peer.h2.transport");
  if (!h2t) return Fail(h2t.error());
  out.h2.transport = std::move(*h2t);
  // Out of range, this fails with the bare integer message, without the name of the field.
  auto h3port = port16(s.h2->advertised_h3_port);
  if (!h3port) return Fail(h3port.error());
  out.h2.advertised_h3_port = *h3port;
  if (!s.h3) return missing("super_peer.h3");
  auto h3t = transport_from_proto(std::move(s.h3->transport), "super_peer.h3.transport");
  if (!h3t) return Fail(h3t.error());
  out.h3.transport = std::move(*h3t);
  if (s.h3->quic_connection) {
    auto c = connection_from_proto(std::move(*s.h3->quic_connection));
    if (!c) return Fail(c.error());
    out.h3.quic_connection = std::move(*c);
  }
  // May be unset when no transport is active; otherwise 1 and 2 are the two accepted numbers.
  auto active = enum_of<st::SuperPeerTransportKind>(s.active_masque_transport, 2,
                                                    "super_peer.active_masque_transport");
  if (!active) return Fail(active.error());
  out.active_masque_transport = *active;
  return out;
}

// First converts each part into a local variable, then assembles the peer. NodePeerInfo is thus
// created after the last check that can fail.
R<st::NodePeerInfo> node_peer_from_proto(av1::NodePeerStatus&& s) {
  std::optional<st::NextSignalOfferInfo> next;
  if (s.next_signal_offer) {
    auto cadence = enum_of<st::SignalOfferCadence>(s.next_signal_offer->cadence, 2,
                                                   "next_signal_offer.cadence");
    if (!cadence) return Fail(cadence.error());
    next = st::NextSignalOfferInfo{*cadence, s.next_signal_offer->in_ms};
  }
  auto tx = socket_list(std::move(s.signal_offer_tx_candidate_addresses),
                        "node_peer.signal_offer_tx_candidate_addresses");
  if (!tx) return Fail(tx.error());
  auto rx = socket_list(std::move(s.signal_offer_rx_candidate_addresses),
                        "node_peer.signal_offer_rx_candidate_addresses");
  if (!rx) return Fail(rx.error());
  std::optional<st::NodePeerConnectionInfo> connection;
  if (s.connection) {
    auto c = node_connection_from_proto(std::move(*s.connection));
    if (!c) return Fail(c.error());
    connection = std::move(*c);
  }
  auto connections = collect(std::move(s.connections), node_connection_from_proto);
  if (!connections) return Fail(connections.error());
  // A reply that holds the single connection but an empty list gets a list of one, so readers of
  // the list do not miss it. The value is copied, because the original is still needed for the
  // make call below.
  if (connections->empty() && connection) connections->push_back(*connection);
  auto relays =
      socket_list(std::move(s.relay_candidate_addresses), "node_peer.relay_candidate_addresses");
  if (!relays) return Fail(relays.error());
  // connection and the relay list are moved away here and must not be read afterwards.
  auto info =
      st::NodePeerInfo::make(std::move(connection), std::move(*relays), s.last_tx_ms, s.last_rx_ms);
  info.set_connections(std::move(*connections));
  info.set_signal_offer_candidates(std::move(*tx), std::move(*rx));
  // make and the two setters do not receive these values, so they are assigned directly; a new
  // field of this kind has to be added here by hand.
  info.last_signal_offer_ms = s.last_signal_offer_ms;
  info.last_signal_offer_rx_ms = s.last_signal_offer_rx_ms;
  info.next_signal_offer = next;
  info.wanted = s.wanted;
  return info;
}

// Requires a connection status with an alternative chosen; the URL and the other texts are taken
// without a check.
R<st::ControllerInfo> controller_from_proto(av1::ControllerStatus&& c) {
  st::ControllerInfo out;
  if (!c.connection_status) return missing("controller.connection_status");
  auto& v = c.connection_status->status;
  using K = st::ControllerConnectionState::Kind;
  if (v.index() == 0) return missing("controller.connection_status.status");
  if (auto* n = std::get_if<1>(&v)) {
    // Three kinds may arrive as a number. Err is not among them, so the number 4 is refused: an
    // error has to use the alternative that carries its text.
    auto k = enum_of<K>(*n, 3, "controller.connection_status.state");
    if (!k) return Fail(k.error());
    out.connection_status.kind = *k;
  } else {
    // Positions 0 and 1 are handled above, which leaves 2. If the message gained a further
    // alternative, std::get would throw here.
    out.connection_status = {K::Err, std::move(std::get<2>(v))};
  }
  out.url = std::move(c.url);
  out.auth_url = std::move(c.auth_url);
  out.display_login_email = std::move(c.display_login_email);
  out.shared_secret = std::move(c.shared_secret);
  return out;
}

// Also used for the node hostnames of a network, so both sources report the same error paths.
R<st::HostnameMap> hostnames_from_proto(std::vector<av1::HostnameEntry>&& entries) {
  st::HostnameMap out;
  for (auto& e : entries) {
    auto a = ip::parse_ipv4(e.ip);
    if (!a) return invalid("hostname.ip", ip::kInvalidIpv4);
    auto k = pub_key(e.public_key, "hostname.public_key");
    if (!k) return Fail(k.error());
    // The address is the key. A second entry for it fails the reply, where a plain assignment
    // would silently replace the first hostname.
    if (!out.emplace(*a, st::HostnameInfo{std::move(e.hostname), *k}).second) {
      return Fail(std::string("duplicate hostname entry"));
    }
  }
  return out;
}

R<std::vector<PubKey>> key_list(std::vector<std::string>&& in, std::string_view path) {
  return collect(std::move(in), [&](std::string&& t) { return pub_key(t, path); });
}

// Checks the keys first, then the direction, the two networks and the action, and so decides which
// error a rule with several faults reports.
R<network::EffectiveAccessRule> access_rule_from_proto(av1::EffectiveAccessRule&& r) {
  network::EffectiveAccessRule out;
  auto k = pub_key(r.public_key, "access_rule.public_key");
  if (!k) return Fail(k.error());
  out.public_key = *k;
  auto pool = key_list(std::move(r.gateway_pool), "access_rule.gateway_pool");
  if (!pool) return Fail(pool.error());
  if (r.direction == 1) {
    out.direction = network::AccessDirection::In;
  } else if (r.direction == 2) {
    out.direction = network::AccessDirection::Out;
  } else {
    // Zero, the value of a direction that was not set, ends up here as well.
    return invalid("access_rule.direction");
  }
  auto src = ip::parse_ipv4_net(r.source);
  if (!src) return invalid("access_rule.source", ip::kInvalidIp);
  auto dst = ip::parse_ipv4_net(r.dest);
  if (!dst) return invalid("access_rule.dest", ip::kInvalidIp);
  out.source = *src;
  out.dest = *dst;
  // An empty pool is replaced by one that holds just the rule's own key, so the gateway pool of a
  // rule read here has at least one entry.
  out.gateway_pool = pool->empty() ? std::vector<PubKey>{*k} : std::move(*pool);
  using A = network::AccessAction::Kind;
  switch (r.action) {
    case 1:
      out.action.kind = A::AllowAll;
      break;
    case 2:
      out.action.kind = A::Deny;
      break;
    case 3:
      out.action.kind = A::Allow;
      break;
    default:
      return invalid("access_rule.action");
  }
  return out;
}

// Used for the desired and the current state alike, so an error path does not tell which of the
// two was bad. Within each part, applied and error are read independently of each other: a part
// may have both, one or neither.
R<st::NetworkAppliedState> agent_state_from_proto(av1::AgentState&& s) {
  st::NetworkAppliedState out;
  if (!s.ip) return missing("agent_state.ip");
  if (s.ip->applied) {
    auto n = ip::parse_ipv4_net(*s.ip->applied);
    if (!n) return invalid("agent_state.ip.applied", ip::kInvalidIp);
    // Stays unset when the reply names no address, which means that none has been applied.
    out.ip.applied = *n;
  }
  out.ip.error = std::move(s.ip->error);

  if (!s.access_rules) return missing("agent_state.access_rules");
  if (s.access_rules->applied) {
    auto rules = collect(std::move(s.access_rules->applied->entries), access_rule_from_proto);
    if (!rules) return Fail(rules.error());
    network::AccessRuleTable table;
    for (auto& r : *rules) {
      // The key takes its copies in a statement of its own, before the rule is moved into the
      // table. Two rules with the same direction, source and dest fail even if their actions
      // differ.
      network::AccessRuleKey key{r.direction, r.source, r.dest};
      if (!table.emplace(key, std::move(r)).second) {
        return Fail(std::string("duplicate effective access rule entry"));
      }
    }
    out.access_rules.applied = std::move(table);
  }
  out.access_rules.error = std::move(s.access_rules->error);

  if (!s.routes) return missing("agent_state.routes");
  if (s.routes->applied) {
    network::EffectiveRouteTable table;
    for (auto& e : s.routes->applied->entries) {
      // Routes are converted in a loop of their own rather than with collect, because each one
      // goes straight into the table with its duplicate check.
      auto dest = ip::parse_ipv4_net(e.dest);
      if (!dest) return invalid("route.dest", ip::kInvalidIp);
      auto gw_pk = pub_key(e.gateway_public_key, "route.gateway_public_key");
      if (!gw_pk) return Fail(gw_pk.error());
      auto pool = key_list(std::move(e.gateway_pool), "route.gateway_pool");
      if (!pool) return Fail(pool.error());
      auto gw = ip::parse_ipv4(e.gateway);
      if (!gw) return invalid("route.gateway", ip::kInvalidIpv4);
      network::EffectiveRoute route;
      // As with access rules, an empty pool becomes a pool of one, here the route's gateway key.
      route.pool = pool->empty() ? std::vector<PubKey>{*gw_pk} : std::move(*pool);
      route.gw_pk = *gw_pk;
      route.gw = *gw;
      route.dest = *dest;
      // The destination network alone is the key, so two routes to one destination are refused
      // even when their gateways differ.
      if (!table.emplace(*dest, std::move(route)).second) {
        return Fail(std::string("duplicate effective route entry"));
      }
    }
    out.routes.applied = std::move(table);
  }
  out.routes.error = std::move(s.routes->error);

  if (!s.forwardings) return missing("agent_state.forwardings");
  if (s.forwardings->applied) {
    // The order of the list is lost in the set. A repeated destination is an error and is not
    // merged.
    std::set<st::Ipv4Net> set;
    for (const auto& d : s.forwardings->applied->destinations) {
      auto n = ip::parse_ipv4_net(d);
      if (!n) return invalid("forwarding.destination", ip::kInvalidIp);
      if (!set.insert(*n).second) return Fail(std::string("duplicate forwarding destination"));
    }
    out.forwardings.applied = std::move(set);
  }
  out.forwardings.error = std::move(s.forwardings->error);

  if (!s.hostnames) return missing("agent_state.hostnames");
  if (s.hostnames->applied) {
    auto m = hostnames_from_proto(std::move(s.hostnames->applied->entries));
    if (!m) return Fail(m.error());
    out.hostnames.applied = std::move(*m);
  }
  out.hostnames.error = std::move(s.hostnames->error);

  // The one part of the state that may be missing; the defaults of the snapshot then remain.
  // Inside it, an unset flag counts as false.
  if (s.ipv6_blackhole) {
    out.ipv6_blackhole.applied = s.ipv6_blackhole->applied.value_or(false);
    out.ipv6_blackhole.error = std::move(s.ipv6_blackhole->error);
  }
  return out;
}

// Builds the network map with the parsed URL as key. One bad network fails the list as a whole,
// and the checks run in reply order, so the first bad entry is the one reported.
R<std::map<std::string, st::NetworkInfo>> networks_from_proto(
    std::vector<av1::NetworkEntry>&& list) {
  std::map<std::string, st::NetworkInfo> out;
  for (auto& entry : list) {
    auto url = url_text(entry.url, "networks.url");
    if (!url) return Fail(url.error());
    if (!entry.status) return missing("networks.status");
    auto& s = *entry.status;
    st::NetworkInfo n;
    // Three levels can be empty: the entry's status, the health message inside it and the
    // alternative within that. Each has its own error text, and index 0 stands for the last case.
    if (!s.status) return missing("networks.status.status");
    using K = st::NetworkState::Kind;
    auto& h = s.status->status;
    if (h.index() == 0) return missing("networks.status.status.status");
    if (auto* state = std::get_if<1>(&h)) {
      // Indexed by the number minus one: 4 gives Pending and 5 gives NotAMemberError. The two
      // errors with a text are left out, as they arrive through alternatives of their own.
      static constexpr K kStates[] = {K::Initializing, K::Disabled, K::Ok, K::Pending,
                                      K::NotAMemberError};
      // The range check has to come before the table is indexed; 0 would otherwise read before its
      // start.
      if (*state < 1 || *state > 5)
        return Fail(std::string("invalid networks.status.status.state"));
      n.status.kind = kStates[*state - 1];
    } else if (auto* retrieve = std::get_if<2>(&h)) {
      n.status = {K::RetrieveConfigError, std::move(*retrieve)};
    } else {
      // After index 0 and the first two alternatives, position 3 is what remains.
      n.status = {K::InvalidConfigError, std::move(std::get<3>(h))};
    }
    n.policies.reserve(s.policies.size());
    for (auto& p : s.policies) {
      n.policies.push_back(st::PolicyInfo{std::move(p.source_groups),
                                          std::move(p.destination_groups), std::move(p.conditions),
                                          std::move(p.rules)});
    }
    if (!s.desired_state) return missing("networks.status.desired_state");
    auto desired = agent_state_from_proto(std::move(*s.desired_state));
    if (!desired) return Fail(desired.error());
    n.desired_state = std::move(*desired);
    if (!s.current_state) return missing("networks.status.current_state");
    auto current = agent_state_from_proto(std::move(*s.current_state));
    if (!current) return Fail(current.error());
    n.current_state = std::move(*current);
    auto routes = collect(
        std::move(s.domain_routes), [](av1::DomainRouteStatus&& r) -> R<st::DomainRouteInfo> {
          // The gateway must be an IPv4 address and its key must parse, while the destination and
          // the hostname pass through as free text.
          auto gw = ip::parse_ipv4(r.gateway);
          if (!gw) return invalid("domain_route.gateway", ip::kInvalidIpv4);
          auto k = pub_key(r.gateway_public_key, "domain_route.gateway_public_key");
          if (!k) return Fail(k.error());
          return st::DomainRouteInfo{std::move(r.destination), *gw, *k,
                                     std::move(r.gateway_hostname)};
        });
    if (!routes) return Fail(routes.error());
    n.domain_routes = std::move(*routes);
    if (s.node_hostnames) {
      auto m = hostnames_from_proto(std::move(s.node_hostnames->entries));
      if (!m) return Fail(m.error());
      n.node_hostnames = std::move(*m);
    }
    if (s.dns_disabled_reason) {
      using D = network::DnsDisabledReason::Kind;
      // Words that are not known are kept as the text of an Other reason and do not fail the
      // reply. The word group without a group name takes the same route and becomes Other with the
      // text group.
      const std::string& r = *s.dns_disabled_reason;
      if (r == "local") {
        n.dns_disabled_reason = network::DnsDisabledReason{D::Local, ""};
      } else if (r == "controller") {
        n.dns_disabled_reason = network::DnsDisabledReason{D::Controller, ""};
      } else if (r == "group" && s.dns_disabled_group) {
        n.dns_disabled_reason = network::DnsDisabledReason{D::Group, *s.dns_disabled_group};
      } else {
        n.dns_disabled_reason = network::DnsDisabledReason{D::Other, r};
      }
    }
    n.ignored_destinations.reserve(s.ignored_destinations.size());
    for (const auto& d : s.ignored_destinations) {
      auto net = ip::parse_ip_net(d);
      // Quotes the offending text itself, unlike the helpers, which name the field and the
      // parser's complaint.
      if (!net) return Fail(fmt::format("invalid ignored_destination {}", d));
      n.ignored_destinations.push_back(*net);
    }
    for (const auto& [key, a] : s.peer_activity) {
      // Parses directly instead of through pub_key, since a failure here leads to a skip and needs
      // no error text.
      auto k = PubKey::from_str(key);
      if (!k) continue;  // skipped by rule, not an error
      n.peer_activity[*k] = st::PeerActivityInfo{a.last_tx_ms, a.last_rx_ms};
    }
    n.disabled = s.disabled;
    n.name = std::move(s.name);
    n.config_url_with_credentials = std::move(s.config_url_with_credentials);
    n.domain = std::move(s.domain);
    n.running_from_last_known_config = s.running_from_last_known_config;
    // Inserted after everything in the entry has been checked, so a faulty duplicate reports its
    // own fault first. Two URLs with the same parsed form collide here.
    if (!out.emplace(std::move(*url), std::move(n)).second) {
      return Fail(std::string("duplicate networks entry"));
    }
  }
  return out;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February are counted as the last months of the previous year, which puts a leap
  // day at the very end of the counted year. For 1970-01-01 the year becomes 1969 and the sum
  // below comes out as 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Division in C++ rounds toward zero, so a negative year is lowered by 399 first: year -1 gives
  // era -1 and not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 gives the days before that month: 0 for March, 31
  // for April, 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  // Adds a leap day every fourth year except at the hundreds. The leap day of a 400th year falls
  // on the last day of the era and needs no term here.
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 Gregorian years, and 719468 the number from 0000-03-01 to
  // 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

// Rewrites an RFC 3339 style time as UTC with whole seconds, so that equal moments get equal
// texts. Text that does not fit is returned unchanged, so the function has no error. For example,
// 2024-05-01T01:30:00.5+02:00 becomes 2024-04-30T23:30:00Z.
std::string normalize_build_timestamp(std::string t) {
  auto digits = [&](std::size_t at, std::size_t n, int& out) {
    // The helper checks its own bounds, so it may be called with a position near or past the end;
    // the direct accesses to t below need a length check of their own.
    if (at + n > t.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  // The order of the conditions matters: the length test stands before the first direct access,
  // t[4], and evaluation stops at the first failure, so the last character read, at index 18, is
  // known to exist. The year digits are checked by the helper itself.
  if (!digits(0, 4, y) || t.size() < 19 || t[4] != '-' || !digits(5, 2, mo) || t[7] != '-' ||
      !digits(8, 2, d) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(11, 2, h) ||
      t[13] != ':' || !digits(14, 2, mi) || t[16] != ':' || !digits(17, 2, s)) {
    return t;
  }
  // February is listed with 29 days, and the separate leap test then refuses the 29th in ordinary
  // years: 2000 has one, 1900 does not.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // A second of 60 is let through for leap seconds and is reduced later.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 ||
      mi > 59 || s > 60) {
    return t;
  }
  // 19 is the length of the date and time up to the seconds; what follows is an optional fraction
  // and a required zone.
  std::size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    // A dot needs at least one digit after it. The digits are skipped, not stored, so the fraction
    // is cut off and does not round the seconds up.
    if (i == start) return t;
  }
  std::int64_t offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    int oh, om;
    // The sign must be followed by two digits, a colon and two more. The length test stands before
    // the access to the colon, and digits guards the last two.
    if (!digits(i + 1, 2, oh) || i + 3 >= t.size() || t[i + 3] != ':' || !digits(i + 4, 2, om) ||
        oh > 23 || om > 59) {
      return t;
    }
    // Zones ahead of UTC are positive: +02:00 gives 7200 and -05:30 gives -19800. The value is
    // subtracted below to reach UTC.
    offset = (t[i] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    i += 6;
  } else {
    // A time without a zone is left alone, as its moment in UTC is not known.
    return t;
  }
  // Trailing characters mean that the text was something else, so it is handed back untouched.
  if (i != t.size()) return t;
  // A leap second is counted as second 59, because 60 would run over into the next minute. The
  // offset can move the result to another day, month or year.
  std::int64_t secs =
      days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
      mi * 60 + std::min(s, 59) - offset;
  // Rounds down for times before 1970 as well: -1 second gives day -1 and a remainder of 86399,
  // which is 23:59:59 on 1969-12-31.
  std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  std::int64_t rem = secs - days * 86400;
  // Civil date from days (inverse of days_from_civil).
  std::int64_t z = days + 719468;
  // Here too a negative value is lowered first so that the division rounds down.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Removes the leap days before dividing by 365. On the last day of an era, 146096, this gives
  // 146096 - 100 + 4 - 1 = 145999 and thus year 399; without the last term it would be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March. Day 306 of the counted year gives month 10, which the lines below
  // turn into January, day 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned dd = doy - (153 * mp + 2) / 5 + 1;
  const unsigned mm = mp < 10 ? mp + 3 : mp - 9;
  // January and February were counted with the previous year, so one is added back for them.
  std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400 + (mm <= 2);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", yy, mm, dd, rem / 3600, rem / 60 % 60,
                     rem % 60);
}

// Takes the reply by value so that its strings and lists can be moved into the snapshot. The
// result is a complete snapshot or an error, as out is dropped at the first failure.
std::expected<st::AgentStatus, std::string> status_from_proto(av1::GetStatusResponse reply) {
  st::AgentStatus out;
  if (!reply.version_info) return missing("version_info");
  auto& v = *reply.version_info;
  // A plain string field cannot show that it was left out, so an empty version counts as missing.
  // The other build fields are not checked.
  if (v.version.empty()) return missing("version_info.version");
  out.version_info =
      st::BuildInfo{std::move(v.version),   std::move(v.git_commit),
                    std::move(v.git_dirty), normalize_build_timestamp(std::move(v.build_timestamp)),
                    std::move(v.debug),     std::move(v.features)};

  if (!reply.opts) return missing("opts");
  auto& o = *reply.opts;
  if (!o.id) return missing("opts.id");
  // A redacted reply carries no secret key: keep the public key with an all-zero seed.
  std::array<std::uint8_t, 64> pair{};
  if (!o.id->secret_key.empty()) {
    // The parsed key fills all 64 bytes of pair: the seed in the first half, the public key in the
    // second.
    auto sk = st::SecretKey::from_str(o.id->secret_key);
    if (!sk) return invalid("opts.id.secret_key", sk.error().message());
    pair = sk->bytes();
  }
  auto pk = pub_key(o.id->public_key, "opts.id.public_key");
  if (!pk) return Fail(pk.error());
  if (o.id->secret_key.empty()) {
    // Without a secret key the second half has to be filled from the public key, so that the
    // identity still names the right node.
    std::copy(pk->bytes().begin(), pk->bytes().end(), pair.begin() + 32);
  } else if (!std::equal(pk->bytes().begin(), pk->bytes().end(), pair.begin() + 32)) {
    // When both keys arrive, the second half of the secret one must equal the public one;
    // otherwise the snapshot would hold an identity that contradicts the reply.
    return Fail(std::string("opts.id.public_key does not match opts.id.secret_key"));
  }
  out.opts.id = tavrine_p2p_proto::identity::Identity::from_keypair(pair);
  // from_keypair receives the key bytes alone, so the pow value is set afterwards.
  out.opts.id.pow = o.id->pow;
  for (const auto& a : o.udp_addrs) {
    auto parsed = ip::parse_ip(a);
    if (!parsed) return invalid("opts.udp_addrs", ip::kInvalidIp);
    out.opts.udp_addrs.push_back(*parsed);
  }
  auto udp_port = port16(o.udp_port);
  if (!udp_port) return Fail(udp_port.error());
  out.opts.udp_port = *udp_port;
  for (auto p : o.portmapping) {
    // The check keeps the cast in range: 1 to 3 become 0 to 2, and the unset value 0 is refused.
    if (p < 1 || p > 3) return invalid("opts.portmapping");
    out.opts.portmapping.push_back(static_cast<std::uint8_t>(p - 1));
  }
  // An absent early data option reads as false, so afterwards the snapshot no longer shows whether
  // it was set.
  out.opts.super_peer_early_data = o.super_peer_early_data.value_or(false);
  out.opts.node_peer_early_data = o.node_peer_early_data.value_or(false);
  out.opts.mtu = o.mtu;
  out.opts.housekeeping_interval = o.housekeeping_interval;

  auto bound = port16(reply.bound_udp_port);
  if (!bound) return Fail(bound.error());
  out.bound_udp_port = *bound;

  if (reply.portmapping) {
    auto& p = reply.portmapping->state;
    st::PortmappingState pm;
    using PK = st::PortmappingState::Kind;
    if (p.index() == 0) return missing("portmapping.state");
    if (p.index() == 1) {
      pm.kind = PK::NotEnabled;
    } else if (auto* d = std::get_if<2>(&p)) {
      // A disabled mapping has to say why; an empty reason is treated like an absent one.
      if (d->reason.empty()) return missing("portmapping.disabled.reason");
      pm.kind = PK::Disabled;
      pm.reason = std::move(d->reason);
    } else {
      auto& a = std::get<3>(p);
      pm.kind = PK::Active;
      pm.next_request_in_ms = a.next_request_in_ms;
      if (a.external_endpoint) {
        auto e = ip::parse_socket_addr(*a.external_endpoint);
        // The first test guards the second, as e must not be dereferenced after a failed parse. An
        // IPv6 endpoint is refused with the same text as a malformed one.
        if (!e || !e->ip.is_v4()) {
          return invalid("portmapping.active.external_endpoint",
                         "invalid IPv4 socket address syntax");
        }
        pm.external_endpoint = *e;
      }
    }
    out.portmapping = std::move(pm);
  }

  for (auto& e : reply.super_peers) {
    auto url = url_text(e.url, "super_peers.url");
    if (!url) return Fail(url.error());
    if (!e.stats) return missing("super_peers.stats");
    auto info = super_peer_from_proto(std::move(*e.stats));
    if (!info) return Fail(info.error());
    // The key is the parsed URL, and emplace leaves an existing entry in place, so the failed
    // insertion is what reveals the duplicate.
    if (!out.super_peers.emplace(std::move(*url), std::move(*info)).second) {
      return Fail(std::string("duplicate super_peers entry"));
    }
  }
  for (auto& e : reply.node_peers) {
    auto key = pub_key(e.public_key, "node_peers.public_key");
    if (!key) return Fail(key.error());
    if (!e.status) return missing("node_peers.status");
    auto info = node_peer_from_proto(std::move(*e.status));
    if (!info) return Fail(info.error());
    // Node peers are keyed by the parsed key, so two texts that parse to one key also count as a
    // duplicate.
    if (!out.node_peers.emplace(*key, std::move(*info)).second) {
      return Fail(std::string("duplicate node_peers entry"));
    }
  }
  if (!reply.controller) return missing("controller");
  auto controller = controller_from_proto(std::move(*reply.controller));
  if (!controller) return Fail(controller.error());
  out.controller = std::move(*controller);
  auto networks = networks_from_proto(std::move(reply.networks));
  if (!networks) return Fail(networks.error());
  out.networks = std::move(*networks);
  out.dns_disabled = reply.dns_disabled;
  out.update_version = std::move(reply.update_version);
  // Undoes the inversion made by status_to_proto.
  out.ui_notifications_enabled = !reply.ui_notifications_disabled;
  // Here the state is not optional: a reply that leaves it at 0 fails, as it also does for
  // agent_status below.
  auto update = enum_of<st::UpdateState>(reply.update_status, 2, "update_status");
  if (!update) return Fail(update.error());
  out.update_status = *update;
  out.ui_version = std::move(reply.ui_version);
  out.config_path = std::move(reply.config_path);
  auto agent = enum_of<st::ConnectionState>(reply.agent_status, 2, "agent_status");
  if (!agent) return Fail(agent.error());
  out.agent_status = *agent;
  if (reply.login_status) {
    auto& l = reply.login_status->state;
    st::LoginState ls;
    using LK = st::LoginState::Kind;
    if (l.index() == 0) return missing("login_status.state");
    if (l.index() == 1) {
      ls.kind = LK::Idle;
    } else if (auto* p = std::get_if<2>(&l)) {
      ls.kind = LK::Pending;
      ls.user_code = std::move(p->user_code);
      ls.verification_url = std::move(p->verification_url);
      ls.verification_url_complete = std::move(p->verification_url_complete);
    } else if (auto* f = std::get_if<3>(&l)) {
      ls.kind = LK::Failed;
      ls.message = std::move(f->message);
    } else {
      auto& ok = std::get<4>(l);
      ls.kind = LK::Succeeded;
      // A missing email becomes an empty string, whereas an empty token leaves access_token unset.
      ls.email = ok.email.value_or("");
      if (!ok.access_token.empty()) ls.access_token = std::move(ok.access_token);
    }
    out.login_status = std::move(ls);
  }
  out.tun_device_name = std::move(reply.tun_device_name);
  if (reply.system_dns_server_ip) {
    // An IPv4 address is required here, so an IPv6 DNS server in the reply is an error.
    auto a = ip::parse_ipv4(*reply.system_dns_server_ip);
    if (!a) return invalid("system_dns_server_ip", ip::kInvalidIpv4);
    out.system_dns_server_ip = *a;
  }
  out.wintun_dll_missing_error = std::move(reply.wintun_dll_missing_error);
  if (reply.tun_device_counters)
    out.tun_device_counters = st::TunDeviceCounters{reply.tun_device_counters->oversized_reads,
                                                    reply.tun_device_counters->refused_writes};
  return out;
}

}  // namespace tavrine_agent::grpc
