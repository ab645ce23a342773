// Configuration-driven peer holds: the peers a node needs because of its configuration alone.
// Gateway peers (routes, client DNS resources) get a "want" hold on their endpoint handle, so
// the endpoint connects to them; client peers (inbound allow rules onto what this node forwards,
// DNS forwarder clients) get a "keep" hold, so their connections stay.
//
// Runs on the driver task with the agent state lock held. Taking or releasing a hold may wake the
// endpoint's driver, which takes the endpoint's state lock briefly (agent state lock first).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "tavrine-agent/agent/components/datapath.hpp"

namespace tavrine_agent::agent {

struct AgentInner;

// One hold of one kind on a peer handle; released (count down, maybe a wake) when destroyed.
class PeerHold {
 public:
  enum class Kind { Want, Keep };
  // A want hold wakes the endpoint's driver when the want count goes from 0 to 1.
  static PeerHold want(std::shared_ptr<components::PeerHandle> handle);
  static PeerHold keep(std::shared_ptr<components::PeerHandle> handle);

  PeerHold(PeerHold&& other) noexcept = default;
  PeerHold& operator=(PeerHold&& other) noexcept;
  PeerHold(const PeerHold&) = delete;
  PeerHold& operator=(const PeerHold&) = delete;
  ~PeerHold() { release(); }

  Kind kind() const { return kind_; }
  const std::shared_ptr<components::PeerHandle>& handle() const { return handle_; }

 private:
  PeerHold(Kind kind, std::shared_ptr<components::PeerHandle> handle)
      : kind_(kind), handle_(std::move(handle)) {}
  void release();
  Kind kind_;
  std::shared_ptr<components::PeerHandle> handle_;
};

// Keys of the routes' pools (or gateway key when the pool is empty) of every active network, then
// the interceptor's resource gateways.
std::set<network::PubKey> collect_gateway_peers(const AgentInner& inner);
// Keys of inbound allow rules onto a forwarded destination of every active network, then the
// forwarding snapshot's clients.
std::set<network::PubKey> collect_client_peers(const AgentInner& inner);

// Order- and duplicate-independent hashes of the keys; 0 for an absent source.
std::uint64_t gateway_peers_fingerprint(const components::DnsInterceptorSnapshot* interceptor);
std::uint64_t forwarder_clients_fingerprint(const components::ForwardingSnapshot* snapshot);
// The hash over a list of keys (sorted, deduplicated hex texts).
std::uint64_t keys_fingerprint(std::vector<network::PubKey> keys);

// Brings `want_holds` and `keep_holds` in line with the two sets and the live workers.
void reconcile_peer_holds(AgentInner& inner, const std::set<network::PubKey>& gateway_peers,
                          const std::set<network::PubKey>& client_peers);

}  // namespace tavrine_agent::agent
