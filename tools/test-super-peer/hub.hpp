// The signalling hub: which node key has a /signal stream open here, and the queue of capsules
// waiting to be written on each. An Offer is delivered to the stream of its destination key; its
// source key must be the key the sender's handshake proved.
//
// A key may hold several streams at once (a client upgrading from HTTP/2 to HTTP/3 opens its new
// one before it closes the old): the newest receives the key's offers, and what waited on the
// one it replaced moves to it. An older stream stays open and takes the offers back, with what
// waited, when the newer one goes first, so no offer is lost to the order in which a client
// closes its streams.
//
// Bounded: at most `max_sessions` streams, at most `max_queue` capsules waiting per stream
// (further offers to it are dropped, counted). Sans-I/O; each call takes the hub's lock, so that
// sessions on any thread share it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"
#include "runtime/poll.hpp"
#include "tavrine-p2p-proto/super_peer/client/client.hpp"
#include "tools/test-super-peer/counters.hpp"

namespace test_super_peer {

using tavrine_p2p_proto::identity::PubKey;

class Hub {
 public:
  using SessionId = std::uint64_t;
  struct Limits {
    std::size_t max_sessions = 100000;
    std::size_t max_queue = 256;
  };

  explicit Hub(Counters& counters) : Hub(counters, Limits{}) {}
  Hub(Counters& counters, Limits limits) : counters_(counters), limits_(limits) {}

  // A new stream for `key`, which receives its offers from now on. Nothing when the hub is full.
  std::optional<SessionId> attach(const PubKey& key);
  void detach(SessionId id);
  // Whether `id` is the stream that receives the offers of its key.
  bool attached(SessionId id) const;

  enum class Route { Delivered, UnknownDestination, Forged, QueueFull };
  // An Offer that arrived on `from`: `capsule` is its whole capsule as received.
  Route route(SessionId from,
              const tavrine_p2p_proto::super_peer::client::SignalingCapsulePayload& offer,
              base::Bytes capsule);
  // Queues capsule bytes of our own (an ObservedAddress) for `id`.
  void push(SessionId id, base::Bytes capsule);
  // The next capsule waiting for `id`.
  std::optional<base::Bytes> pop(SessionId id);
  // Woken when a capsule is queued for `id`.
  void set_waker(SessionId id, const runtime::Waker& waker);

  std::size_t sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
  }

 private:
  struct Session {
    PubKey key;
    std::deque<base::Bytes> queue;
    runtime::Waker waker;
  };
  // Moves what waits for `from` behind what waits for `to`, within the queue bound.
  void hand_over(Session& from, Session& to);

  mutable std::mutex mutex_;
  Counters& counters_;
  Limits limits_;
  SessionId next_ = 1;
  std::unordered_map<SessionId, Session> sessions_;
  // The open streams of each key, oldest first; the last one receives.
  std::map<PubKey, std::vector<SessionId>> by_key_;
};

}  // namespace test_super_peer
