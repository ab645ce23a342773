#include "tavrine-agent/agent/gateway/userspace/udp/udp.hpp"

#include "base/log/log.hpp"
#include "tavrine-agent/agent/netif/tun_device.hpp"

namespace tavrine_agent::agent::gateway::userspace::udp {

bool send_udp_response(TunEvents& tun_events, const FlowKey& key, const ReplyContext& reply_context,
                       std::span<const std::uint8_t> payload, std::uint16_t mtu) {
  auto packets = build_udp_response_packets(key, payload, mtu);
  if (!packets) {
    BASE_LOG_DEBUG("tavrine_agent::agent::gateway::userspace::udp",
                   "Failed to build UDP response packet", base::log::kv("error", packets.error()),
                   base::log::kv("peer", key.peer.to_string()));
    return false;
  }
  for (auto& p : *packets)
    if (!netif::send_tun_device_event(tun_events, key.peer, std::move(p), reply_context))
      return false;
  return true;
}

}  // namespace tavrine_agent::agent::gateway::userspace::udp
