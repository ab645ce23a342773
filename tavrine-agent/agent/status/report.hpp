// The text reports of a status snapshot and the helpers they share: the node-peer summary,
// path classification, value texts, the super-peer address index and the report's error list.
// Pure functions of their inputs; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tavrine-agent/agent/status/agent_status.hpp"

namespace tavrine_agent::agent::status::report {

// The domain of node names in a network without a domain of its own.
inline constexpr std::string_view kNodeDomain = "tavrine.internal";
// Super-peer host names ending in this suffix are shown without it.
inline constexpr std::string_view kSuperPeerDomainSuffix = ".superpeer.tavrine.net";

// An IPv4-mapped IPv6 address as its IPv4 address; others unchanged.
IpAddr canonical_ip(const IpAddr& a);

// IP address -> URL text of the super peer met under it.
using PeerIndex = std::map<IpAddr, std::string>;
PeerIndex build_peer_index(const std::map<std::string, SuperPeerInfo>& super_peers);

// "—", "{} ms", "{} s", "{} min", "{} d".
std::string format_ago(std::optional<std::uint64_t> ms);
// "—", "due", "in {}".
std::string format_until(std::optional<std::uint64_t> ms);
// "a.b.c.d:p" (IPv4-mapped too) or "[v6]:p".
std::string format_endpoint(const SocketAddr& a);
std::string super_peer_short_name(std::string_view text);

const ConnectionPathInfo* select_active_path(const NodePeerConnectionInfo& c);
bool is_relay_address(const ConnectionPathInfo& p, const PeerIndex& index);
std::optional<std::string> relay_url_for_path(const NodePeerConnectionInfo& c,
                                              const ConnectionPathInfo* p, const PeerIndex& index);

struct PathTunnel {
  enum class Kind { Proxy, Via, RelayedAddress, NotTunneled };
  Kind kind = Kind::NotTunneled;
  std::string text;  // Proxy: the URL text; Via: the super peer's short name
};
PathTunnel classify_path_tunnel(const std::vector<SocketAddr>& relay_candidates,
                                const NodePeerConnectionInfo& c, const ConnectionPathInfo& p,
                                const PeerIndex& index, bool include_secrets);

enum class PeerLinkKind { Direct, Relayed, Pending, Connecting, Idle };
std::string_view to_string(PeerLinkKind k);

struct NodePeerSummary {
  PeerLinkKind kind = PeerLinkKind::Idle;
  std::optional<std::uint64_t> rtt_ms;
  const NodePeerConnectionInfo* connection = nullptr;
  const ConnectionPathInfo* path = nullptr;
  bool relayed = false;
};
NodePeerSummary summarize_node_peer(const NodePeerInfo& n, const PeerIndex& index);

struct NodePeerRow {
  std::string first;
  std::string second;
  std::string last_tx;
  std::string last_rx;
  std::string rtt;
  std::string kind;
  std::string path;
  std::uint32_t ip = 0;
};
NodePeerRow format_path_summary(std::string first, std::string second, Ipv4Addr ip,
                                const PeerActivityInfo& activity, const NodePeerInfo* peer,
                                const PeerIndex& index);

// A network's state as the reports and the tray show it: "Ok", "Pending", "Disabled",
// "Config Error - {}" ..., with " (last-known config)" while it runs from its last-known config.
std::string network_status_text(const NetworkInfo& network);
// The node-name table readers take: the first present of node_hostnames and the host names of
// the current and desired states (a present table counts even when empty); nothing without one.
const HostnameMap* hostname_table(const NetworkInfo& network);
// "{name}.{domain}" for the node's own address in the network (kNodeDomain without a domain of
// the network's own); nothing without an own address or a name for it.
std::optional<std::string> own_hostname_in_network(const NetworkInfo& network);

// The report's error texts: the controller error (connected agents only), the missing-driver
// text, the network errors, then unreachable super peers.
std::vector<std::string> report_errors(const AgentStatus& status);

// The default `tavrine status` report; every line ends in a line feed.
std::string render_status(const AgentStatus& status);

}  // namespace tavrine_agent::agent::status::report
