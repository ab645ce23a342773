// The verbose `tavrine status` report and its per-network block. Pure functions of the
// snapshot; secrets (the secret key, the shared secret, super-peer URL credentials) appear only
// with `include_secrets`.
#pragma once

#include <string>
#include <vector>

#include "tavrine-agent/agent/status/agent_status.hpp"

namespace tavrine_agent::agent::status::report {

std::string render_verbose_status(const AgentStatus& status, bool include_secrets);

// The block of one network, without indentation; every line ends in a line feed.
std::string render_network_status(const NetworkInfo& network);

// "—" for an empty list, else the addresses joined with ", ".
std::string format_address_list(const std::vector<SocketAddr>& addresses);
// A quoted `reason: "..."` inside the text, else the text without the known transport prefixes.
std::string simplify_connect_error(std::string_view text);
// "30s", "1m 30s 500ms", "2days", "0s".
std::string format_duration_ms(std::uint64_t ms);

}  // namespace tavrine_agent::agent::status::report
