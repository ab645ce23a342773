// The datapath's place in the agent: at start the agent makes the TUN device driver (without a
// device; the interface lifecycle hands it one when a network needs it) and the factory of the
// NodePeer workers, both reaching the peers' connections through the peer endpoint.
#pragma once

#include <cstdint>
#include <memory>

#include "tavrine-agent/agent/events.hpp"
#include "tavrine-agent/agent/inner.hpp"
#include "tavrine-agent/agent/netif/peer_link.hpp"

namespace tavrine_agent::agent::netif {

using TunEventChannel = std::pair<runtime::mpsc::UnboundedSender<components::TunDeviceEvent>,
                                  runtime::mpsc::Receiver<components::TunDeviceEvent>>;

// Under the agent state lock, on the agent's runtime. `endpoint` may be null (no peer traffic).
// Sets the TUN device event channel (made beforehand, so that the gateway could take a sender),
// the worker factory and the driver handle of `inner`. When `endpoint` is also a
// `PeerStatusReader`, the workers' status entries read it.
void start_datapath(AgentInner& inner, const EventSender& events, std::uint16_t control_port,
                    std::shared_ptr<DatapathEndpoint> endpoint, TunEventChannel channel);

}  // namespace tavrine_agent::agent::netif
