// The signal offer book: numbers the node's own offers to each peer and remembers the latest
// offer received from each peer, so that resent and stale offers are recognised. Both tables are
// bounded at 1024 peers and make room by evicting the least recently used entry.
//
// Plain data without locks; the endpoint state owns the book and calls it under its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quorel-proto/net.hpp"
#include "tavrine-p2p-proto/identity/identity.hpp"

namespace tavrine_p2p_proto::signal_offer_book {

using identity::PubKey;
using TimePoint = std::chrono::steady_clock::time_point;
using CandidateSet = std::set<quorel_proto::SocketAddr>;

inline constexpr std::size_t kMaxPeers = 1024;
inline constexpr std::size_t kRecentSessionIds = 8;
inline constexpr std::chrono::seconds kNotifyWindow{5};
inline constexpr std::chrono::seconds kSettleDelay{5};

enum class OfferAction : std::uint8_t { Process = 0, NotifyOnly = 1, Drop = 2 };
std::string_view to_string(OfferAction a);

// The latest accepted offer of one peer.
struct ReceivedOffer {
  std::vector<std::uint64_t> recent_session_ids;  // oldest first, at most 8
  TimePoint updated_at;
  TimePoint candidates_changed_at;
  CandidateSet candidates;
  std::uint32_t latest_high = 0;
  std::uint32_t latest_low = 0;
  bool settled = false;
  bool continued = false;

  static ReceivedOffer make(std::uint64_t session_id, CandidateSet candidates, TimePoint now);
  // Folds an offer into the record. Only Process changes the candidates and the times; every
  // action records the id.
  void update(OfferAction action, std::uint64_t session_id, const CandidateSet& candidates,
              TimePoint now);
  bool has_seen_session(std::uint64_t session_id) const;
};

// Classifies an offer received from a peer whose record is `record` (null: none yet).
// `connected`: the peer had an open connection at its last convergence pass; `under_way`: dials
// or connects to it are in progress.
OfferAction classify_offer(const ReceivedOffer* record, std::uint64_t session_id,
                           const CandidateSet& candidates, bool connected, bool under_way,
                           TimePoint now);

// The numbering of the node's own offers to one peer.
struct OfferSessionCounter {
  TimePoint last_used_at;
  std::uint32_t high = 0;
  std::uint32_t counter = 0;
};

struct PubKeyHash {
  std::uint64_t k0 = 0, k1 = 0;
  std::size_t operator()(const PubKey& k) const;
};

class SignalOfferBook {
 public:
  // The hash keys come from the process random source, so remote peers cannot choose keys that
  // collide in our tables.
  SignalOfferBook();

  // The session id of the next offer to `peer`. A peer without a counter continues the book's
  // own run: the book's high half with a low half above every one this book has handed out, so
  // that a counter lost to eviction never reads as a restart. `fresh_random` starts a new run:
  // after `forget_session_counter` (a deliberate restart), and for the offer after the one whose
  // low half is 4294967295.
  std::uint64_t next_session_id(const PubKey& peer, std::uint32_t fresh_random, TimePoint now);
  void forget_session_counter(const PubKey& peer);
  std::uint32_t run_high() const { return run_high_; }
  void forget_peer(const PubKey& peer);

  // Stores a new record, evicting the entry with the oldest `updated_at` when the table is full.
  void insert_received(const PubKey& peer, ReceivedOffer record);
  ReceivedOffer* received(const PubKey& peer);
  const ReceivedOffer* received(const PubKey& peer) const;
  const OfferSessionCounter* session_counter(const PubKey& peer) const;

  void mark_settled(const PubKey& peer);
  // Absent without a record; `t` itself when settled; else when the candidates changed + 5 s.
  std::optional<TimePoint> next_deadline(const PubKey& peer, TimePoint t) const;
  bool is_due(const PubKey& peer, TimePoint now) const;

  std::size_t received_len() const { return received_.size(); }
  std::size_t sessions_len() const { return sessions_.size(); }

 private:
  std::unordered_map<PubKey, ReceivedOffer, PubKeyHash> received_;
  std::unordered_map<PubKey, OfferSessionCounter, PubKeyHash> sessions_;
  std::unordered_set<PubKey, PubKeyHash> restart_next_;  // forgotten on purpose
  std::uint32_t run_high_ = 0;
  std::uint32_t issued_ = 0;  // offers handed out from the book's own run
};

}  // namespace tavrine_p2p_proto::signal_offer_book
