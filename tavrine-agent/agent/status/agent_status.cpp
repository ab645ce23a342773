#include "tavrine-agent/agent/status/agent_status.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tavrine_agent::agent::status {
namespace {

bool rule_equal(const network::EffectiveAccessRule& a, const network::EffectiveAccessRule& b) {
  return a.direction == b.direction && a.source == b.source && a.dest == b.dest &&
         a.public_key == b.public_key && a.action == b.action && a.gateway_pool == b.gateway_pool;
}

bool route_equal(const network::EffectiveRoute& a, const network::EffectiveRoute& b) {
  return a.pool == b.pool && a.gw_pk == b.gw_pk && a.gw == b.gw && a.dest == b.dest;
}

template <typename Map, typename Eq>
bool map_equal(const Map& a, const Map& b, Eq eq) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](const auto& x, const auto& y) {
           return x.first == y.first && eq(x.second, y.second);
         });
}

template <typename T, typename Eq>
bool applied_equal(const AppliedStatus<T>& a, const AppliedStatus<T>& b, Eq eq) {
  if (a.error != b.error || a.applied.has_value() != b.applied.has_value()) return false;
  return !a.applied || eq(*a.applied, *b.applied);
}

// Socket-address order of the signal-offer lists: IPv4 before IPv6, then address, then port.
bool socket_less(const SocketAddr& a, const SocketAddr& b) {
  return a < b;
}

}  // namespace

std::string BuildInfo::commit_text() const {
  return git_dirty == "true" ? git_commit + "-dirty" : git_commit;
}

std::string_view to_string(NodePeerConnectionErrorKind kind) {
  switch (kind) {
    case NodePeerConnectionErrorKind::Timeout:
      return "timeout";
    case NodePeerConnectionErrorKind::Transport:
      return "transport";
    case NodePeerConnectionErrorKind::Reset:
      return "reset";
    case NodePeerConnectionErrorKind::PeerIdentityMissing:
      return "peer_identity_missing";
    case NodePeerConnectionErrorKind::Handshake:
      return "handshake";
    case NodePeerConnectionErrorKind::Connect:
      return "connect";
  }
  return "";
}

std::string ConnectionCloseReason::to_string() const {
  switch (kind) {
    case Kind::IdleTimeout:
      return "no peer communication";
    case Kind::LocallyClosed:
      return "locally closed";
    case Kind::Reset:
      return "reset";
    case Kind::ApplicationClosed:
      return fmt::format("application close {}: {}", application_code, reason);
    case Kind::TransportClosed:
      return fmt::format("transport close {}: {}", transport_code, reason);
    case Kind::VersionMismatch:
      return "version mismatch";
  }
  return "";
}

std::string_view to_string(ConnectionState s) {
  return s == ConnectionState::Connected ? "CONNECTED" : "DISCONNECTED";
}

std::string_view to_string(UpdateState s) {
  return s == UpdateState::Downloading ? "Downloading" : "Installing";
}

std::optional<NodePeerConnectionInfo> choose_connection(
    const std::vector<NodePeerConnectionInfo>& list) {
  for (const auto& c : list) {
    if (c.preferred) return c;
  }
  if (list.empty()) return std::nullopt;
  return list.front();
}

NodePeerInfo NodePeerInfo::make(std::optional<NodePeerConnectionInfo> connection,
                                std::vector<SocketAddr> relay_candidate_addresses,
                                std::optional<std::uint64_t> last_tx_ms,
                                std::optional<std::uint64_t> last_rx_ms) {
  NodePeerInfo info;
  if (connection) info.connections.push_back(*connection);
  info.connection = std::move(connection);
  info.relay_candidate_addresses = std::move(relay_candidate_addresses);
  info.last_tx_ms = last_tx_ms;
  info.last_rx_ms = last_rx_ms;
  return info;
}

void NodePeerInfo::set_connections(std::vector<NodePeerConnectionInfo> list) {
  connections = std::move(list);
  if (!connection) connection = choose_connection(connections);
}

void NodePeerInfo::set_signal_offer_candidates(std::vector<SocketAddr> tx,
                                               std::vector<SocketAddr> rx) {
  for (auto* v : {&tx, &rx}) {
    std::sort(v->begin(), v->end(), socket_less);
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  signal_offer_tx_candidate_addresses = std::move(tx);
  signal_offer_rx_candidate_addresses = std::move(rx);
}

bool operator==(const NetworkAppliedState& a, const NetworkAppliedState& b) {
  return a.ip == b.ip &&
         applied_equal(a.access_rules, b.access_rules,
                       [](const auto& x, const auto& y) {
                         return x.shares(y) || map_equal(x, y, rule_equal);
                       }) &&
         applied_equal(a.routes, b.routes,
                       [](const auto& x, const auto& y) { return map_equal(x, y, route_equal); }) &&
         a.forwardings == b.forwardings && a.hostnames == b.hostnames &&
         a.ipv6_blackhole == b.ipv6_blackhole;
}

bool node_opts_equal(const NodeOpts& a, const NodeOpts& b) {
  return a.id.pow == b.id.pow && a.id.sk == b.id.sk && a.id.pk == b.id.pk &&
         a.udp_addrs == b.udp_addrs && a.super_peers == b.super_peers &&
         a.portmapping == b.portmapping && a.mtu == b.mtu &&
         a.housekeeping_interval == b.housekeeping_interval && a.udp_port == b.udp_port &&
         a.super_peer_early_data == b.super_peer_early_data &&
         a.node_peer_early_data == b.node_peer_early_data;
}

bool operator==(const AgentStatus& a, const AgentStatus& b) {
  return a.version_info == b.version_info && node_opts_equal(a.opts, b.opts) &&
         a.super_peers == b.super_peers && a.node_peers == b.node_peers &&
         a.dns_disabled == b.dns_disabled && a.controller == b.controller &&
         a.networks == b.networks && a.update_version == b.update_version &&
         a.update_status == b.update_status && a.ui_version == b.ui_version &&
         a.config_path == b.config_path && a.agent_status == b.agent_status &&
         a.login_status == b.login_status && a.tun_device_name == b.tun_device_name &&
         a.system_dns_server_ip == b.system_dns_server_ip &&
         a.ui_notifications_enabled == b.ui_notifications_enabled &&
         a.bound_udp_port == b.bound_udp_port && a.portmapping == b.portmapping &&
         a.wintun_dll_missing_error == b.wintun_dll_missing_error &&
         a.tun_device_counters == b.tun_device_counters;
}

}  // namespace tavrine_agent::agent::status
