// The TUN interface lifecycle composed into the agent: the driver's `TunPlatform` seam over a
// `NetifPlatform`, with the context of each call taken from the agent state.
#pragma once

#include <memory>

#include "tavrine-agent/agent/components/datapath.hpp"
#include "tavrine-agent/agent/inner.hpp"
#include "tavrine-agent/agent/netif/netif.hpp"

namespace tavrine_agent::agent::netif {

// Points into the agent state: its networks (with the persisted disabled flags), TUN index, worker
// channels, TUN device driver channel, failure flag, current device and MTU.
NetifContext netif_context(AgentInner& inner);

class AgentTunPlatform : public components::TunPlatform {
 public:
  explicit AgentTunPlatform(std::shared_ptr<NetifPlatform> platform)
      : platform_(std::move(platform)) {}
  bool attach(AgentInner& inner) override;
  void detach(AgentInner& inner) override;

 private:
  std::shared_ptr<NetifPlatform> platform_;
};

// The production lifecycle: tunkit devices named by `TAVRINE_TUN_NAME` and the nftables host
// firewall rule set.
std::shared_ptr<components::TunPlatform> create_tun_platform();

}  // namespace tavrine_agent::agent::netif
