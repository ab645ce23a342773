// The userspace gateway: the backend that the agent's applies drive, and the snapshot the peer
// datapath hands every packet from a peer to.
//
// Flow: `apply` and `stop` run on the agent driver's apply task (one at a time); they start,
// reuse, restart and stop the three workers under the slot locks, which are never held across a
// wait. The snapshot is immutable and read by every peer worker at once; its intake offers each
// record to a worker queue without waiting. Replies reach the peers through the TUN device event
// channel, a clone of which every worker holds.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/poison_mutex.hpp"
#include "tavrine-agent/agent/components/components.hpp"
#include "tavrine-agent/agent/firewall/prefix_trie.hpp"
#include "tavrine-agent/agent/gateway/userspace/records.hpp"

namespace tavrine_agent::agent::gateway::userspace {

// How the workers are started; the frame never names the worker code.
struct WorkerStarts {
  std::function<TcpWorker(TunEvents, std::uint16_t mtu)> tcp;
  std::function<UdpWorker(TunEvents, std::uint16_t mtu)> udp;
  std::function<std::expected<IcmpWorker, std::string>(TunEvents)> icmp;
};

void shutdown_tcp_worker(TcpWorker worker);
void shutdown_udp_worker(UdpWorker worker);
void shutdown_icmp_worker(IcmpWorker worker);

class Snapshot final : public components::GatewaySnapshot {
 public:
  Snapshot(const ForwardingSet& destinations, std::vector<Ipv4Net> overlay_networks,
           runtime::mpsc::Sender<TcpCommand> tcp, runtime::mpsc::Sender<UdpCommand> udp,
           std::optional<IcmpRequests> icmp, IcmpCapability capability);
  // False inside one of the node's overlay networks; else whether a destination covers it.
  bool is_forwarded(std::uint32_t dst) const override;
  // Drops to never-external destinations and protocols other than TCP, UDP and ICMP, parses,
  // and offers the record to its worker's queue.
  components::GatewayVerdict handle_packet(const PubKey& peer, const ReplyContext& reply_context,
                                           const Bytes& packet,
                                           std::size_t header_len) const override;
  IcmpCapability icmp_capability() const { return capability_; }

 private:
  firewall::Ipv4Trie<char> destinations_;
  std::vector<Ipv4Net> overlay_networks_;
  mutable runtime::mpsc::Sender<TcpCommand> tcp_;
  mutable runtime::mpsc::Sender<UdpCommand> udp_;
  mutable std::optional<IcmpRequests> icmp_;
  IcmpCapability capability_;
};

class UserspaceGateway final : public components::Gateway {
 public:
  UserspaceGateway(TunEvents tun_events, WorkerStarts starts);
  ~UserspaceGateway() override;
  // Starts or reuses the workers for the plan's forwarded destinations, hands them the set,
  // records each network's forwarding status and leaves the new snapshot in the plan (none when
  // nothing is forwarded, after stopping every worker).
  runtime::Task<void> apply(components::ApplyPlan& plan) override;
  // Stops every worker; harmless when none runs.
  void stop() override;

 private:
  TunEvents tun_events_;
  WorkerStarts starts_;
  base::PoisonMutex<std::optional<IcmpWorker>> icmp_slot_{"userspace_gateway_icmp_worker"};
  base::PoisonMutex<std::optional<TcpWorker>> tcp_slot_{"userspace_gateway_tcp_worker"};
  base::PoisonMutex<std::optional<UdpWorker>> udp_slot_{"userspace_gateway_udp_worker"};
};

// The backend agent start keeps ("Using userspace gateway backend").
std::shared_ptr<components::Gateway> select_gateway_backend(TunEvents tun_events,
                                                            WorkerStarts starts);

}  // namespace tavrine_agent::agent::gateway::userspace
