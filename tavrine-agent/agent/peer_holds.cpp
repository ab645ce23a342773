/*
 * Derives from the configured networks and the DNS snapshots which peers need a hold, and keeps
 * the hold maps in the agent state matching those sets. The collect functions build the key sets,
 * and reconcile_peer_holds takes two such sets and adds or erases map entries. A PeerHold owns one
 * count on its handle: the factories add it and release takes it back, so erasing a map entry is
 * what drops the hold. The fingerprint functions reduce the snapshots' peer keys to one comparable
 * number.
 */
#include "tavrine-agent/agent/peer_holds.hpp"

#include <algorithm>
#include <string>

#include "base/log/log.hpp"
#include "base/siphash.hpp"
#include "tavrine-agent/agent/inner.hpp"

namespace tavrine_agent::agent {
namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::inner";

bool active(const network::Network& persisted, const NetworkState& state) {
  return !persisted.disabled && state.has_address();
}

// Visits the runtime state of every active network, in table order.
template <typename F>
void for_each_active(const AgentInner& inner, F&& f) {
  // A configured network without runtime state yet is skipped, as is one that is disabled or has
  // no address.
  for (const auto& [url, persisted] : inner.config.network) {
    auto it = inner.networks.find(url);
    if (it == inner.networks.end() || !active(persisted, it->second)) continue;
    f(it->second);
  }
}

// Null when the peer has no entry or its entry is empty, so callers must test the result.
std::shared_ptr<components::PeerHandle> live_handle(const AgentInner& inner,
                                                    const network::PubKey& key) {
  auto it = inner.node_peer_handles.find(key);
  if (it == inner.node_peer_handles.end() || !it->second) return nullptr;
  return it->second->shared_handle();
}

// First drops stale holds, then adds missing ones. With holds {A, B} and peers {B, C}, A is
// released, B keeps its existing count and C gets a new hold. The map passed in must be the one
// for this kind.
void reconcile_kind(AgentInner& inner, std::map<network::PubKey, PeerHold>& holds,
                    const std::set<network::PubKey>& peers, PeerHold::Kind kind) {
  std::string_view hold = kind == PeerHold::Kind::Want ? "want" : "keep";
  for (auto it = holds.begin(); it != holds.end();) {
    if (peers.contains(it->first) && live_handle(inner, it->first)) {
      ++it;
      continue;
    }
    BASE_LOG_TRACE(kLog,
                   "Releasing configuration-driven hold: the configuration no longer names "
                   "this peer",
                   base::log::kv("peer", it->first.to_string()), base::log::kv("hold", hold));
    // Destroying the hold gives its count back. erase returns the next entry, so the iterator
    // advances by itself only in the branch that keeps a hold.
    it = holds.erase(it);
  }
  for (const auto& peer : peers) {
    // Without this check a second hold would be built for the peer, raising and then lowering its
    // count for nothing.
    if (holds.contains(peer)) continue;
    auto handle = live_handle(inner, peer);
    if (!handle) {
      BASE_LOG_TRACE(kLog, "Skipping configuration-driven hold: no peer worker for this peer",
                     base::log::kv("peer", peer.to_string()), base::log::kv("hold", hold));
      // Not remembered anywhere: the peer gets its hold on a later call, once it has a handle.
      continue;
    }
    BASE_LOG_TRACE(kLog, "Holding this peer on the configuration alone",
                   base::log::kv("peer", peer.to_string()), base::log::kv("hold", hold));
    holds.emplace(peer, kind == PeerHold::Kind::Want ? PeerHold::want(std::move(handle))
                                                     : PeerHold::keep(std::move(handle)));
  }
}

}  // namespace

// The handle must not be null. The private constructor does not count, so the count is added here,
// before the hold exists to release it.
PeerHold PeerHold::want(std::shared_ptr<components::PeerHandle> handle) {
  if (handle->want.fetch_add(1, std::memory_order_acq_rel) == 0) handle->wake_driver();
  return PeerHold(Kind::Want, std::move(handle));
}

PeerHold PeerHold::keep(std::shared_ptr<components::PeerHandle> handle) {
  handle->keep.fetch_add(1, std::memory_order_acq_rel);
  return PeerHold(Kind::Keep, std::move(handle));
}

PeerHold& PeerHold::operator=(PeerHold&& other) noexcept {
  if (this != &other) {
    // Gives back the count held so far before taking over the other's. The self check matters:
    // releasing first would empty the very hold being assigned.
    release();
    kind_ = other.kind_;
    handle_ = std::move(other.handle_);
  }
  return *this;
}

