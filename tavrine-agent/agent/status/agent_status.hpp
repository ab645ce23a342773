// The status snapshot: everything the agent can tell about itself, as one plain, deep-copyable
// value. Built once (from the running agent, from the configuration alone, or from a local API
// reply) and then only read: by the reports, the status errors and the reply conversion.
//
// Maps are ordered here so that two equal snapshots compare equal; their order carries no
// meaning and every consumer that prints or sends entries chooses its own. Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/url.hpp"
#include "tavrine-agent/network/access_rules.hpp"
#include "tavrine-agent/network/network.hpp"
#include "tavrine-agent/network/routes.hpp"
#include "tavrine-controller-api/ip.hpp"
#include "tavrine-p2p-proto/identity/identity.hpp"
#include "tavrine-p2p-proto/node/opts.hpp"

namespace tavrine_agent::agent::status {

using tavrine_controller_api::ip::IpAddr;
using tavrine_controller_api::ip::IpNet;
using tavrine_controller_api::ip::Ipv4Addr;
using tavrine_controller_api::ip::Ipv4Net;
using tavrine_controller_api::ip::SocketAddr;
using tavrine_p2p_proto::identity::PubKey;
using tavrine_p2p_proto::identity::SecretKey;
using tavrine_p2p_proto::node::NodeOpts;

struct BuildInfo {
  std::string version;
  std::string git_commit;
  std::string git_dirty;
  std::string build_timestamp;
  std::string debug;
  std::string features;
  // "{commit}-dirty" when git_dirty is exactly "true", else the commit.
  std::string commit_text() const;
  friend bool operator==(const BuildInfo&, const BuildInfo&) = default;
};

enum class Side : std::uint8_t { Client, Server };
enum class PathStatus : std::uint8_t { Available, Backup };
enum class CandidateKind : std::uint8_t { Host, Relay, Reflexive };
enum class SuperPeerTransportKind : std::uint8_t { Http2, Http3 };

struct UdpStats {
  std::uint64_t datagrams = 0;
  std::uint64_t bytes = 0;
  std::uint64_t ios = 0;
  friend bool operator==(const UdpStats&, const UdpStats&) = default;
};

struct PathStatsInfo {
  std::uint64_t rtt_ms = 0;
  UdpStats udp_tx;
  UdpStats udp_rx;
  std::uint64_t cwnd = 0;
  std::uint64_t congestion_events = 0;
  std::uint64_t lost_packets = 0;
  std::uint64_t lost_bytes = 0;
  std::uint64_t sent_plpmtud_probes = 0;
  std::uint64_t lost_plpmtud_probes = 0;
  std::uint64_t black_holes_detected = 0;
  std::uint32_t current_mtu = 0;
  friend bool operator==(const PathStatsInfo&, const PathStatsInfo&) = default;
};

struct ConnectionPathInfo {
  std::uint32_t id = 0;
  SocketAddr remote_addr;
  bool via_masque = false;
  PathStatus local_status = PathStatus::Available;
  std::optional<PathStatus> remote_status;
  std::optional<SocketAddr> observed_addr;
  std::optional<std::string> last_abandon_reason;
  PathStatsInfo stats;
  std::optional<std::string> masque_proxy;  // the relaying super peer's URL text
  friend bool operator==(const ConnectionPathInfo&, const ConnectionPathInfo&) = default;
};

struct ConnectionInfo {
  Side side = Side::Client;
  std::optional<std::uint64_t> max_datagram_size;
  UdpStats udp_tx;
  UdpStats udp_rx;
  std::vector<ConnectionPathInfo> paths;
  std::optional<std::vector<SocketAddr>> local_nat_traversal_addresses;
  std::optional<std::vector<SocketAddr>> remote_nat_traversal_addresses;
  friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};

struct SuperPeerTransportInfo {
  bool signal_stream_ready = false;
  bool masque_tunnel_ready = false;
  bool connect_attempt_in_progress = false;
  std::optional<std::string> last_connect_error;
  std::optional<std::string> last_close_reason;
  friend bool operator==(const SuperPeerTransportInfo&, const SuperPeerTransportInfo&) = default;
};

struct SuperPeerH2Info {
  std::optional<std::uint16_t> advertised_h3_port;
  SuperPeerTransportInfo transport;
  friend bool operator==(const SuperPeerH2Info&, const SuperPeerH2Info&) = default;
};

struct SuperPeerH3Info {
  std::optional<ConnectionInfo> quic_connection;
  SuperPeerTransportInfo transport;
  friend bool operator==(const SuperPeerH3Info&, const SuperPeerH3Info&) = default;
};

struct SuperPeerInfo {
  std::vector<SocketAddr> relay_public_addresses;
  std::optional<ConnectionInfo> tunnel_connection;
  std::vector<std::pair<PubKey, ConnectionInfo>> masque_connections;
  bool connect_attempt_in_progress = false;
  std::optional<std::string> last_connect_error;
  SuperPeerH2Info h2;
  SuperPeerH3Info h3;
  std::optional<SuperPeerTransportKind> active_masque_transport;
  friend bool operator==(const SuperPeerInfo&, const SuperPeerInfo&) = default;
};

enum class NodePeerConnectionState : std::uint8_t { Connecting, Connected, Closed, Errored };
enum class NodePeerConnectionErrorKind : std::uint8_t {
  Timeout,
  Transport,
  Reset,
  PeerIdentityMissing,
  Handshake,
  Connect
};
// "timeout", "transport", "reset", "peer_identity_missing", "handshake", "connect".
std::string_view to_string(NodePeerConnectionErrorKind kind);

struct NodePeerConnectionErrorInfo {
  NodePeerConnectionErrorKind kind = NodePeerConnectionErrorKind::Timeout;
  std::string message;
  friend bool operator==(const NodePeerConnectionErrorInfo&,
                         const NodePeerConnectionErrorInfo&) = default;
};

// Why a node-peer connection ended, in the reply's case order (1 to 6).
struct ConnectionCloseReason {
  enum class Kind : std::uint8_t {
    IdleTimeout,
    LocallyClosed,
    Reset,
    ApplicationClosed,  // code (number) and reason
    TransportClosed,    // code (text) and reason
    VersionMismatch
  };
  Kind kind = Kind::IdleTimeout;
  std::uint64_t application_code = 0;
  std::string transport_code;
  std::string reason;
  std::string to_string() const;
  friend bool operator==(const ConnectionCloseReason&, const ConnectionCloseReason&) = default;
};

struct NodePeerConnectionInfo {
  std::optional<IpAddr> local_ip;
  SocketAddr remote_addr;
  std::optional<Side> side;
  std::optional<CandidateKind> candidate_kind;
  NodePeerConnectionState state = NodePeerConnectionState::Connecting;
  std::optional<std::uint64_t> max_datagram_size;
  std::optional<UdpStats> udp_tx;
  std::optional<UdpStats> udp_rx;
  std::optional<std::vector<ConnectionPathInfo>> paths;
  bool preferred = false;
  std::optional<NodePeerConnectionErrorInfo> last_error;
  std::optional<ConnectionCloseReason> close_reason;
  std::optional<std::vector<SocketAddr>> local_nat_traversal_addresses;
  std::optional<std::vector<SocketAddr>> remote_nat_traversal_addresses;
  std::optional<std::uint64_t> last_local_nat_traversal_initiated_ms;
  std::optional<std::uint64_t> last_remote_nat_traversal_initiated_ms;
  std::optional<std::uint64_t> stable_id;
  friend bool operator==(const NodePeerConnectionInfo&, const NodePeerConnectionInfo&) = default;
};

enum class SignalOfferCadence : std::uint8_t { Establish, Rediscovery };

struct NextSignalOfferInfo {
  std::optional<SignalOfferCadence> cadence;
  std::uint64_t in_ms = 0;
  friend bool operator==(const NextSignalOfferInfo&, const NextSignalOfferInfo&) = default;
};

struct PeerActivityInfo {
  std::optional<std::uint64_t> last_tx_ms;
  std::optional<std::uint64_t> last_rx_ms;
  friend bool operator==(const PeerActivityInfo&, const PeerActivityInfo&) = default;
};

struct NodePeerInfo {
  std::optional<NodePeerConnectionInfo> connection;
  std::optional<std::uint64_t> last_tx_ms;
  std::optional<std::uint64_t> last_rx_ms;
  std::vector<SocketAddr> relay_candidate_addresses;
  std::optional<std::uint64_t> last_signal_offer_ms;
  std::optional<std::uint64_t> last_signal_offer_rx_ms;
  std::vector<SocketAddr> signal_offer_tx_candidate_addresses;
  std::vector<SocketAddr> signal_offer_rx_candidate_addresses;
  std::vector<NodePeerConnectionInfo> connections;
  std::optional<NextSignalOfferInfo> next_signal_offer;
  bool wanted = false;
  std::map<std::string, PeerActivityInfo> network_activity;  // by network URL text

