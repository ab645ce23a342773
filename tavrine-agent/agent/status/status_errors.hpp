// The keyed status errors of the agent: the errors of the controller networks (their state, the
// first failed part of what was applied, overlapping address ranges), the unreachable super
// peers, and the message each one shows in the status report. The local report and the
// controller report both start from these entries. Pure functions of their inputs; any thread.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/url.hpp"
#include "tavrine-agent/agent/status/agent_status.hpp"
#include "tavrine-agent/agent/status/status_model.hpp"

namespace tavrine_agent::agent::status {

// The error texts of the six parts of an applied state, in the order they are looked at: IP,
// access rules, routes, forwardings, host names, IPv6 blackhole.
using ApplyErrorTexts = std::array<std::optional<std::string>, 6>;
ApplyErrorTexts apply_error_texts(const NetworkAppliedState& state);

// The first failed part as (kind, "IP: {}" and the like), or nothing when no part failed.
std::optional<std::pair<StatusErrorKind, std::string>> first_apply_error(
    const ApplyErrorTexts& errors);

// One configured network as the error rules see it.
struct NetworkErrorSource {
  base::Url url;
  std::optional<std::string> name;
  NetworkState status;
  ApplyErrorTexts current_errors;  // of the applied state
  bool disabled = false;
  std::optional<Ipv4Net> desired_range;  // the desired overlay address with its prefix
};

// The network's name, else its URL with the credentials masked.
std::string network_display_name(const NetworkErrorSource& network);

// The network's id in text form when the URL is a controller URL whose host is an id.
std::optional<std::string> network_id_text(const base::Url& url);

// The errors of the controller networks (other schemes are passed over), sorted: not a member,
// then retrieval and invalid definitions, then overlapping ranges, then networks not yet
// applied; within a group by display name, then by detail texts. A network's range takes part
// in the overlap check while it is enabled, whatever its state.
std::vector<StatusErrorEntry> network_error_entries(
    const std::vector<NetworkErrorSource>& networks);

// The entry of one super peer, keyed by its URL text, when it is unreachable (no tunnel, QUIC
// connection, MASQUE transport or ready stream) and a connect error is on record. Connect
// attempts in progress do not count.
std::optional<StatusErrorEntry> super_peer_error(std::string_view url_text,
                                                 const SuperPeerInfo& info);
// The entry for a super peer known to be unreachable; `masked_url` is already masked.
StatusErrorEntry super_peer_error_entry(std::string_view masked_url);

// Network id text -> display name, for naming the networks of the messages.
using NetworkNames = std::map<std::string, std::string>;

// The report's line for an entry, or nothing when the entry cannot be shown (no detail where one
// is needed, a subject of the wrong kind, kind 0).
std::optional<std::string> status_error_message(const StatusErrorEntry& entry,
                                                const NetworkNames& names);

}  // namespace tavrine_agent::agent::status