void PeerHold::release() {
  // Leaves handle_ null, so a moved-from or already released hold does nothing here, and keeps the
  // handle alive until the wake is done.
  auto handle = std::move(handle_);
  if (!handle) return;
  auto& mine = kind_ == Kind::Want ? handle->want : handle->keep;
  auto& other = kind_ == Kind::Want ? handle->keep : handle->want;
  bool last = mine.fetch_sub(1, std::memory_order_acq_rel) == 1;
  // Wakes only when neither kind is left. With one want and one keep, releasing the want is silent
  // and releasing the keep then wakes.
  if (last && other.load(std::memory_order_acquire) == 0) handle->wake_driver();
}

std::set<network::PubKey> collect_gateway_peers(const AgentInner& inner) {
  std::set<network::PubKey> out;
  for_each_active(inner, [&](const NetworkState& state) {
    if (!state.desired_state.routes.value) return;
    for (const auto& [dest, route] : *state.desired_state.routes.value) {
      if (route.pool.empty())
        out.insert(route.gw_pk);
      else
        out.insert(route.pool.begin(), route.pool.end());
    }
  });
  // The interceptor's gateways are added whether or not any network is active.
  if (inner.dns_interceptor)
    for (const auto& r : inner.dns_interceptor->client_resources) out.insert(r.gateway);
  return out;
}

std::set<network::PubKey> collect_client_peers(const AgentInner& inner) {
  std::set<network::PubKey> out;
  for_each_active(inner, [&](const NetworkState& state) {
    const auto& fwd = state.desired_state.forwardings.value;
    const auto& rules = state.desired_state.access_rules.value;
    if (!fwd || fwd->empty() || !rules) return;
    const auto& inbound = rules->views().inbound;
    // Rules onto destinations this node does not forward are never looked at, so their keys get no
    // hold from here.
    for (const auto& dest : *fwd)
      if (auto it = inbound.find(dest); it != inbound.end())
        for (const auto* rule : it->second) out.insert(rule->public_key);
  });
  if (inner.forwarding_snapshot)
    for (const auto& entry : inner.forwarding_snapshot->entries)
      for (const auto& client : entry.clients) out.insert(client.key);
  return out;
}

std::uint64_t keys_fingerprint(std::vector<network::PubKey> keys) {
  std::vector<std::string> texts;
  texts.reserve(keys.size());
  for (const auto& k : keys) texts.push_back(k.to_string());
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  base::SipHasher13 h;
  // An empty list is still hashed, as a count of zero, unlike an absent source.
  h.write_u64_le(texts.size());
  for (const auto& t : texts) {
    h.write(t);
    // Ends each text with a byte that hex digits never contain, so moving characters between
    // neighbouring keys changes the hashed input.
    h.write_u8(0xFF);
  }
  return h.finish();
}

// Covers the interceptor's gateways only; a change in routes does not show in this value.
std::uint64_t gateway_peers_fingerprint(const components::DnsInterceptorSnapshot* interceptor) {
  if (!interceptor) return 0;
  std::vector<network::PubKey> keys;
  for (const auto& r : interceptor->client_resources) keys.push_back(r.gateway);
  return keys_fingerprint(std::move(keys));
}

std::uint64_t forwarder_clients_fingerprint(const components::ForwardingSnapshot* snapshot) {
  if (!snapshot) return 0;
  std::vector<network::PubKey> keys;
  for (const auto& entry : snapshot->entries)
    for (const auto& c : entry.clients) keys.push_back(c.key);
  return keys_fingerprint(std::move(keys));
}

// The two kinds are independent: a peer in both sets gets one hold in each map.
void reconcile_peer_holds(AgentInner& inner, const std::set<network::PubKey>& gateway_peers,
                          const std::set<network::PubKey>& client_peers) {
  reconcile_kind(inner, inner.want_holds, gateway_peers, PeerHold::Kind::Want);
  reconcile_kind(inner, inner.keep_holds, client_peers, PeerHold::Kind::Keep);
  // Fewer holds than peers here means that some peers had no live handle.
  BASE_LOG_DEBUG(kLog, "Reconciled configuration-driven peer holds",
                 base::log::kv("gateway_peers", gateway_peers.size()),
                 base::log::kv("gateway_holds", inner.want_holds.size()),
                 base::log::kv("client_peers", client_peers.size()),
                 base::log::kv("client_keeps", inner.keep_holds.size()));
}

}  // namespace tavrine_agent::agent
