// The endpoint driver: the one task that moves the peer endpoint forward. Each step hands queued
// PeerAuthorization offers to their peers, converges the wanted peers that moved (woken by one of
// their connections, offered to, or due by their own deadline; every peer after a wake through
// the endpoint state or a change of the node's own candidates) and sends the offers that are due,
// takes the super peers' events and re-arms the driver timer, starts at most one candidate dial,
// and accepts every waiting incoming attempt. It ends when the endpoint is closed, no counted
// handle is left, or the QUIC endpoint accepts no more attempts.
#pragma once

#include <memory>
#include <optional>

#include "quorel/endpoint.hpp"
#include "runtime/task.hpp"
#include "tavrine-p2p/endpoint/endpoint.hpp"
#include "tavrine-p2p/endpoint/peer_endpoint.hpp"

namespace tavrine_p2p::endpoint {

inline constexpr Duration kCandidateDialDeadline = std::chrono::seconds(35);

struct DriverWakes;

class PeerEndpointDriver {
 public:
  PeerEndpointDriver(PeerEndpoint endpoint, quorel::Endpoint quic);
  PeerEndpointDriver(const PeerEndpointDriver&) = delete;
  // Marks the driver stopped.
  ~PeerEndpointDriver();

  runtime::Poll<void> step(runtime::Context& cx);

 private:
  using Accept = decltype(std::declval<const quorel::Endpoint&>().accept());
  PeerEndpoint endpoint_;
  std::unique_ptr<quorel::Endpoint> quic_;
  std::optional<Accept> accept_;
  std::shared_ptr<DriverWakes> wakes_;
  // Stored as the endpoint state's driver waker: a wake through it converges every peer.
  runtime::Waker wake_all_;
  bool settling_ = false;
};

// One outgoing QUIC connect to one candidate of one peer, under the 35 s deadline; the outcome
// goes into the peer's dial table (cleared, or a failure with its backoff).
runtime::Task<void> candidate_dial(PeerEndpointCandidateAttempt attempt,
                                   std::shared_ptr<PeerRecord> peer, SocketAddr remote,
                                   CandidateKind kind);

}  // namespace tavrine_p2p::endpoint
