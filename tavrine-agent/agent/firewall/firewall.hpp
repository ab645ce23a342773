// The rebuild of the datapath's route tables and the two per-packet lookups in them.
//
// The rebuild runs on the task that owns the agent state. The lookups run on the TUN transmit
// loop and on every peer worker at once, over tables shared read-only: no lock, no allocation,
// no copy of an entry (the outbound answer clones only reference-counted handles). Their log
// events are formatted only when enabled.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>

#include "tavrine-agent/agent/components/components.hpp"
#include "tavrine-agent/agent/firewall/tries.hpp"
#include "tavrine-agent/agent/firewall/verdict.hpp"

namespace tavrine_agent::agent::firewall {

// The host routes the rebuild enters, taken from the learned forwarding and client route tables.
std::vector<HostRoute> forwarding_host_routes(const dynamic_dns::DynamicForwardings& table);
std::vector<HostRoute> client_dns_host_routes(const dynamic_dns::DynamicClientRoutes& table);

// With `active` clear: no tables, no needed peers, nothing logged. Otherwise prunes the traffic
// map to the networks present, builds both tables from the networks' applied rules, the
// forwarding entries and the client DNS routes, and collects every peer the node must keep a
// connection to. `inputs.traffic` may be null (a scratch map is used then).
components::FirewallRebuild rebuild_firewall_tries(const components::FirewallInputs& inputs,
                                                   bool active, RuleSplitMemo* splits = nullptr);

// `header`: the IPv4 header of a decoded packet (at least 20 bytes). The most specific outer
// prefix that covers the destination decides; there is no fall-back to a shorter one.
std::optional<OutboundRoute> lookup_outbound_route(const RouteTable& tx,
                                                   std::span<const std::uint8_t> header);

struct SourceCheck {
  enum class Kind : std::uint8_t { Matched, NoRoute, SourceMismatch };
  Kind kind = Kind::NoRoute;
  const RouteEntry* entry = nullptr;  // Matched only; lives as long as the table
};

// Matched when the entry for (source, destination) names `sender`; a mismatch is logged at WARN
// as a security violation.
SourceCheck check_inbound_source(const RouteTable& rx, std::span<const std::uint8_t> header,
                                 const PubKey& sender);

}  // namespace tavrine_agent::agent::firewall
