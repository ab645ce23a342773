// The answers of the datapath's packet filter.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tavrine-agent/agent/firewall/tries.hpp"

namespace tavrine_agent::agent::firewall {

// Where an outbound packet goes: the matched entry's network, counters and peer.
struct OutboundRoute {
  std::shared_ptr<const std::string> network;
  std::shared_ptr<NetworkTrafficCounters> traffic;
  std::optional<NetworkId> network_id;
  PubKey peer;
};

struct InboundVerdict {
  enum class Kind : std::uint8_t { Allow, NoRoute, Deny };
  Kind kind = Kind::NoRoute;
  // Allow only: the matched entry, with the route's network, counters and network id. It lives
  // as long as the rx table that was asked; pointing at it spares each received packet the
  // reference counts of the entry's network and counters, which the sending thread also writes.
  const RouteEntry* route = nullptr;
};

}  // namespace tavrine_agent::agent::firewall
