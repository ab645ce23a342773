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
  // Allow only: the route's network.
  std::shared_ptr<const std::string> network;
  std::shared_ptr<NetworkTrafficCounters> traffic;
  std::optional<NetworkId> network_id;
};

}  // namespace tavrine_agent::agent::firewall
