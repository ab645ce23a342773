// The queue of peers still to dial: each entry is one peer with its candidate addresses in dial
// order. The endpoint driver takes the next admissible candidate out of it, first come first
// served among peers and strictly in list order within a peer; a peer that still has candidates
// keeps its place. The queue also keeps candidate kinds in step with the super-peer addresses,
// relays first.
//
// An entry whose peer is connected and admits no dial is set aside by `take_next` until the
// endpoint state reports a change of that peer's connectivity (`wake_peer`): none of the scans
// would act on it meanwhile, and an idle agent holds one for every peer that dialled it, so the
// scans visit only the others. A woken entry goes back to its place in the order.
//
// Lives in the endpoint state; touched only under the endpoint state lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "tavrine-p2p/endpoint/dial_pacing.hpp"

namespace tavrine_p2p::endpoint::dial_queue {

using dial_pacing::admit_candidate_dial;
using dial_pacing::AttemptCandidate;
using dial_pacing::CandidateKind;
using dial_pacing::DialAdmissionInputs;
using dial_pacing::DialPacing;
using dial_pacing::DialPair;
using dial_pacing::DialRoute;
using dial_pacing::DialsUnderWay;
using dial_pacing::Instant;
using dial_pacing::PeerConnectivityRecords;
using dial_pacing::PubKey;
using dial_pacing::SocketAddr;
using dial_pacing::SuperPeerEntry;

inline constexpr std::size_t kDialQueueBound = 1024;

// Two dials handed out, to whichever peers, are at least this far apart. When all of a network's
// peers come at once (a node joining it, or every node starting together) their handshakes would
// otherwise run side by side, and each connection kept would sit among the blocks of the
// handshakes around it, which the heap cannot give back once they are freed; spaced out, a
// handshake mostly reuses the space its predecessor left.
inline constexpr dial_pacing::Duration kDialQueueSpacing = std::chrono::milliseconds(50);

struct OutgoingAttempts {
  std::vector<AttemptCandidate> candidates;  // in dial order
  // Sorted, duplicate-free: the addresses of candidates without a via address that are
  // addresses of known super peers.
  std::vector<SocketAddr> super_peer_addresses;
  PubKey peer;
};

// A dial handed to the driver.
struct DispatchedDial {
  std::vector<SocketAddr> super_peer_addresses;
  PubKey peer;
  AttemptCandidate candidate;
};

class DialQueue {
 public:
  DialQueue() : DialQueue(kDialQueueSpacing) {}
  explicit DialQueue(dial_pacing::Duration spacing) : spacing_(spacing) {}

  // Appends `entry`; false, and the entry dropped, when the queue already holds 1024 entries.
  bool push(OutgoingAttempts entry);
  bool contains(const PubKey& peer) const;
  // Removes every entry of `peer`, keeping the others in order.
  void remove_peer(const PubKey& peer);
  void clear();
  // Drops the queued candidates `gone` is true for, the set-aside entries' included; an entry
  // left without candidates goes.
  void drop_candidates_if(const std::function<bool(const AttemptCandidate&)>& gone);
  // Brings `peer`'s set-aside entries back to the scans; called when its connectivity changed.
  void wake_peer(const PubKey& peer);

  // The next admissible candidate, taken out of the queue, with its under-way pair, pacing entry
  // and (for a relay) route recorded; none, and nothing changed, when no candidate is
  // admissible now.
  std::optional<DispatchedDial> take_next(
      DialsUnderWay& under_way, DialPacing& pacing, const PeerConnectivityRecords& peers,
      const tavrine_p2p_proto::signal_offer_book::SignalOfferBook& offers, const PubKey& own_key,
      std::span<const SuperPeerEntry> super_peers, Instant now);

  // Whether the queue's spacing lets a dial be handed out at `now`.
  bool spacing_admits(Instant now) const {
    return !last_handed_out_ || now >= *last_handed_out_ + spacing_;
  }

  // The entry's peer has dial capacity and one of its candidates is admissible.
  static bool has_admissible(const OutgoingAttempts& entry, const DialAdmissionInputs& in,
                             Instant now);

  // Relay for candidates (without a via address) whose address is a super-peer address, host for
  // the others; an entry whose kinds or super-peer list changed is re-sorted stably, relays
  // first.
  void reclassify_relay_candidates(const std::set<SocketAddr>& super_peer_addresses);

  // The earliest instant strictly after `now` at which pacing, the queue's spacing included,
  // admits a queued candidate of a peer with dial capacity.
  std::optional<Instant> next_pacing_wake(const DialAdmissionInputs& in, Instant now) const;
  // The earliest signal-offer deadline strictly after `now` among the queued peers that have dial
  // capacity and no connection.
  std::optional<Instant> next_offer_deadline(const DialAdmissionInputs& in, Instant now) const;

  // The entries the scans visit, in queue order; the set-aside ones are not among them.
  const std::deque<OutgoingAttempts>& entries() const { return entries_; }
  // Every entry, the set-aside ones included.
  template <class F>
  void for_each(F&& f) const {
    for (const OutgoingAttempts& e : entries_) f(e);
    for (const auto& [peer, p] : parked_) f(p.entry);
  }
  std::size_t size() const { return entries_.size() + parked_.size(); }
  // Moves whenever an entry is added, removed or dispatched from, so that a caller can tell the
  // set of queued peers has not changed.
  std::uint64_t version() const { return version_; }

 private:
  dial_pacing::Duration spacing_;
  std::optional<Instant> last_handed_out_;
  struct Parked {
    std::uint64_t seq;
    OutgoingAttempts entry;
  };

  // Drops the entries `gone(entry, seq)` is true for, keeping the others in order; `gone` may
  // move the entry away.
  template <class F>
  void erase_entries_if(F gone);
  // Sets aside the visited entries whose peer is connected and admits no dial.
  void park_dormant(const PeerConnectivityRecords& peers, Instant now);

  std::deque<OutgoingAttempts> entries_;
  std::deque<std::uint64_t> seqs_;  // push order of `entries_`, ascending
  std::multimap<PubKey, Parked> parked_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t version_ = 0;
};

// One pair of the route map being rebuilt from the under-way pairs: a pair whose address is
// neither a tunnel-mapped address nor a super-peer address is skipped; the others keep the route
// `old_routes` holds for them, else get the route of the super peer for the address.
void record_relay_route(const SocketAddr& address, const PubKey& peer,
                        const std::map<DialPair, DialRoute>& old_routes,
                        const std::set<SocketAddr>& super_peer_addresses,
                        std::span<const SuperPeerEntry> super_peers,
                        std::map<DialPair, DialRoute>& new_routes);

}  // namespace tavrine_p2p::endpoint::dial_queue
