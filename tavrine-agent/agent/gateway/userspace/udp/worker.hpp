// The UDP flow manager: one task that relays the peers' UDP datagrams to forwarded destinations,
// one host socket connected to the target per flow (peer, source and destination), and one
// reader task per flow that queues the target's datagrams back to the manager, which returns
// them to the peer. At most 4096 flows, 256 per peer; a flow idle for 30 s is closed by the
// sweep (every 15 s).
//
// Flow: the manager task alone owns the flow table; the frame reaches it through the command
// queue (1024), the readers through the reply queue (1024). Each flow's reader holds a child of
// the manager's token.
#pragma once

#include <chrono>

#include "tavrine-agent/agent/gateway/userspace/records.hpp"

namespace tavrine_agent::agent::gateway::userspace::udp {

inline constexpr std::size_t kMaxUdpFlows = 4096;
inline constexpr std::size_t kMaxUdpFlowsPerPeer = 256;

// Fixed timings; tests shorten them.
struct UdpFlowConfig {
  base::Duration idle_timeout = std::chrono::seconds(30);
  base::Duration sweep_interval = std::chrono::seconds(15);
};

// Spawns the manager on the current runtime ("Started UDP flow manager").
UdpWorker start_udp_worker(TunEvents tun_events, std::uint16_t mtu, UdpFlowConfig config = {});

}  // namespace tavrine_agent::agent::gateway::userspace::udp
