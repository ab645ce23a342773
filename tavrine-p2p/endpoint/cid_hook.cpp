/*
 * Decides when a connection ID may be announced and queues events for the forwarding layer, all in
 * one CidHookState behind a mutex. A first ask records a hold and queues a Gated event; the
 * consumer takes it with take_events and answers with release_gated, after which the next ask
 * succeeds. Without an answer the hold expires after kGateHold, either at the next ask or when
 * take_events finds the queue empty. The consumer therefore has to keep calling take_events until
 * it returns none, or expired holds are not trimmed.
 */
#include "tavrine-p2p/endpoint/cid_hook.hpp"

#include <fmt/format.h>

#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "quorel-proto/path_state.hpp"

namespace tavrine_p2p::endpoint::cid_hook {
namespace {

constexpr std::string_view kLog = "tavrine_p2p::endpoint::cid_hook";

// A poisoned lock ends the process instead of going on with half-updated state. The returned guard
// keeps the mutex held for as long as it lives.
template <typename Guard>
Guard locked(std::expected<Guard, base::PoisonError> g) {
  if (!g) base::fatal("cid hook state lock poisoned");
  return std::move(*g);
}

// The cast drops fractions: 1999 ms counts as 1 s and is still held, 2000 ms counts as 2 s and is
// over. `now` may lie before `since`, because callers read the clock before they wait for the
// lock; that counts as still held.
bool held_long_enough(base::Instant since, base::Instant now) {
  return now >= since && std::chrono::duration_cast<std::chrono::seconds>(now - since) >= kGateHold;
}

}  // namespace

std::shared_ptr<NodePeerCidHook> NodePeerCidHook::for_forwarding(bool node_quic_forwarding,
                                                                 const base::Clock& clock) {
  if (!node_quic_forwarding) return nullptr;
  return std::make_shared<NodePeerCidHook>(clock);
}

// Call with the lock held and before the push, so the queue never exceeds the limit.
void NodePeerCidHook::make_room(CidHookState& s) {
  if (s.events.size() < CID_HOOK_EVENT_LIMIT) return;
  // The hold goes with its dropped event, so the next ask for this ID counts as new and queues a
  // fresh event for the consumer.
  if (const auto* g = std::get_if<Gated>(&s.events.front())) s.gated.erase(g->cid);
  s.events.pop_front();
}

bool NodePeerCidHook::gate_announcement(const base::SocketAddr& remote, std::uint64_t sequence,
                                        const ConnectionId& cid) {
  const base::Instant now = clock_.now();
  auto s = locked(state_.lock());
  // The ID is not removed here, so repeated asks keep succeeding until the released set is
  // cleared.
  if (!s->released.empty() && s->released.contains(cid)) return true;
  if (auto it = s->gated.find(cid); it != s->gated.end()) {
    if (!held_long_enough(it->second, now)) return false;
    // Failing open does not enter the ID in `released`: a further ask for it starts a new hold.
    s->gated.erase(it);
    BASE_LOG_TRACE(kLog, "cid hook: fail-open after two seconds without a release",
                   base::log::kv("remote", base::to_string(remote)),
                   base::log::kv("sequence", sequence));
    return true;
  }
  s->gated.emplace(cid, now);
  make_room(*s);
  s->events.push_back(Gated{remote, cid, sequence});
  return false;
}

void NodePeerCidHook::record_event(const base::SocketAddr& remote, const ConnectionId& cid,
                                   const ResetToken& reset_token) {
  auto s = locked(state_.lock());
  make_room(*s);
  s->events.push_back(PeerAnnounced{remote, cid, reset_token});
}

std::optional<CidEvent> NodePeerCidHook::take_events() {
  const base::Instant now = clock_.now();
  auto s = locked(state_.lock());
  if (s->events.empty()) {
    // Drained: a held ID whose two seconds are over would fail open at its next ask; settling
    // that now keeps IDs of connections that never ask again from piling up.
    for (auto it = s->gated.begin(); it != s->gated.end();) {
      if (!held_long_enough(it->second, now)) {
        ++it;
        continue;
      }
      // The full set is emptied as a whole, which bounds memory without tracking age. IDs
      // forgotten this way are held anew if asked about again.
      if (s->released.size() >= kReleasedLimit) s->released.clear();
      s->released.insert(it->first);
      it = s->gated.erase(it);
    }
    return std::nullopt;
  }
  CidEvent e = std::move(s->events.front());
  s->events.pop_front();
  return e;
}

void NodePeerCidHook::release_gated(const ConnectionId& cid) {
  auto s = locked(state_.lock());
  // An ID that is not held, because it was never asked about or has already failed open, leaves no
  // trace in `released`.
  if (s->gated.erase(cid) == 0) return;
  BASE_LOG_TRACE(kLog, "cid hook: releasing a gated announcement");
  if (s->released.size() >= kReleasedLimit) s->released.clear();
  s->released.insert(cid);
}

std::string NodePeerCidHook::debug() const {
  auto s = locked(state_.lock());
  return fmt::format("NodePeerCidHook {{ gated: {}, events: {} }}", s->gated.size(),
                     s->events.size());
}

bool NodePeerCidHook::gate_announcement(const quorel_proto::NetworkPath& network_path,
                                        quorel_proto::PathId, std::uint64_t sequence,
                                        const ConnectionId& cid) {
  return gate_announcement(network_path.remote, sequence, cid);
}

void NodePeerCidHook::record_event(const quorel_proto::NetworkPath& network_path,
                                   quorel_proto::PathId, std::uint64_t, std::uint64_t,
                                   const ConnectionId& cid, const ResetToken& reset_token) {
  record_event(network_path.remote, cid, reset_token);
}

std::size_t NodePeerCidHook::gated_count() const {
  return locked(state_.lock())->gated.size();
}
std::size_t NodePeerCidHook::released_count() const {
  return locked(state_.lock())->released.size();
}

}  // namespace tavrine_p2p::endpoint::cid_hook
