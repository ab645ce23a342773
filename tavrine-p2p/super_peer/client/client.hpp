// The super-peer client: one driver task per super-peer URL, reached through counted handles.
//
// `SuperPeerHandle::spawn` builds the client's record, spawns its driver task and returns the
// first handle. Handles may be used from any thread; each operation takes the "super peer state"
// lock briefly. The driver ends at its next pass once only its own handle is left, closing the
// HTTP/3 QUIC connection with code 0 and "shutting down"; everything else goes with the record.
//
// Composition: `super_peer_factory` gives the peer endpoint's `SuperPeerFactory`.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/poison_mutex.hpp"
#include "tavrine-p2p/endpoint/endpoint.hpp"
#include "tavrine-p2p/super_peer/client/state.hpp"

namespace tavrine_p2p::super_peer::client {

// The record behind its "super peer state" lock.
struct SharedState {
  template <typename... Args>
  explicit SharedState(Args&&... args) : state("super peer state", std::forward<Args>(args)...) {}
  base::PoisonMutex<SuperPeerState> state;
};

class SuperPeerHandle {
 public:
  static SuperPeerHandle spawn(SuperPeerUrl url, ClientResources resources,
                               runtime::mpsc::Receiver<EndpointDriverEvent> endpoint_rx);

  // Counts one more handle.
  SuperPeerHandle clone() const;
  SuperPeerHandle(SuperPeerHandle&& other) noexcept = default;
  SuperPeerHandle& operator=(SuperPeerHandle&& other) noexcept;
  SuperPeerHandle(const SuperPeerHandle&) = delete;
  SuperPeerHandle& operator=(const SuperPeerHandle&) = delete;
  // Releases this handle (never fails, even on a poisoned lock).
  ~SuperPeerHandle();

  // Queues an offer, in place of one still queued for the same peer (else the oldest goes
  // beyond 100), and wakes the driver.
  void send_offer(OfferRequest offer) const;
  // False while the offer queue is full; the driver then tells the endpoint when it has room.
  bool has_offer_room() const;
  // With forwarding on, queues a fixed-target tunnel towards a peer's relay endpoint.
  void request_fixed_target_tunnel(const SocketAddr& target) const;
  SuperPeerStatus read_status() const;

  // For tests: the live handles minus one, and the record itself.
  std::uint32_t ref_count() const;
  base::PoisonMutex<SuperPeerState>& state_for_testing() const { return shared_->state; }

 private:
  friend struct DriverTask;
  explicit SuperPeerHandle(std::shared_ptr<SharedState> shared) : shared_(std::move(shared)) {}
  void release();
  std::shared_ptr<SharedState> shared_;
};

// What every client of a node shares, handed to the factory once.
struct ClientFactoryInputs {
  StateEventSender endpoint_events;
  runtime::Handle runtime;
  std::shared_ptr<SuperPeerConnector> connector;
  std::shared_ptr<TransportState> transport;
  std::shared_ptr<FailoverResolver> failover_resolver;
  NodeSocketMode socket_mode = NodeSocketMode::DualStack;
  bool compressed_contexts_enabled = false;
  bool marking_enabled = false;
  bool quic_forwarding_enabled = false;
  std::shared_ptr<HostResolver> resolver;  // null: the system resolver
  // The forwarded-mode tunnels of one client, used when forwarding is on; null: none.
  std::function<std::unique_ptr<FixedTargets>(const SuperPeerUrl&)> fixed_targets;
};

// The peer endpoint's factory: a client per URL, behind the endpoint's handle interface.
endpoint::SuperPeerFactory super_peer_factory(ClientFactoryInputs inputs);

// The status of the client behind a handle that super_peer_factory made; nothing for any other
// handle.
std::optional<SuperPeerStatus> read_status(const endpoint::SuperPeerHandle& handle);

}  // namespace tavrine_p2p::super_peer::client
