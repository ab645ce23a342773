// The few status records that the report predicates build on: keyed status errors, a node
// peer's status and one row of the report's node table. Plain values; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/time.hpp"
#include "tavrine-p2p-proto/identity/identity.hpp"

namespace tavrine_agent::agent::status {

using tavrine_p2p_proto::identity::PubKey;

inline constexpr std::string_view kEmDash = "\u2014";

// What a status error is about. A super peer is named by its URL text (credentials masked), a
// controller network by its id in text form; a network without an id and a subject hidden from
// the agent carry nothing.
struct TextArgument {
  std::string text;
  friend bool operator==(const TextArgument&, const TextArgument&) = default;
};
struct NetworkArgument {
  std::string id;
  friend bool operator==(const NetworkArgument&, const NetworkArgument&) = default;
};
struct LocallyManagedArgument {
  friend bool operator==(const LocallyManagedArgument&, const LocallyManagedArgument&) = default;
};
struct RestrictedArgument {
  friend bool operator==(const RestrictedArgument&, const RestrictedArgument&) = default;
};
using StatusErrorArgument =
    std::variant<TextArgument, NetworkArgument, LocallyManagedArgument, RestrictedArgument>;

// The values are part of the controller protocol.
enum class StatusErrorKind : std::uint8_t {
  None = 0,
  RetrieveConfig = 1,
  NotAMember = 2,
  InvalidConfig = 3,
  NotApplied = 4,
  IpNotApplied = 5,
  AccessRulesNotApplied = 6,
  RoutesNotApplied = 7,  // also the IPv6 blackhole
  ForwardingsNotApplied = 8,
  HostnamesNotApplied = 9,
  SubnetConflict = 10,
  SuperPeerUnreachable = 11,
};

// One keyed error of the agent status. The key's parts are joined by single NUL bytes, so that
// no part can be forged from the texts of the others. `network` is the display name of a network
// that has no id, for the message.
struct StatusErrorEntry {
  std::string key;
  std::vector<StatusErrorArgument> arguments;
  std::vector<std::string> details;
  StatusErrorKind kind = StatusErrorKind::None;
  std::optional<std::string> network;
  friend bool operator==(const StatusErrorEntry&, const StatusErrorEntry&) = default;
};

// The default report's line for an entry: "Super Peer {}: Not reachable" with the first argument
// when it is a text (an empty text otherwise).
std::string format_status_error(const StatusErrorEntry& entry);

// An error as the controller receives it: the entry without its key and display name.
struct StatusError {
  std::vector<StatusErrorArgument> arguments;
  std::vector<std::string> details;
  StatusErrorKind kind = StatusErrorKind::None;
  friend bool operator==(const StatusError&, const StatusError&) = default;
};

// How long an error key has been found, from status pass to status pass; keyed by the error key.
struct FirstSeenRecord {
  StatusError error;
  runtime::Instant first_seen;
  bool shown = false;
};
using FirstSeenMap = std::map<std::string, FirstSeenRecord>;

// The connection a node peer currently uses, as far as the report's row shows it.
struct NodePeerConnectionStatus {
  std::optional<std::string> remote_addr;  // endpoint text of the active path
  std::optional<std::string> relay;        // short name of the super peer relaying it
  std::optional<std::uint64_t> rtt_ms;
};

// One node peer of the status's node-peer table (keyed by the peer's public key).
struct NodePeerStatus {
  std::optional<NodePeerConnectionStatus> connection;
};

// What the row builder needs beyond the row's own inputs; nothing yet.
struct PathSummaryContext {};

// The "Other Nodes" table's context: the node left out (this node), the keys the rows are limited
// to (none: every key), and a node's two display texts by key.
struct ReportContext {
  PubKey excluded;
  std::optional<std::set<PubKey>> only;
  std::map<PubKey, std::pair<std::optional<std::string>, std::optional<std::string>>> texts;
  PathSummaryContext summary;
};

// One row of the report's node table. Missing values show as an em dash.
struct NodePeerRow {
  std::string label;
  std::int64_t number = 0;
  std::string key;
  std::string first_text;
  std::string second_text;
  std::string rtt;
  std::string state;
  std::string path;
  friend bool operator==(const NodePeerRow&, const NodePeerRow&) = default;
};

// Without a peer status: a placeholder row in state "Idle". With one: "Direct" or "Relayed"
// when it holds a connection ("Idle" otherwise), the RTT as "{} ms" and the path as the endpoint,
// "via {}" (relay only) or "{} via {}" (endpoint and relay). Cannot fail.
NodePeerRow format_path_summary(
    std::string label, std::int64_t number, std::string key,
    const std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>>& texts,
    const std::optional<NodePeerStatus>& peer, const PathSummaryContext& context);

}  // namespace tavrine_agent::agent::status
