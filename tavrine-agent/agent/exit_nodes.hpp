// Exit nodes: for each network, the node that carries its default route for this node, the
// resolution of what a user typed (an overlay address or a host name) to one of them, and the
// listing rows with their connection summaries; with the agent's select and clear operations,
// which hand the choice to the driver.
//
// The candidate functions are pure and run under the agent state lock their caller holds; the
// two operations run on the caller's task and hold no lock.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/task.hpp"
#include "tavrine-agent/agent/inner.hpp"
#include "tavrine-agent/agent/status/agent_status.hpp"

namespace tavrine_agent::agent::exit_nodes {

struct ExitNodeCandidate {
  std::string network;  // the network's URL text
  std::string hostname;
  std::string fqdn;
  std::optional<std::string> network_name;
  network::PubKey public_key;
  network::Ipv4Addr overlay_ip;
  bool permitted = false;
};

// Network URL text -> the default-route gateway the network's gateway pool has active.
using ExitNodeMap = std::unordered_map<std::string, network::PubKey>;
ExitNodeMap collect_exit_node_map(const AgentInner& inner);

// The candidate of one network, or none (disabled, no definition, no default route with a
// gateway). The map entry, when it names one of the route's gateways that the policy permits,
// is the one taken; else the first permitted gateway; else the first (not permitted). A node
// that is itself a gateway of the default route is never permitted.
std::optional<ExitNodeCandidate> build_exit_node_candidate(
    const AgentInner& inner, const base::Url& url, const network::PubKey& self,
    const std::optional<std::vector<tavrine_controller_api::ip::IpAddr>>& underlay,
    const ExitNodeMap& map);

// One candidate, or the message that explains why none.
std::expected<ExitNodeCandidate, std::string> resolve_exit_node(
    const AgentInner& inner, const network::PubKey& self,
    const std::optional<std::vector<tavrine_controller_api::ip::IpAddr>>& underlay,
    std::string_view text, const ExitNodeMap& map);

// The permitted candidates in network order, each with whether it is the current selection.
struct ExitNodeRow {
  ExitNodeCandidate candidate;
  bool selected = false;
  bool summary_present = false;
  std::uint64_t rtt_ms = 0;
  std::uint8_t kind = 4;  // 0 Direct, 1 Relayed, 2 Pending, 3 Connecting, 4 Idle
};
std::vector<ExitNodeRow> list_exit_nodes(
    const AgentInner& inner, const network::PubKey& self,
    const std::optional<std::vector<tavrine_controller_api::ip::IpAddr>>& underlay);
// Fills each row's connection summary from the status's node peers.
void exit_node_rows(std::vector<ExitNodeRow>& rows, const status::AgentStatus& status);

// The network label: the name when there is one, else the URL text.
std::string network_label(const ExitNodeCandidate& c);

// Sends the selection (or its removal) to the driver and waits for the answer; the errors are
// the driver's or "Configuration parse error: Agent driver is not running" / "... reply channel
// closed".
runtime::Task<CommandResult> select_exit_node(const AgentHandle& agent, ExitNodeCandidate c);
runtime::Task<CommandResult> clear_exit_node(const AgentHandle& agent);

}  // namespace tavrine_agent::agent::exit_nodes
