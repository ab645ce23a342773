// NodePeer worker reconciliation: one worker for every peer the configuration needs and none for
// any other, with the configuration-driven holds, freshly built firewall tries handed to the
// datapath, and each worker's signalling scope kept current. Also the drift check that tells
// whether the running datapath still matches the configuration.
//
// Both run on the caller's task with the agent state lock held; they take a worker's or a peer
// handle's own lock briefly (agent state lock first). Every send is non-blocking.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/mpsc.hpp"
#include "tavrine-agent/agent/components/dns_intake.hpp"
#include "tavrine-agent/agent/inner.hpp"

namespace tavrine_agent::agent {

// Everything a new worker is given.
struct NodePeerSpec {
  network::PubKey key;
  components::NodePeerInstanceId instance_id = 0;
  runtime::mpsc::Receiver<components::PeerDatapathEvent> datapath_rx;
  runtime::mpsc::UnboundedSender<components::PeerDatapathEvent> datapath_tx;
  runtime::mpsc::Receiver<components::NodePeerCommand> command_rx;
  runtime::mpsc::UnboundedSender<components::NodePeerCommand> command_tx;
  std::shared_ptr<AgentNotifier> notifier;
  std::optional<runtime::mpsc::UnboundedSender<components::TunDeviceEvent>> tun_tx;
  std::shared_ptr<components::PeerHandle> handle;
  std::uint16_t mtu = 1280;
  std::uint16_t udp_port = 0;
  std::shared_ptr<components::Firewall> firewall;
  std::shared_ptr<const components::RouteTable> rx_tries;
  // Offered every packet first, for the exit node's answers to the DNS server's queries.
  std::shared_ptr<components::ExitDnsAnswers> exit_dns;
};

// Builds the worker and spawns its driver task, detached.
class NodePeerFactory {
 public:
  virtual ~NodePeerFactory() = default;
  virtual std::shared_ptr<components::NodePeer> spawn(NodePeerSpec launch) = 0;
};

// From one process-wide counter starting at 1.
components::NodePeerInstanceId next_node_peer_instance_id();

void reconcile_node_peer_workers(AgentInner& inner);

// True when the workers, their senders or the holds disagree with the peers the configuration
// needs, or the tries in effect differ from tries built afresh. Changes nothing.
bool check_runtime_state_drift(const AgentInner& inner);

}  // namespace tavrine_agent::agent
