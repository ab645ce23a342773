// The UDP reply path: a target's datagram back to the flow's peer as IPv4/UDP packets (fragmented
// to the MTU) on the TUN device event channel.
#pragma once

#include "tavrine-agent/agent/gateway/userspace/records.hpp"

namespace tavrine_agent::agent::gateway::userspace::udp {

// True when every packet of the reply went to the channel; false when the reply could not be
// built (logged "Failed to build UDP response packet") or the channel is closed (then the rest
// of the fragments are not sent).
bool send_udp_response(TunEvents& tun_events, const FlowKey& key, const ReplyContext& reply_context,
                       std::span<const std::uint8_t> payload, std::uint16_t mtu);

}  // namespace tavrine_agent::agent::gateway::userspace::udp
