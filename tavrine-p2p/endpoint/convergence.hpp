// The per-peer convergence pass: keeps one connection per peer and retires the rest in order
// (losers of the race with code 4, stale ones with 6, an unwanted peer's with 5), selects the
// connection the datapath uses, and reacts to a peer's offers. Runs on the endpoint driver's task,
// without the endpoint state lock; takes the peer's locks one at a time ("peer connections" over
// "peer dials" and "peer grace"), and closes connections and wakes waiters with none held.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tavrine-p2p/endpoint/convergence_choice.hpp"
#include "tavrine-p2p/endpoint/peer.hpp"

namespace tavrine_p2p::endpoint {

struct ConvergenceReport {
  bool progressed = false;
  bool open_connection = false;
  bool direct_path = false;
  bool peer_state_dropped = false;
  bool closed_cell = false;
  // The peer's candidates from its last offer, to dial again: set when the pass saw the peer's
  // last connection closed under this node by the loss of the tunnel it ran through. The peer
  // may not hear of that close, so it will not dial or offer by itself.
  std::optional<tavrine_p2p_proto::establish::CandidateSnapshot> redial;
  PubKey pk;
};

ConvergenceReport converge_peer_connections(const std::shared_ptr<PeerRecord>& peer,
                                            runtime::Context& cx, Instant now);

// Applies a peer's offer: a restart retires what was held for the old process, the offer's
// candidates become the connections' relay sets. A restarted peer, or one heard from for the
// first time, may hold none of this node's offers: the next one goes at once.
void on_peer_authorization(const std::shared_ptr<PeerRecord>& peer, Instant now,
                           const std::vector<SocketAddr>& first, const std::vector<SocketAddr>& second,
                           bool restarted, bool first_heard = false);

// How long a connection must have received nothing before a restart claim relayed by a super
// peer retires it: a connection that still receives proves the old process is alive. Twice the
// node connections' keep-alive interval, so a live but idle connection always shows traffic.
inline constexpr Duration kRestartQuietWindow = std::chrono::seconds(10);

}  // namespace tavrine_p2p::endpoint
