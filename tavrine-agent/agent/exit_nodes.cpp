/*
 * Derives at most one exit node candidate per network from the agent state and uses those
 * candidates both to resolve what the user typed and to list the choices. The gateway pools supply
 * the currently active gateway as a preference, and network_views::choose_exit_node makes the
 * actual pick and says whether policy permits it. Selecting and clearing do not touch the state
 * here: they send a command with a one-time reply sender to the driver and wait for its answer. A
 * resolved candidate is what select_exit_node expects as input.
 */
#include "tavrine-agent/agent/exit_nodes.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log/log.hpp"
#include "tavrine-agent/agent/network_state.hpp"
#include "tavrine-agent/agent/network_views.hpp"
#include "tavrine-agent/agent/status/report.hpp"
#include "tavrine-agent/cli/predicates.hpp"
#include "tavrine-controller-api/ip.hpp"

namespace tavrine_agent::agent::exit_nodes {
namespace {

constexpr std::string_view kAgentLog = "tavrine_agent::agent";
using network::PubKey;

// Returns null when the retrieval result holds another alternative or an empty pointer. The result
// is borrowed from the network state, so it must not be kept once that state can change.
const network::NetworkConfig* definition_of(const NetworkState& st) {
  auto* def = std::get_if<std::shared_ptr<const network::NetworkConfig>>(&st.retrieval_result);
  return def && *def ? def->get() : nullptr;
}

// A network without an entry in the configuration counts as enabled.
bool disabled(const AgentInner& inner, const base::Url& url) {
  auto it = inner.config.network.find(url);
  return it != inner.config.network.end() && it->second.disabled;
}

// Strict dotted decimal: four numbers of 0 to 255 without leading zeros, 15 characters at most.
std::optional<network::Ipv4Addr> strict_ipv4(std::string_view t) {
  if (t.size() > 15) return std::nullopt;
  std::uint32_t value = 0;
  int parts = 0;
  std::size_t at = 0;
  while (parts < 4) {
    std::size_t end = at;
    while (end < t.size() && t[end] >= '0' && t[end] <= '9') ++end;
    std::size_t len = end - at;
    // Capping a part at three digits keeps n at 999 or less, so the sum below cannot overflow
    // before the check against 255. A lone "0" passes, while "02" is refused.
    if (len == 0 || len > 3 || (len > 1 && t[at] == '0')) return std::nullopt;
    unsigned n = 0;
    for (std::size_t i = at; i < end; ++i) n = n * 10 + static_cast<unsigned>(t[i] - '0');
    if (n > 255) return std::nullopt;
    value = value << 8 | n;
    ++parts;
    if (parts < 4) {
      if (end >= t.size() || t[end] != '.') return std::nullopt;
      at = end + 1;
    } else if (end != t.size()) {
      return std::nullopt;
    }
  }
  return network::Ipv4Addr::from_u32(value);
}

std::string domain_of(const NetworkState& st) {
  return st.domain.value_or(std::string(network_state::kDefaultNodeDomain));
}

std::string policy_message(const ExitNodeCandidate& c) {
  return fmt::format("Your policies do not grant access to exit node '{}' ({}) in network '{}'.",
                     c.fqdn, c.overlay_ip.to_string(), network_label(c));
}

}  // namespace

std::string network_label(const ExitNodeCandidate& c) {
  return c.network_name ? *c.network_name : c.network;
}

ExitNodeMap collect_exit_node_map(const AgentInner& inner) {
  ExitNodeMap out;
  for (const auto& [url, st] : inner.networks) {
    // Pools are looked up by the network's URL text, one space and the route. The string has to
    // match the key under which the pool was stored, or the active gateway is missed and the
    // candidate is chosen without a preference.
    auto pool = inner.gateway_pools.find(std::string(url.href()) + " 0.0.0.0/0");
    if (pool != inner.gateway_pools.end() && pool->second.active)
      out.insert_or_assign(std::string(url.href()), *pool->second.active);
  }
  return out;
}

std::optional<ExitNodeCandidate> build_exit_node_candidate(
    const AgentInner& inner, const base::Url& url, const PubKey& self,
    const std::optional<std::vector<tavrine_controller_api::ip::IpAddr>>& underlay,
    const ExitNodeMap& map) {
  auto st = inner.networks.find(url);
  if (st == inner.networks.end() || disabled(inner, url)) return std::nullopt;
  const auto* def = definition_of(st->second);
  if (!def) return std::nullopt;
  std::optional<PubKey> preferred;
  // No map entry leaves the preference empty, which is the normal case for a network whose pool
  // has nothing active.
  if (auto m = map.find(std::string(url.href())); m != map.end()) preferred = m->second;
  auto choice = network_views::choose_exit_node(*def, self, underlay, preferred);
  if (!choice) return std::nullopt;
  ExitNodeCandidate c;
  c.network = std::string(url.href());
  c.hostname = choice->name;
  // The full name is the host name plus the network's domain, such as exit1.tavrine.internal. It
  // is matched against typed names, shown in messages and stored as the text of the selection.
  c.fqdn = fmt::format("{}.{}", choice->name, domain_of(st->second));
  if (auto net = inner.config.network.find(url); net != inner.config.network.end())
    c.network_name = net->second.name;
  c.public_key = choice->node;
  c.overlay_ip = choice->ip;
  c.permitted = choice->permitted;
  return c;
}

std::expected<ExitNodeCandidate, std::string> resolve_exit_node(
    const AgentInner& inner, const PubKey& self,
    const std::optional<std::vector<tavrine_controller_api::ip::IpAddr>>& underlay,
    std::string_view text, const ExitNodeMap& map) {
  // Filled completely before matching begins. The address branch keeps pointers into this vector,
  // so nothing may be added to it after that.
  std::vector<ExitNodeCandidate> all;
  for (const auto& [url, st] : inner.networks)
    if (auto c = build_exit_node_candidate(inner, url, self, underlay, map)) all.push_back(*c);
  // Text that parses as an address is settled inside this branch and never falls through to the
  // name search.
  if (auto addr = strict_ipv4(text)) {
    std::vector<const ExitNodeCandidate*> matched, permitted;
    for (const auto& c : all)
      if (c.overlay_ip == *addr) {
        matched.push_back(&c);
        if (c.permitted) permitted.push_back(&c);
      }
    // A single permitted match wins even if other networks offer the same address without
    // permission.
    if (permitted.size() == 1) return *permitted.front();
    // The same overlay address can exist in several networks, and the address alone cannot tell
    // them apart, so the user gets the list of networks instead of an arbitrary pick.
    if (permitted.size() > 1) {
      std::vector<std::string> labels;
      for (const auto* c : permitted) labels.push_back(network_label(*c));
      return std::unexpected(fmt::format(
          "Overlay IP {} is offered as an exit node by more than one of your networks ({}); at "
          "most one default route can be installed.",
          addr->to_string(), fmt::join(labels, ", ")));
    }
    if (!matched.empty()) return std::unexpected(policy_message(*matched.front()));
    return std::unexpected(fmt::format(
        "No exit node with overlay IP {} is available to you. Run 'tavrine exit-node' to list the "
        "ones you may use.",
        addr->to_string()));
  }
  // Surrounding blanks and final dots are dropped, so "exit1.tavrine.internal." matches the full
  // name and " . " ends up empty.
  std::string name(tavrine_controller_api::ip::trim(text));
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty())
    return std::unexpected(std::string(
        "Nothing given to select. Run 'tavrine exit-node' and pick an exit node by its Overlay IP "
        "or Hostname."));
  // Remembers the first match that policy refuses, and is used only if no permitted one follows.
  // With exit1 refused in one network and permitted in a later one, the later one is returned.
  // Unlike addresses, a name permitted in several networks is not an error: the first in iteration
  // order wins.
  const ExitNodeCandidate* first_match = nullptr;
  for (const auto& c : all) {
    if (!cli::exit_node_name_matches(name, {c.hostname, c.fqdn})) continue;
    if (c.permitted) return c;
    if (!first_match) first_match = &c;
  }
  if (first_match) return std::unexpected(policy_message(*first_match));
  return std::unexpected(fmt::format(
      "No exit node named '{}' is available to you. Run 'tavrine exit-node' to list the ones you "
      "may use.",
      name));
}

