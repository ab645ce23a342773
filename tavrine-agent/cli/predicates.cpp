#include "tavrine-agent/cli/predicates.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tavrine-agent/agent/status/status_errors.hpp"

namespace tavrine_agent::cli {
namespace {

using agent::status::NodePeerRow;
using agent::status::StatusErrorEntry;

// Only the ASCII letters fold; every byte of a multi-byte character must match as it is.
char fold_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return fold_ascii(x) == fold_ascii(y);
         });
}

bool visible_to_groups(const std::vector<std::string>& element_groups,
                       const std::set<std::string>& node_groups) {
  if (element_groups.empty()) return true;
  return std::any_of(element_groups.begin(), element_groups.end(),
                     [&](const std::string& g) { return node_groups.contains(g); });
}

}  // namespace

std::optional<StatusErrorEntry> super_peer_unreachable_entry(std::string_view url_text,
                                                             bool unreachable) {
  if (!unreachable) return std::nullopt;
  return agent::status::super_peer_error_entry(url_text);
}

std::optional<NodePeerRow> other_node_row(const agent::status::ReportContext& context,
                                          const agent::status::PubKey& key,
                                          const agent::status::NodePeerStatus& peer) {
  if (!peer.connection) return std::nullopt;
  if (key == context.excluded) return std::nullopt;
  if (context.only && !context.only->contains(key)) return std::nullopt;
  std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> texts;
  if (auto it = context.texts.find(key); it != context.texts.end()) texts = it->second;
  return agent::status::format_path_summary("", 0, key.to_string(), texts, peer, context.summary);
}

bool dns_zone_visible_to_node(const network::NetworkNode& node,
                              const tavrine_controller_api::acl::network::NetworkDnsZone& zone) {
  return visible_to_groups(zone.groups, node.groups);
}

bool dns_server_visible_to_node(
    const network::NetworkNode& node,
    const tavrine_controller_api::acl::network::NetworkDnsServer& server) {
  return visible_to_groups(server.groups, node.groups);
}

bool exit_node_name_matches(std::string_view typed, const ExitNodeCandidate& candidate) {
  return equals_ignoring_ascii_case(typed, candidate.hostname) ||
         equals_ignoring_ascii_case(typed, candidate.fqdn);
}

}  // namespace tavrine_agent::cli
