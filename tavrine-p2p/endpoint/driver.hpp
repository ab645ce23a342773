// The endpoint driver: the one task that moves the peer endpoint forward. Each step hands queued
// PeerAuthorization offers to their peers, converges the wanted peers that moved (woken by one of
// their connections, offered to, a change of their dial activity, or due by their own deadline;
// every peer after a wake through the endpoint state or a change of the node's own candidates),
// looks at the connections whose failover look alone is due, and sends the offers that are due,
// takes the super peers' events and re-arms the driver timer, starts at most one candidate dial,
// and accepts every waiting incoming attempt. It ends when the endpoint is closed, no counted
// handle is left, or the QUIC endpoint accepts no more attempts.
#pragma once

#include <cstdint>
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
  // The peers' own deadlines, earliest first (a min-heap); an entry whose record is gone or now
  // queued under another deadline is dropped when it comes up.
  struct Scheduled {
    Instant at;
    std::weak_ptr<PeerRecord> peer;
  };
  static bool due_later(const Scheduled& a, const Scheduled& b) { return a.at > b.at; }
  std::vector<Scheduled> schedule_;
  // The peers with dial activity at the last step, sorted.
  std::vector<PubKey> dial_active_;
  // The endpoint state's dial-activity mark when `dial_active_` was last checked.
  std::optional<std::uint64_t> dial_activity_mark_;
  std::uint64_t steps_ = 0;

  // Queues the record under its next deadline unless it is queued under it already.
  void schedule(const std::shared_ptr<PeerRecord>& r);
};

// One outgoing QUIC connect to one candidate of one peer, under the 35 s deadline; the outcome
// goes into the peer's dial table (cleared, or a failure with its backoff).
runtime::Task<void> candidate_dial(PeerEndpointCandidateAttempt attempt,
                                   std::shared_ptr<PeerRecord> peer, SocketAddr remote,
                                   CandidateKind kind);

}  // namespace tavrine_p2p::endpoint
