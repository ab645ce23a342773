// The per-peer convergence pass: keeps one connection per peer and retires the rest in order
// (losers of the race with code 4, stale ones with 6, an unwanted peer's with 5), selects the
// connection the datapath uses, and reacts to a peer's offers. Runs on the endpoint driver's task,
// without the endpoint state lock; takes the peer's locks one at a time ("peer connections" over
// "peer dials" and "peer grace"), and closes connections and wakes waiters with none held.
#pragma once

#include <cstdint>
#include <vector>

#include "tavrine-p2p/endpoint/peer.hpp"

namespace tavrine_p2p::endpoint {

struct ConvergenceReport {
  bool progressed = false;
  bool open_connection = false;
  bool direct_path = false;
  bool peer_state_dropped = false;
  bool closed_cell = false;
  PubKey pk;
};

// One connection as the keeper choice sees it.
struct CloseCandidate {
  std::uint64_t stable_id = 0;
  std::uint64_t seq = 0;
  std::uint8_t kind = 0;
  bool closing = false;
  bool server_side = false;
  bool direct = false;
  bool stale = false;
};

struct ConvergedChoice {
  std::optional<std::uint64_t> winner;
  std::vector<std::uint64_t> losers;
};

// The keeper of a peer's connections; both ends reach the same one because the key comparison
// (`local_greater`: this node's key is the greater as unsigned bytes) breaks ties alike.
ConvergedChoice choose_keeper(const std::vector<CloseCandidate>& candidates, bool local_greater,
                              std::optional<std::uint64_t> selected);

ConvergenceReport converge_peer_connections(const std::shared_ptr<PeerRecord>& peer,
                                            runtime::Context& cx, Instant now);

// Applies a peer's offer: a restart retires what was held for the old process, the offer's
// candidates become the connections' relay sets.
void on_peer_authorization(const std::shared_ptr<PeerRecord>& peer, Instant now,
                           const std::vector<SocketAddr>& first, const std::vector<SocketAddr>& second,
                           bool restarted);

// How long a connection must have received nothing before a restart claim relayed by a super
// peer retires it: a connection that still receives proves the old process is alive. Twice the
// node connections' keep-alive interval, so a live but idle connection always shows traffic.
inline constexpr Duration kRestartQuietWindow = std::chrono::seconds(10);

}  // namespace tavrine_p2p::endpoint
