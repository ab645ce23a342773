#include "tavrine-p2p/endpoint/dial_queue.hpp"

#include <algorithm>

#include "base/fatal.hpp"
#include "tavrine-p2p/endpoint/transport/tunnel_addr.hpp"

namespace tavrine_p2p::endpoint::dial_queue {
namespace {

using dial_pacing::canonical_ip;
using dial_pacing::dial_route;
using dial_pacing::find_super_peer_for_address;
using dial_pacing::peer_admits_dials;
using dial_pacing::RelayIpRoute;
using dial_pacing::SuperPeerRoute;

std::optional<std::size_t> first_admitted(const OutgoingAttempts& e, const DialAdmissionInputs& in,
                                          Instant now) {
  if (!peer_admits_dials(in.peers, e.peer, now)) return std::nullopt;
  for (std::size_t i = 0; i < e.candidates.size(); ++i) {
    if (admit_candidate_dial(in, e.peer, e.candidates[i], now)) return i;
  }
  return std::nullopt;
}

}  // namespace

template <class F>
void DialQueue::erase_entries_if(F gone) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (gone(entries_[i], seqs_[i])) continue;
    if (kept != i) {
      entries_[kept] = std::move(entries_[i]);
      seqs_[kept] = seqs_[i];
    }
    ++kept;
  }
  entries_.resize(kept);
  seqs_.resize(kept);
}

bool DialQueue::push(OutgoingAttempts entry) {
  if (size() >= kDialQueueBound) return false;
  entries_.push_back(std::move(entry));
  seqs_.push_back(next_seq_++);
  ++version_;
  return true;
}

bool DialQueue::contains(const PubKey& peer) const {
  return parked_.contains(peer) ||
         std::any_of(entries_.begin(), entries_.end(),
                     [&](const OutgoingAttempts& e) { return e.peer == peer; });
}

void DialQueue::remove_peer(const PubKey& peer) {
  parked_.erase(peer);
  erase_entries_if([&](OutgoingAttempts& e, std::uint64_t) { return e.peer == peer; });
  ++version_;
}

void DialQueue::clear() {
  entries_.clear();
  seqs_.clear();
  parked_.clear();
  ++version_;
}

void DialQueue::drop_candidates_if(const std::function<bool(const AttemptCandidate&)>& gone) {
  bool dropped = false;
  auto thin = [&](OutgoingAttempts& e) {
    dropped = std::erase_if(e.candidates, gone) != 0 || dropped;
    return e.candidates.empty();
  };
  erase_entries_if([&](OutgoingAttempts& e, std::uint64_t) { return thin(e); });
  for (auto it = parked_.begin(); it != parked_.end();)
    it = thin(it->second.entry) ? parked_.erase(it) : std::next(it);
  if (dropped) ++version_;
}

void DialQueue::wake_peer(const PubKey& peer) {
  auto [first, last] = parked_.equal_range(peer);
  for (auto it = first; it != last; ++it) {
    const auto at = std::upper_bound(seqs_.begin(), seqs_.end(), it->second.seq);
    const auto i = at - seqs_.begin();
    seqs_.insert(at, it->second.seq);
    entries_.insert(entries_.begin() + i, std::move(it->second.entry));
  }
  parked_.erase(first, last);
}

void DialQueue::park_dormant(const PeerConnectivityRecords& peers, Instant now) {
  erase_entries_if([&](OutgoingAttempts& e, std::uint64_t seq) {
    // Stays so until the peer's connectivity is reported again, which wakes the entry.
    if (!peers.connected.contains(e.peer) || peer_admits_dials(peers, e.peer, now)) return false;
    PubKey peer = e.peer;
    parked_.emplace(std::move(peer), Parked{seq, std::move(e)});
    return true;
  });
}

bool DialQueue::has_admissible(const OutgoingAttempts& entry, const DialAdmissionInputs& in,
                               Instant now) {
  return peer_admits_dials(in.peers, entry.peer, now) && in.under_way.has_capacity(entry.peer) &&
         first_admitted(entry, in, now).has_value();
}

