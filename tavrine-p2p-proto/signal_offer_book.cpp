#include "tavrine-p2p-proto/signal_offer_book.hpp"

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>

#include "tavrine-p2p-proto/crypto.hpp"

namespace tavrine_p2p_proto::signal_offer_book {
namespace {

std::uint32_t high_of(std::uint64_t id) {
  return static_cast<std::uint32_t>(id >> 32);
}
std::uint32_t low_of(std::uint64_t id) {
  return static_cast<std::uint32_t>(id);
}

// The first entry with the smallest key met in iteration order.
template <class Map, class Key>
void evict_oldest(Map& map, Key key) {
  auto oldest = map.end();
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (oldest == map.end() || key(it->second) < key(oldest->second)) oldest = it;
  }
  if (oldest != map.end()) map.erase(oldest);
}

}  // namespace

std::string_view to_string(OfferAction a) {
  switch (a) {
    case OfferAction::Process:
      return "Process";
    case OfferAction::NotifyOnly:
      return "NotifyOnly";
    case OfferAction::Drop:
      return "Drop";
  }
  return "Process";
}

std::size_t PubKeyHash::operator()(const PubKey& k) const {
  return static_cast<std::size_t>(identity::hash_pub_key(k, k0, k1));
}

ReceivedOffer ReceivedOffer::make(std::uint64_t session_id, CandidateSet candidates,
                                  TimePoint now) {
  ReceivedOffer r;
  r.recent_session_ids.reserve(kRecentSessionIds + 1);
  r.recent_session_ids.push_back(session_id);
  r.updated_at = now;
  r.candidates_changed_at = now;
  r.candidates = std::move(candidates);
  r.latest_high = high_of(session_id);
  r.latest_low = low_of(session_id);
  return r;
}

bool ReceivedOffer::has_seen_session(std::uint64_t session_id) const {
  return std::find(recent_session_ids.begin(), recent_session_ids.end(), session_id) !=
         recent_session_ids.end();
}

void ReceivedOffer::update(OfferAction action, std::uint64_t session_id,
                           const CandidateSet& offered, TimePoint now) {
  const std::uint32_t high = high_of(session_id), low = low_of(session_id);
  if (high == latest_high && latest_low < low) continued = true;
  if (!(high == latest_high && latest_low >= low)) {
    latest_high = high;
    latest_low = low;
  }
  if (!has_seen_session(session_id)) {
    recent_session_ids.push_back(session_id);
    if (recent_session_ids.size() > kRecentSessionIds) {
      recent_session_ids.erase(recent_session_ids.begin(),
                               recent_session_ids.end() - kRecentSessionIds);
    }
  }
  if (action != OfferAction::Process) return;
  if (offered != candidates) {
    candidates_changed_at = now;
    settled = false;
  }
  candidates = offered;
  updated_at = now;
}

OfferAction classify_offer(const ReceivedOffer* record, std::uint64_t session_id,
                           const CandidateSet& offered, bool connected, bool under_way,
                           TimePoint now) {
  if (!record) return OfferAction::Process;
  if (record->has_seen_session(session_id) ||
      (high_of(session_id) == record->latest_high && record->latest_low >= low_of(session_id))) {
    return OfferAction::Drop;
  }
  if ((connected || under_way) && offered == record->candidates) {
    auto elapsed = std::max(now - record->updated_at, TimePoint::duration::zero());
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) < kNotifyWindow) {
      return OfferAction::NotifyOnly;
    }
  }
  return OfferAction::Process;
}

SignalOfferBook::SignalOfferBook() {
  std::uint64_t keys[2];
  crypto::fill_random(std::as_writable_bytes(std::span(keys)));
  PubKeyHash h{keys[0], keys[1]};
  received_ = decltype(received_)(16, h);
  sessions_ = decltype(sessions_)(16, h);
  restart_next_ = decltype(restart_next_)(16, h);
  crypto::fill_random(std::as_writable_bytes(std::span(&run_high_, 1)));
}

std::uint64_t SignalOfferBook::next_session_id(const PubKey& peer, std::uint32_t fresh_random,
                                               TimePoint now) {
  auto it = sessions_.find(peer);
  if (it == sessions_.end()) {
    if (sessions_.size() >= kMaxPeers) {
      // A counter of the book's own run is rebuilt unnoticed below; one that began a run of its
      // own is not, so those go only when nothing else is left.
      evict_oldest(sessions_, [&](const OfferSessionCounter& c) {
        return std::pair{c.high != run_high_, c.last_used_at};
      });
    }
    OfferSessionCounter fresh{now, run_high_, issued_};
    if (restart_next_.erase(peer) > 0) fresh = OfferSessionCounter{now, fresh_random, 0};
    it = sessions_.emplace(peer, fresh).first;
  }
  auto& c = it->second;
  const std::uint64_t id = (std::uint64_t{c.high} << 32) | c.counter;
  if (c.counter == UINT32_MAX) c.high = fresh_random;
  c.counter += 1;  // wraps to 0
  c.last_used_at = now;
  if (issued_ < UINT32_MAX) issued_ += 1;
  return id;
}

void SignalOfferBook::forget_session_counter(const PubKey& peer) {
  sessions_.erase(peer);
  if (restart_next_.size() >= kMaxPeers) restart_next_.clear();
  restart_next_.insert(peer);
}

void SignalOfferBook::forget_peer(const PubKey& peer) {
  sessions_.erase(peer);
  restart_next_.erase(peer);
  received_.erase(peer);
}

void SignalOfferBook::insert_received(const PubKey& peer, ReceivedOffer record) {
  if (received_.size() >= kMaxPeers) {
    evict_oldest(received_, [](const ReceivedOffer& r) { return r.updated_at; });
  }
  received_.insert_or_assign(peer, std::move(record));
}

ReceivedOffer* SignalOfferBook::received(const PubKey& peer) {
  auto it = received_.find(peer);
  return it == received_.end() ? nullptr : &it->second;
}

const ReceivedOffer* SignalOfferBook::received(const PubKey& peer) const {
  auto it = received_.find(peer);
  return it == received_.end() ? nullptr : &it->second;
}

const OfferSessionCounter* SignalOfferBook::session_counter(const PubKey& peer) const {
  auto it = sessions_.find(peer);
  return it == sessions_.end() ? nullptr : &it->second;
}

void SignalOfferBook::mark_settled(const PubKey& peer) {
  if (auto* r = received(peer)) r->settled = true;
}

std::optional<TimePoint> SignalOfferBook::next_deadline(const PubKey& peer, TimePoint t) const {
  const auto* r = received(peer);
  if (!r) return std::nullopt;
  if (r->settled) return t;
  return r->candidates_changed_at + kSettleDelay;
}

bool SignalOfferBook::is_due(const PubKey& peer, TimePoint now) const {
  auto d = next_deadline(peer, now);
  return !d || *d <= now;
}

}  // namespace tavrine_p2p_proto::signal_offer_book
