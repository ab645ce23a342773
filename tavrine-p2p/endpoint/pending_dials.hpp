// The queue of peers with outgoing attempts waiting to be dialled, one entry per peer, at most
// 1024 peers. The endpoint driver takes one attempt per step; an attempt whose key is already
// being dialled is skipped. Plain data, used under the endpoint state lock.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <set>
#include <vector>

#include "tavrine-p2p/endpoint/types.hpp"

namespace tavrine_p2p::endpoint {

struct OutgoingAttempt {
  SocketAddr dial;                      // the address to dial
  std::optional<SocketAddr> candidate;  // the peer's address behind a tunnel-mapped `dial`
  CandidateKind kind = CandidateKind::Host;
};

struct DialQueueEntry {
  std::vector<OutgoingAttempt> attempts;
  std::vector<SocketAddr> relay_candidates;
  PubKey peer;
};

// One dial handed out by the queue.
struct DialRequest {
  PubKey peer;
  SocketAddr candidate;
  CandidateKind kind = CandidateKind::Host;
  std::vector<SocketAddr> relay_candidates;
};

class PendingDials {
 public:
  static constexpr std::size_t kMaxPeers = 1024;

  // False, and the entry dropped, when the queue already holds 1024 peers.
  bool enqueue(DialQueueEntry entry);
  bool contains(const PubKey& peer) const;
  void remove_peer(const PubKey& peer);
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }

  // The next attempt whose key is in neither `outgoing` nor `connecting`, removed from the queue;
  // its key is inserted into `outgoing`.
  std::optional<DialRequest> take_next(std::set<AttemptKey>& outgoing,
                                       const std::set<AttemptKey>& connecting);
  bool has_admissible(const std::set<AttemptKey>& outgoing,
                      const std::set<AttemptKey>& connecting) const;

 private:
  std::deque<DialQueueEntry> entries_;
};

}  // namespace tavrine_p2p::endpoint
