// The agent state and path statistics messages that the local API's status reply embeds, as
// plain records; their wire form lives with the protobuf engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrine_controller_api::agent_state {

struct HostnameEntry {
  std::string ip, hostname, public_key;
  friend bool operator==(const HostnameEntry&, const HostnameEntry&) = default;
};
// Equality follows vector order, so the same entries in another order compare as different. The
// other list types here behave the same way.
struct HostnameList {
  std::vector<HostnameEntry> entries;
  friend bool operator==(const HostnameList&, const HostnameList&) = default;
};

// The numeric fields are plain integers rather than enums, so a value outside the listed ones can
// be held and readers must handle it.
struct EffectiveAccessRule {
  std::int32_t direction = 0;  // 1 or 2; 0 unspecified
  std::string source, dest, public_key;
  std::int32_t action = 0;  // 1, 2 or 3; 0 unspecified
  std::vector<std::string> gateway_pool;
  friend bool operator==(const EffectiveAccessRule&, const EffectiveAccessRule&) = default;
};
struct EffectiveAccessRuleList {
  std::vector<EffectiveAccessRule> entries;
  friend bool operator==(const EffectiveAccessRuleList&, const EffectiveAccessRuleList&) = default;
};

struct EffectiveRoute {
  std::string dest, gateway, gateway_public_key;
  std::vector<std::string> gateway_pool;
  friend bool operator==(const EffectiveRoute&, const EffectiveRoute&) = default;
};
struct EffectiveRoutingList {
  std::vector<EffectiveRoute> entries;
  friend bool operator==(const EffectiveRoutingList&, const EffectiveRoutingList&) = default;
};

struct EffectiveForwardingList {
  std::vector<std::string> destinations;
  friend bool operator==(const EffectiveForwardingList&, const EffectiveForwardingList&) = default;
};

// Every wrapper: the value (field 1) and why it is not in force (field 2), both with presence.
template <class T>
struct Applied {
  // An empty optional means the field was absent, which differs from a present but empty list.
  // Nothing here stops both fields from being set, or neither.
  std::optional<T> applied;
  std::optional<std::string> error;
  friend bool operator==(const Applied&, const Applied&) = default;
};

// Each part has two levels of presence: the outer optional tells whether the wrapper was there,
// the inner one whether it held a value.
struct AgentState {
  std::optional<Applied<std::string>> ip;
  std::optional<Applied<EffectiveAccessRuleList>> access_rules;
  std::optional<Applied<EffectiveRoutingList>> routes;
  std::optional<Applied<EffectiveForwardingList>> forwardings;
  std::optional<Applied<HostnameList>> hostnames;
  // Testing this optional only shows that the wrapper exists. The flag itself is
  // ipv6_blackhole->applied, which may be absent, false or true.
  std::optional<Applied<bool>> ipv6_blackhole;
  friend bool operator==(const AgentState&, const AgentState&) = default;
};

struct UdpStats {
  std::uint64_t datagrams = 0, bytes = 0, ios = 0;
  friend bool operator==(const UdpStats&, const UdpStats&) = default;
};

struct PathStats {
  std::uint64_t rtt_ms = 0;
  // Optional so that missing counters stay distinct from counters that are all zero.
  std::optional<UdpStats> udp_tx, udp_rx;
  std::uint64_t cwnd = 0, congestion_events = 0, lost_packets = 0, lost_bytes = 0;
  std::uint64_t sent_plpmtud_probes = 0, lost_plpmtud_probes = 0, black_holes_detected = 0;
  std::uint32_t current_mtu = 0;
  friend bool operator==(const PathStats&, const PathStats&) = default;
};

struct ConnectionPathStats {
  std::uint32_t id = 0;
  std::string remote_addr;
  bool via_masque = false;
  // The default 0 is neither listed status, so a fresh record claims neither.
  std::int32_t local_status = 0;  // 1 available, 2 backup
  // Unlike local_status, absence is explicit here, so check it before reading the number.
  std::optional<std::int32_t> remote_status;
  std::optional<std::string> observed_addr;
  std::optional<std::string> last_abandon_reason;
  std::optional<PathStats> stats;
  std::optional<std::string> masque_proxy;
  friend bool operator==(const ConnectionPathStats&, const ConnectionPathStats&) = default;
};

}  // namespace tavrine_controller_api::agent_state