std::vector<ExitNodeRow> list_exit_nodes(
    const AgentInner& inner, const PubKey& self,
    const std::optional<std::vector<tavrine_controller_api::ip::IpAddr>>& underlay) {
  auto map = collect_exit_node_map(inner);
  std::vector<ExitNodeRow> rows;
  for (const auto& [url, st] : inner.networks) {
    auto c = build_exit_node_candidate(inner, url, self, underlay, map);
    if (!c || !c->permitted) continue;
    // Both the network and the key must agree, because one node may be offered by several networks
    // and only the chosen one may be marked.
    bool selected = inner.exit_node && inner.exit_node->network == c->network &&
                    inner.exit_node->public_key == c->public_key;
    // Moves the candidate out, so the comparison with the current selection has to come first.
    ExitNodeRow row{std::move(*c), selected};
    rows.push_back(std::move(row));
  }
  return rows;
}

void exit_node_rows(std::vector<ExitNodeRow>& rows, const status::AgentStatus& s) {
  auto index = status::report::build_peer_index(s.super_peers);
  for (auto& row : rows) {
    auto peer = s.node_peers.find(row.candidate.public_key);
    // A row without a matching peer keeps its defaults: kind 4, no summary and a round trip of 0.
    if (peer == s.node_peers.end()) continue;
    auto summary = status::report::summarize_node_peer(peer->second, index);
    // The cast relies on the summary's enumerators having the same numbers as those listed at
    // ExitNodeRow::kind.
    row.kind = static_cast<std::uint8_t>(summary.kind);
    // Tells a missing round trip time from a measured 0 ms, since rtt_ms is 0 in both cases.
    row.summary_present = summary.rtt_ms.has_value();
    row.rtt_ms = summary.rtt_ms.value_or(0);
  }
}

