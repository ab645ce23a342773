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

#include "tavrine-p2p-proto/identity/identity.hpp"

namespace tavrine_agent::agent::status {

using tavrine_p2p_proto::identity::PubKey;

inline constexpr std::string_view kEmDash = "\u2014";

struct TextArgument {
  std::string text;
  friend bool operator==(const TextArgument&, const TextArgument&) = default;
};
using StatusErrorArgument = std::variant<TextArgument>;

enum class StatusErrorKind : std::uint8_t { SuperPeerUnreachable };

// One keyed error of the agent status. The key's parts are joined by single NUL bytes, so that
// no part can be forged from the texts of the others.
struct StatusErrorEntry {
  std::string key;
  std::vector<StatusErrorArgument> arguments;
  std::vector<std::string> details;
  StatusErrorKind kind = StatusErrorKind::SuperPeerUnreachable;
  std::optional<std::string> network;
  friend bool operator==(const StatusErrorEntry&, const StatusErrorEntry&) = default;
};

// The default report's line for an entry: "Super Peer {}: Not reachable" with the first argument
// when it is a text (an empty text otherwise).
std::string format_status_error(const StatusErrorEntry& entry);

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
