// The super-peer set: one super-peer client per URL of the node's current set. `apply` starts a
// client for each new URL, stops the clients of removed URLs (removals first, so a URL never has
// two clients), forgets what the endpoint kept about removed URLs, and lets the endpoint
// recompute its connectivity and local candidates.
//
// Runs with the endpoint state lock held by the caller. `Handle` is the super-peer client's
// handle (dropping the last one stops the client) and `Sender` the sending end of its per-URL
// channel (dropping the last one closes it); `Host` is the endpoint state, which provides:
//   bool stopped();
//   Snapshot candidate_snapshot();
//   void forget_super_peer_addresses(const Url&);
//   void forget_url(const Url&);
//   void connectivity_remove(Url);                    // EndpointConnectivity::apply_update
//   std::pair<Handle, Sender> spawn_client(const Url&); // channel + SuperPeerHandle::spawn
//   Instant now();
//   void refresh_connectivity();
//   void reconcile_candidates();
//   void local_candidates_changed(Snapshot before);
//   void wake_driver();
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/clock.hpp"
#include "base/log/log.hpp"

namespace tavrine_p2p::endpoint::super_peer_set {

inline constexpr std::string_view kSuperPeerSetLog = "tavrine_p2p::endpoint::super_peer_set";

template <typename Url, typename Handle, typename Sender>
struct SuperPeerSet {
  std::map<Url, Handle> handles;
  std::map<Url, Sender> senders;
  std::optional<base::Instant> last_change;
  // A URL was added since the endpoint driver last looked.
  bool grew = false;

  // True when the set changed and was applied.
  template <typename Host>
  bool apply(Host& host, std::set<Url> next) {
    if (host.stopped()) return false;
    std::set<Url> current;
    for (const auto& [url, h] : handles) current.insert(url);
    if (current == next) return false;

    auto snapshot = host.candidate_snapshot();
    for (const auto& url : current) {
      if (next.contains(url)) continue;
      BASE_LOG_DEBUG(kSuperPeerSetLog, "Super Peer removed from the node's set",
                     base::log::kv("super_peer_url", to_log(url)));
      handles.erase(url);
      senders.erase(url);
      host.forget_super_peer_addresses(url);
      host.forget_url(url);
      host.connectivity_remove(Url(url));
    }
    for (const auto& url : next) {
      if (current.contains(url)) continue;
      BASE_LOG_DEBUG(kSuperPeerSetLog, "Super Peer added to the node's set",
                     base::log::kv("super_peer_url", to_log(url)));
      auto [handle, sender] = host.spawn_client(url);
      grew = true;
      senders.insert_or_assign(url, std::move(sender));
      handles.insert_or_assign(url, std::move(handle));
    }
    last_change = handles.empty() ? std::nullopt : std::optional(host.now());
    host.refresh_connectivity();
    host.reconcile_candidates();
    host.local_candidates_changed(std::move(snapshot));
    host.wake_driver();
    return true;
  }

 private:
  static std::string to_log(const Url& url) {
    if constexpr (requires { std::string(url); }) {
      return std::string(url);
    } else {
      return to_string(url);
    }
  }
};

}  // namespace tavrine_p2p::endpoint::super_peer_set
