/*
 * Turns status records into display text without shared state: one function gives the line for a
 * keyed error, the other builds a row of the node table. The row starts out with a placeholder for
 * each value and is overwritten as far as the peer's connection supplies data, so a missing value
 * needs no branch of its own.
 */
#include "tavrine-agent/agent/status/status_model.hpp"

#include <fmt/format.h>

namespace tavrine_agent::agent::status {

std::string format_status_error(const StatusErrorEntry& entry) {
  std::string_view subject;
  if (!entry.arguments.empty()) {
    if (const auto* text = std::get_if<TextArgument>(&entry.arguments.front())) {
      subject = text->text;
    }
  }
  // Other kinds return the bare subject, so an entry whose first argument is a NetworkArgument
  // gives an empty line.
  if (entry.kind == StatusErrorKind::SuperPeerUnreachable)
    return fmt::format("Super Peer {}: Not reachable", subject);
  return std::string(subject);
}

NodePeerRow format_path_summary(
    std::string label, std::int64_t number, std::string key,
    const std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>>& texts,
    const std::optional<NodePeerStatus>& peer, const PathSummaryContext&) {
  NodePeerRow row;
  row.label = std::move(label);
  row.number = number;
  row.key = std::move(key);
  row.first_text = texts && texts->first ? *texts->first : std::string(kEmDash);
  row.second_text = texts && texts->second ? *texts->second : std::string(kEmDash);
  row.rtt = std::string(kEmDash);
  row.state = "Idle";
  row.path = std::string(kEmDash);
  if (!peer || !peer->connection) return row;

  const NodePeerConnectionStatus& c = *peer->connection;
  // The relay alone decides the state; a connection with neither relay nor address still counts as
  // Direct.
  row.state = c.relay ? "Relayed" : "Direct";
  if (c.rtt_ms) row.rtt = fmt::format("{} ms", *c.rtt_ms);
  if (c.relay && c.remote_addr) {
    row.path = fmt::format("{} via {}", *c.remote_addr, *c.relay);
  } else if (c.relay) {
    row.path = fmt::format("via {}", *c.relay);
  } else if (c.remote_addr) {
    row.path = *c.remote_addr;
  }
  return row;
}

}  // namespace tavrine_agent::agent::status
