// The answers of the datapath's packet filter.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tavrine-agent/agent/firewall/tries.hpp"

namespace tavrine_agent::agent::firewall {

// Where an outbound packet goes: the matched entry's network, counters and peer, borrowed from
// the table that was looked up and valid only while the caller holds that table. Taking no
// reference counts keeps the per-packet answer free of shared atomics; whatever must outlive
// the table copies its handles. Made only from an entry that stays put, never a temporary.
struct OutboundRoute {
  explicit OutboundRoute(const RouteEntry& e)
      : network(e.network), traffic(e.traffic), network_id(e.network_id), peer(e.peer) {}
  explicit OutboundRoute(const RouteEntry&&) = delete;
  const std::shared_ptr<const std::string>& network;
  const std::shared_ptr<NetworkTrafficCounters>& traffic;
  const std::optional<NetworkId>& network_id;
  const PubKey& peer;
};

struct InboundVerdict {
  enum class Kind : std::uint8_t { Allow, NoRoute, Deny };
  Kind kind = Kind::NoRoute;
  // Allow only: the route's network.
  std::shared_ptr<const std::string> network;
  std::shared_ptr<NetworkTrafficCounters> traffic;
  std::optional<NetworkId> network_id;
};

}  // namespace tavrine_agent::agent::firewall
