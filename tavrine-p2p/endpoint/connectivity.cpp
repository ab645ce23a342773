#include "tavrine-p2p/endpoint/connectivity.hpp"

#include <algorithm>

#include "base/fatal.hpp"
#include "tavrine-p2p/endpoint/must_lock.hpp"

namespace tavrine_p2p::endpoint {

namespace {

void sort_unique(std::vector<SocketAddr>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

void EndpointConnectivity::wake_all(Record& r) {
  auto waiters = std::move(r.waiters);
  r.waiters.clear();
  for (auto& w : waiters) w.wake();
}

void EndpointConnectivity::refresh(std::vector<SocketAddr> local_addrs,
                                   std::vector<RelayTargetEntry> relay_targets) {
  sort_unique(local_addrs);
  for (auto& e : relay_targets) sort_unique(e.addrs);
  std::stable_sort(relay_targets.begin(), relay_targets.end(),
                   [](const auto& a, const auto& b) { return a.super_peer < b.super_peer; });
  {
    auto g = must_lock(record_);
    if (g->local_addrs != local_addrs) {
      g->local_addrs = std::move(local_addrs);
      ++g->addrs_version;
      wake_all(*g);
    }
  }
  auto g = must_lock(record_);
  if (g->relay_targets == relay_targets) return;
  g->relay_targets = std::move(relay_targets);
  ++g->relay_targets_version;
  wake_all(*g);
}

void EndpointConnectivity::apply_update(const std::string& super_peer) {
  auto g = must_lock(record_);
  g->retired_super_peers.push_back(super_peer);
  wake_all(*g);
}

ConnectivitySubscription EndpointConnectivity::subscribe() {
  auto g = must_lock(record_);
  return ConnectivitySubscription{0, 0, g->retired_super_peers.size()};
}

ConnectivityChanges EndpointConnectivity::poll_changes(ConnectivitySubscription& sub,
                                                       runtime::Context* cx) {
  ConnectivityChanges out;
  auto g = must_lock(record_);
  if (sub.seen_addrs_version != g->addrs_version) {
    sub.seen_addrs_version = g->addrs_version;
    out.local_addrs = g->local_addrs;
  }
  if (sub.seen_relay_targets_version != g->relay_targets_version) {
    sub.seen_relay_targets_version = g->relay_targets_version;
    out.relay_targets = g->relay_targets;
  }
  if (sub.log_cursor < g->retired_super_peers.size()) {
    out.retired_super_peers.assign(
        g->retired_super_peers.begin() + static_cast<std::ptrdiff_t>(sub.log_cursor),
        g->retired_super_peers.end());
    sub.log_cursor = g->retired_super_peers.size();
  }
  if (out.empty() && cx) {
    const auto& w = cx->waker();
    if (std::none_of(g->waiters.begin(), g->waiters.end(),
                     [&](const runtime::Waker& x) { return x.will_wake(w); }))
      g->waiters.push_back(w);
  }
  return out;
}

}  // namespace tavrine_p2p::endpoint