std::optional<DispatchedDial> DialQueue::take_next(
    DialsUnderWay& under_way, DialPacing& pacing, const PeerConnectivityRecords& peers,
    const tavrine_p2p_proto::signal_offer_book::SignalOfferBook& offers, const PubKey& own_key,
    std::span<const SuperPeerEntry> super_peers, Instant now) {
  const DialAdmissionInputs in{under_way, pacing, peers, offers, own_key, super_peers};
  park_dormant(peers, now);
  if (!spacing_admits(now)) return std::nullopt;
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < entries_.size() && !chosen; ++i) {
    const OutgoingAttempts& e = entries_[i];
    if (e.candidates.empty() || !peer_admits_dials(peers, e.peer, now) ||
        !under_way.has_capacity(e.peer))
      continue;
    if (first_admitted(e, in, now)) chosen = i;
  }
  if (!chosen) return std::nullopt;

  auto pos = entries_.begin() + static_cast<std::ptrdiff_t>(*chosen);
  if (pos == entries_.end()) base::fatal("position came from outgoing queue");
  OutgoingAttempts entry = std::move(*pos);
  pos = entries_.erase(pos);
  auto seq_pos = seqs_.begin() + static_cast<std::ptrdiff_t>(*chosen);
  const std::uint64_t seq = *seq_pos;
  seq_pos = seqs_.erase(seq_pos);
  ++version_;
  auto c = first_admitted(entry, in, now);
  if (!c) base::fatal("candidate position came from outgoing queue search");
  AttemptCandidate candidate = entry.candidates[*c];
  entry.candidates.erase(entry.candidates.begin() + static_cast<std::ptrdiff_t>(*c));

  DispatchedDial out{entry.super_peer_addresses, entry.peer, candidate};
  // A peer with candidates left keeps its place.
  if (!entry.candidates.empty()) {
    entries_.insert(pos, std::move(entry));
    seqs_.insert(seq_pos, seq);
  }

  last_handed_out_ = now;
  under_way.attempts.insert({candidate.address, out.peer});
  const DialRoute route = dial_route(candidate, super_peers);
  pacing.record(out.peer, route, now);
  if (candidate.kind == CandidateKind::Relay) {
    under_way.routes.insert_or_assign({candidate.address, out.peer}, route);
  }
  return out;
}

void DialQueue::reclassify_relay_candidates(const std::set<SocketAddr>& super_peer_addresses) {
  auto one = [&](OutgoingAttempts& e) {
    std::vector<SocketAddr> list;
    bool changed = false;
    for (AttemptCandidate& c : e.candidates) {
      if (c.via) continue;
      if (super_peer_addresses.contains(c.address)) {
        changed = changed || c.kind == CandidateKind::Host;
        c.kind = CandidateKind::Relay;
        list.push_back(c.address);
      } else {
        changed = changed || c.kind == CandidateKind::Relay;
        c.kind = CandidateKind::Host;
      }
    }
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    const bool differed = list != e.super_peer_addresses;
    e.super_peer_addresses = std::move(list);
    if (differed || changed) {
      std::stable_sort(e.candidates.begin(), e.candidates.end(),
                       [](const AttemptCandidate& a, const AttemptCandidate& b) {
                         return a.kind == CandidateKind::Relay && b.kind != CandidateKind::Relay;
                       });
    }
  };
  for (OutgoingAttempts& e : entries_) one(e);
  for (auto& [peer, p] : parked_) one(p.entry);
}

std::optional<Instant> DialQueue::next_pacing_wake(const DialAdmissionInputs& in,
                                                   Instant now) const {
  std::optional<Instant> best;
  const bool spaced = !spacing_admits(now);
  const Instant spaced_until = spaced ? *last_handed_out_ + spacing_ : now;
  auto take = [&](Instant t) {
    if (t > now && (!best || t < *best)) best = t;
  };
  for (const OutgoingAttempts& e : entries_) {
    // A peer that admits no dial at its pacing time would wake the driver for nothing.
    if (!peer_admits_dials(in.peers, e.peer, now) || !in.under_way.has_capacity(e.peer)) continue;
    // Held back by the spacing alone.
    if (spaced && first_admitted(e, in, now)) take(spaced_until);
    for (const AttemptCandidate& c : e.candidates) {
      auto next = in.pacing.next_allowed(e.peer, dial_route(c, in.super_peers));
      if (next && *next > now) take(std::max(*next, spaced_until));
    }
  }
  return best;
}

std::optional<Instant> DialQueue::next_offer_deadline(const DialAdmissionInputs& in,
                                                      Instant now) const {
  std::optional<Instant> best;
  for (const OutgoingAttempts& e : entries_) {
    if (!in.under_way.has_capacity(e.peer) || in.peers.connected.contains(e.peer)) continue;
    auto d = in.offers.next_deadline(e.peer, now);
    if (d && *d > now && (!best || *d < *best)) best = d;
  }
  return best;
}

void record_relay_route(const SocketAddr& address, const PubKey& peer,
                        const std::map<DialPair, DialRoute>& old_routes,
                        const std::set<SocketAddr>& super_peer_addresses,
                        std::span<const SuperPeerEntry> super_peers,
                        std::map<DialPair, DialRoute>& new_routes) {
  if (!transport::recognise_mapped(address) && !super_peer_addresses.contains(address)) return;
  const DialPair pair{address, peer};
  if (auto it = old_routes.find(pair); it != old_routes.end()) {
    new_routes.insert_or_assign(pair, it->second);
    return;
  }
  if (const SuperPeerEntry* sp = find_super_peer_for_address(super_peers, address)) {
    new_routes.insert_or_assign(pair, SuperPeerRoute{sp->url});
  } else {
    new_routes.insert_or_assign(pair, RelayIpRoute{canonical_ip(address.ip)});
  }
}

}  // namespace tavrine_p2p::endpoint::dial_queue