runtime::Task<CommandResult> select_exit_node(const AgentHandle& agent, ExitNodeCandidate c) {
  auto [tx, rx] = runtime::oneshot::channel<CommandResult>();
  // Copied from the candidate, not moved, because the log line after the wait still reads c. The
  // candidate is taken by value so that it lives in the coroutine across the suspension.
  ExitNodeSelection selection{c.fqdn, c.public_key, c.overlay_ip, c.network};
  auto sent = send_driver_command(
      agent.shared(), event::Command{command::SelectExitNode{selection, std::move(tx)}});
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto reply = co_await std::move(rx);
  // Two layers are checked in turn: the outer one fails when the reply sender went away without
  // answering, the inner one is the driver's own verdict. Success is logged only after both pass.
  if (!reply) co_return std::unexpected(driver_reply_channel_closed_error());
  if (!*reply) co_return std::move(*reply);
  BASE_LOG_INFO(kAgentLog, "Exit node '{}' in network '{}' selected", c.public_key.to_string(),
                c.network);
  co_return CommandResult{};
}

// Follows the same path as select_exit_node with a command that names no node. Whether anything
// was selected is not checked here; the driver's answer decides.
runtime::Task<CommandResult> clear_exit_node(const AgentHandle& agent) {
  auto [tx, rx] = runtime::oneshot::channel<CommandResult>();
  auto sent =
      send_driver_command(agent.shared(), event::Command{command::UnselectExitNode{std::move(tx)}});
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto reply = co_await std::move(rx);
  if (!reply) co_return std::unexpected(driver_reply_channel_closed_error());
  if (!*reply) co_return std::move(*reply);
  BASE_LOG_INFO(kAgentLog, "Exit node selection cleared");
  co_return CommandResult{};
}

}  // namespace tavrine_agent::agent::exit_nodes
