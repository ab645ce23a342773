/*
 * Keeps dial attempts in arrival order and hands them out one at a time, passing over those whose
 * key is already in flight. The caller owns the two key sets; take_next adds to outgoing, and the
 * caller must remove the key later for that address and peer to be dialled again.
 */
#include "tavrine-p2p/endpoint/pending_dials.hpp"

#include <algorithm>

namespace tavrine_p2p::endpoint {

// Does not look for an existing entry, so one entry per peer depends on the caller checking
// contains first.
bool PendingDials::enqueue(DialQueueEntry entry) {
  if (entries_.size() >= kMaxPeers) return false;
  entries_.push_back(std::move(entry));
  return true;
}

bool PendingDials::contains(const PubKey& peer) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const DialQueueEntry& e) { return e.peer == peer; });
}

void PendingDials::remove_peer(const PubKey& peer) {
  std::erase_if(entries_, [&](const DialQueueEntry& e) { return e.peer == peer; });
}

std::optional<DialRequest> PendingDials::take_next(std::set<AttemptKey>& outgoing,
                                                   const std::set<AttemptKey>& connecting) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    auto& atts = it->attempts;
    for (auto a = atts.begin(); a != atts.end(); ++a) {
      AttemptKey key{a->dial, it->peer};
      if (outgoing.contains(key) || connecting.contains(key)) continue;
      // Copied before the erasures below, which invalidate a and possibly it.
      DialRequest r{it->peer, a->dial, a->kind, it->relay_candidates};
      atts.erase(a);
      if (atts.empty()) entries_.erase(it);
      outgoing.insert(key);
      return r;
    }
  }
  return std::nullopt;
}

// Applies the same test as take_next but changes nothing.
bool PendingDials::has_admissible(const std::set<AttemptKey>& outgoing,
                                  const std::set<AttemptKey>& connecting) const {
  for (const auto& e : entries_) {
    for (const auto& a : e.attempts) {
      AttemptKey key{a.dial, e.peer};
      if (!outgoing.contains(key) && !connecting.contains(key)) return true;
    }
  }
  return false;
}

}  // namespace tavrine_p2p::endpoint
