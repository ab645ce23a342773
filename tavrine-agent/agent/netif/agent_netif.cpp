#include "tavrine-agent/agent/netif/agent_netif.hpp"

#include "tavrine-agent/agent/netif/desktop.hpp"

namespace tavrine_agent::agent::netif {

NetifContext netif_context(AgentInner& inner) {
  NetifContext ctx;
  ctx.networks = &inner.networks;
  ctx.persisted = &inner.config.network;
  ctx.if_index = &inner.tun_if_index;
  ctx.node_peer_updates = &inner.node_peer_command_senders;
  ctx.tun_device_events = inner.tun_event_tx ? &*inner.tun_event_tx : nullptr;
  ctx.tun_create_failed = &inner.tun_device_missing;
  ctx.current_device = &inner.tun_current_device;
  ctx.mtu = inner.mtu;
  return ctx;
}

bool AgentTunPlatform::attach(AgentInner& inner) {
  NetifContext ctx = netif_context(inner);
  platform_->attach_tun_device(ctx);
  return inner.tun_device_missing;
}

void AgentTunPlatform::detach(AgentInner& inner) {
  NetifContext ctx = netif_context(inner);
  platform_->detach_tun_device(ctx);
}

std::shared_ptr<components::TunPlatform> create_tun_platform() {
  return std::make_shared<AgentTunPlatform>(std::make_shared<DesktopNetif>());
}

}  // namespace tavrine_agent::agent::netif