  // wanted false, connections = [connection] (or empty), the rest empty or absent.
  static NodePeerInfo make(std::optional<NodePeerConnectionInfo> connection,
                           std::vector<SocketAddr> relay_candidate_addresses,
                           std::optional<std::uint64_t> last_tx_ms,
                           std::optional<std::uint64_t> last_rx_ms);
  // Stores the list; without a connection, takes the first preferred one (else the first).
  void set_connections(std::vector<NodePeerConnectionInfo> list);
  // Sorts both lists ascending (IPv4 first, then address, then port) and drops repeats.
  void set_signal_offer_candidates(std::vector<SocketAddr> tx, std::vector<SocketAddr> rx);
  friend bool operator==(const NodePeerInfo&, const NodePeerInfo&) = default;
};

// The first preferred connection, else the first; nothing for an empty list.
std::optional<NodePeerConnectionInfo> choose_connection(
    const std::vector<NodePeerConnectionInfo>& list);

struct NetworkState {
  enum class Kind : std::uint8_t {
    Initializing,
    Disabled,
    Ok,
    Pending,
    RetrieveConfigError,
    NotAMemberError,
    InvalidConfigError
  };
  Kind kind = Kind::Initializing;
  std::string text;  // RetrieveConfigError and InvalidConfigError
  friend bool operator==(const NetworkState&, const NetworkState&) = default;
};

template <typename T>
struct AppliedStatus {
  std::optional<T> applied;
  std::optional<std::string> error;
  friend bool operator==(const AppliedStatus&, const AppliedStatus&) = default;
};

struct HostnameInfo {
  std::string hostname;
  PubKey public_key;
  friend bool operator==(const HostnameInfo&, const HostnameInfo&) = default;
};
using HostnameMap = std::map<Ipv4Addr, HostnameInfo>;

struct Ipv6BlackholeStatus {
  bool applied = false;
  std::optional<std::string> error;
  friend bool operator==(const Ipv6BlackholeStatus&, const Ipv6BlackholeStatus&) = default;
};

struct NetworkAppliedState {
  AppliedStatus<Ipv4Net> ip;
  AppliedStatus<network::SharedAccessRuleTable> access_rules;
  AppliedStatus<network::EffectiveRouteTable> routes;
  AppliedStatus<std::set<Ipv4Net>> forwardings;
  AppliedStatus<HostnameMap> hostnames;
  Ipv6BlackholeStatus ipv6_blackhole;
  friend bool operator==(const NetworkAppliedState&, const NetworkAppliedState&);
};

struct DomainRouteInfo {
  std::string destination;
  Ipv4Addr gateway;
  PubKey gateway_public_key;
  std::optional<std::string> gateway_hostname;
  friend bool operator==(const DomainRouteInfo&, const DomainRouteInfo&) = default;
};

struct PolicyInfo {
  std::string source_groups;
  std::string destination_groups;
  std::string conditions;
  std::string rules;
  friend bool operator==(const PolicyInfo&, const PolicyInfo&) = default;
};

struct NetworkInfo {
  bool disabled = false;
  std::optional<std::string> name;
  NetworkState status;
  NetworkAppliedState desired_state;
  NetworkAppliedState current_state;
  std::vector<DomainRouteInfo> domain_routes;
  std::vector<PolicyInfo> policies;
  std::optional<std::string> config_url_with_credentials;
  std::map<PubKey, PeerActivityInfo> peer_activity;
  std::optional<std::string> domain;
  bool running_from_last_known_config = false;
  std::optional<HostnameMap> node_hostnames;
  std::optional<network::DnsDisabledReason> dns_disabled_reason;
  std::vector<IpNet> ignored_destinations;
  friend bool operator==(const NetworkInfo&, const NetworkInfo&) = default;
};

struct ControllerConnectionState {
  enum class Kind : std::uint8_t { Initializing, LoggedOut, Ok, Err };
  Kind kind = Kind::LoggedOut;
  std::string error;  // Err
  friend bool operator==(const ControllerConnectionState&,
                         const ControllerConnectionState&) = default;
};

struct ControllerInfo {
  std::string url;
  std::string auth_url;
  std::optional<std::string> display_login_email;
  std::optional<std::string> shared_secret;
  ControllerConnectionState connection_status;
  friend bool operator==(const ControllerInfo&, const ControllerInfo&) = default;
};

enum class ConnectionState : std::uint8_t { Connected, Disconnected };
enum class UpdateState : std::uint8_t { Downloading, Installing };
// "CONNECTED" / "DISCONNECTED"; "Downloading" / "Installing".
std::string_view to_string(ConnectionState s);
std::string_view to_string(UpdateState s);

struct LoginState {
  enum class Kind : std::uint8_t { Idle, Pending, Failed, Succeeded };
  Kind kind = Kind::Idle;
  std::string user_code;                                 // Pending
  std::string verification_url;                          // Pending
  std::optional<std::string> verification_url_complete;  // Pending
  std::string message;                                   // Failed
  std::string email;                                     // Succeeded
  std::optional<std::string> access_token;               // Succeeded; a secret
  friend bool operator==(const LoginState&, const LoginState&) = default;
};

struct PortmappingState {
  enum class Kind : std::uint8_t { NotEnabled, Disabled, Active };
  Kind kind = Kind::NotEnabled;
  std::string reason;                               // Disabled
  std::optional<SocketAddr> external_endpoint;      // Active; IPv4
  std::optional<std::uint64_t> next_request_in_ms;  // Active
  friend bool operator==(const PortmappingState&, const PortmappingState&) = default;
};

// What the TUN device dropped on its own: reads longer than the datapath's buffer, and writes it
// refused.
struct TunDeviceCounters {
  std::uint64_t oversized_reads = 0;
  std::uint64_t refused_writes = 0;
  friend bool operator==(const TunDeviceCounters&, const TunDeviceCounters&) = default;
};

struct AgentStatus {
  BuildInfo version_info;
  NodeOpts opts;
  std::map<std::string, SuperPeerInfo> super_peers;  // by the super peer's URL text
  std::map<PubKey, NodePeerInfo> node_peers;
  bool dns_disabled = false;
  ControllerInfo controller;
  std::map<std::string, NetworkInfo> networks;  // by the network's URL text
  std::optional<std::string> update_version;
  std::optional<UpdateState> update_status;
  std::optional<std::string> ui_version;
  std::string config_path;
  ConnectionState agent_status = ConnectionState::Disconnected;
  std::optional<LoginState> login_status;
  std::optional<std::string> tun_device_name;
  std::optional<Ipv4Addr> system_dns_server_ip;
  bool ui_notifications_enabled = true;
  std::optional<std::uint16_t> bound_udp_port;
  std::optional<PortmappingState> portmapping;
  std::optional<std::string> wintun_dll_missing_error;
  std::optional<TunDeviceCounters> tun_device_counters;  // while a device exists
  friend bool operator==(const AgentStatus&, const AgentStatus&);
};

// Node options compare by the fields the status carries, identity included.
bool node_opts_equal(const NodeOpts& a, const NodeOpts& b);

}  // namespace tavrine_agent::agent::status
