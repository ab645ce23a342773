#include "tools/test-super-peer/hub.hpp"

namespace test_super_peer {

std::optional<Hub::SessionId> Hub::attach(const PubKey& key) {
  std::lock_guard lock(mutex_);
  if (sessions_.size() >= limits_.max_sessions) return std::nullopt;
  const SessionId id = next_++;
  Session& added = sessions_.emplace(id, Session{key, {}, {}}).first->second;
  auto& streams = by_key_[key];
  if (!streams.empty()) {
    ++counters_.signal_superseded;
    hand_over(sessions_.at(streams.back()), added);
  }
  streams.push_back(id);
  return id;
}

void Hub::detach(SessionId id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  if (auto k = by_key_.find(it->second.key); k != by_key_.end()) {
    auto& streams = k->second;
    const bool receiving = streams.back() == id;
    std::erase(streams, id);
    if (streams.empty()) {
      by_key_.erase(k);
    } else if (receiving) {
      Session& next = sessions_.at(streams.back());
      hand_over(it->second, next);
      next.waker.wake_by_ref();
    }
  }
  sessions_.erase(it);
}

bool Hub::attached(SessionId id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  auto k = by_key_.find(it->second.key);
  return k != by_key_.end() && k->second.back() == id;
}

void Hub::hand_over(Session& from, Session& to) {
  for (auto& b : from.queue) {
    if (to.queue.size() >= limits_.max_queue) {
      ++counters_.offers_queue_full;
      continue;
    }
    to.queue.push_back(std::move(b));
  }
  from.queue.clear();
}

Hub::Route Hub::route(SessionId from,
                      const tavrine_p2p_proto::super_peer::client::SignalingCapsulePayload& offer,
                      base::Bytes capsule) {
  std::lock_guard lock(mutex_);
  ++counters_.offers_received;
  auto src = sessions_.find(from);
  if (src == sessions_.end() || offer.src_pk != src->second.key) {
    ++counters_.offers_forged;
    return Route::Forged;
  }
  auto k = by_key_.find(offer.dst_pk);
  if (k == by_key_.end()) {
    ++counters_.offers_unknown_destination;
    return Route::UnknownDestination;
  }
  Session& dst = sessions_.at(k->second.back());
  if (dst.queue.size() >= limits_.max_queue) {
    ++counters_.offers_queue_full;
    return Route::QueueFull;
  }
  dst.queue.push_back(std::move(capsule));
  ++counters_.offers_forwarded;
  dst.waker.wake_by_ref();
  return Route::Delivered;
}

void Hub::push(SessionId id, base::Bytes capsule) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.queue.size() >= limits_.max_queue) return;
  it->second.queue.push_back(std::move(capsule));
  it->second.waker.wake_by_ref();
}

std::optional<base::Bytes> Hub::pop(SessionId id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.queue.empty()) return std::nullopt;
  base::Bytes b = std::move(it->second.queue.front());
  it->second.queue.pop_front();
  return b;
}

void Hub::set_waker(SessionId id, const runtime::Waker& waker) {
  std::lock_guard lock(mutex_);
  if (auto it = sessions_.find(id); it != sessions_.end()) it->second.waker = waker;
}

}  // namespace test_super_peer
