// Small element tests and converters that status, DNS and exit-node walks hand to their loops over
// tables. Pure functions of their arguments: no state, no locks, no failures; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tavrine-agent/agent/status/status_model.hpp"
#include "tavrine-agent/network/network_config.hpp"
#include "tavrine-controller-api/acl/network/dns.hpp"

namespace tavrine_agent::cli {

// `url_text` must already have its credentials masked (mask_url_credentials): it becomes the
// entry's key and argument. An entry only when `unreachable` is set.
std::optional<agent::status::StatusErrorEntry> super_peer_unreachable_entry(
    std::string_view url_text, bool unreachable);

// A row of the "Other Nodes" table for one node-peer entry: none for a peer without connection
// status, for the excluded key, and for a key outside the context's key set when it has one.
std::optional<agent::status::NodePeerRow> other_node_row(
    const agent::status::ReportContext& context, const agent::status::PubKey& key,
    const agent::status::NodePeerStatus& peer);

// Whether this node (its entry in the network's node table) may see the zone or server: an
// element without groups is visible to all, otherwise it needs a group in common (exact bytes).
bool dns_zone_visible_to_node(const network::NetworkNode& node,
                              const tavrine_controller_api::acl::network::NetworkDnsZone& zone);
bool dns_server_visible_to_node(
    const network::NetworkNode& node,
    const tavrine_controller_api::acl::network::NetworkDnsServer& server);

// One node that may be chosen as exit node, by its two names.
struct ExitNodeCandidate {
  std::string hostname;  // as the network's node table gives it
  std::string fqdn;      // "{hostname}.{domain}"
};

// Whether `typed` (trailing dots already removed, not empty) names the candidate: equal to its
// host name or its fully qualified name, folding only ASCII A-Z onto a-z.
bool exit_node_name_matches(std::string_view typed, const ExitNodeCandidate& candidate);

}  // namespace tavrine_agent::cli
