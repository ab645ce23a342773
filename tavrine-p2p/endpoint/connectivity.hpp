// The endpoint's published connectivity: the node's local candidate addresses and each super
// peer's relay targets, with versions, and a log of super peers that went away. Every watched
// connection holds a subscription and polls it for what changed since it last looked.
//
// One `EndpointConnectivity` per endpoint behind the "endpoint connectivity" lock, shared by the
// endpoint state and every connection. `refresh` runs with the endpoint state lock held (state
// lock first, then this one); `poll_changes` takes the subscription's lock, then this one, never
// the endpoint state lock. Wakers are woken with the lock held; the woken tasks poll later.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/poison_mutex.hpp"
#include "runtime/poll.hpp"
#include "tavrine-p2p/endpoint/nat_traversal_state.hpp"
#include "tavrine-p2p/endpoint/types.hpp"

namespace tavrine_p2p::endpoint {

using nat_traversal_state::RelayTargetEntry;

struct ConnectivitySubscription {
  std::uint64_t seen_addrs_version = 0;
  std::uint64_t seen_relay_targets_version = 0;
  std::uint64_t log_cursor = 0;
};

struct ConnectivityChanges {
  std::optional<std::vector<SocketAddr>> local_addrs;
  std::optional<std::vector<RelayTargetEntry>> relay_targets;
  std::vector<std::string> retired_super_peers;
  bool empty() const { return !local_addrs && !relay_targets && retired_super_peers.empty(); }
};

enum class ConnectivityEffect : std::uint8_t { PathsChecked = 0, CandidatesSynced = 1 };

class EndpointConnectivity {
 public:
  // Publishes `local_addrs` (sorted and made unique here) and `relay_targets` (each entry's
  // addresses sorted and unique, entries sorted by URL); a list equal to the published one is not
  // published again and wakes nobody.
  void refresh(std::vector<SocketAddr> local_addrs, std::vector<RelayTargetEntry> relay_targets);
  // A super peer left: connections retire the paths through its tunnel.
  void apply_update(const std::string& super_peer);
  // A subscription sees the current lists at its first poll, and only later retirements.
  ConnectivitySubscription subscribe();
  // What changed since the subscription last looked; with nothing changed and a context, the
  // task's waker is kept (once per task) until the next publication.
  ConnectivityChanges poll_changes(ConnectivitySubscription& sub, runtime::Context* cx);

 private:
  struct Record {
    std::vector<SocketAddr> local_addrs;
    std::vector<RelayTargetEntry> relay_targets;
    std::vector<std::string> retired_super_peers;
    std::vector<runtime::Waker> waiters;
    std::uint64_t addrs_version = 0;
    std::uint64_t relay_targets_version = 0;
  };
  static void wake_all(Record& r);
  base::PoisonMutex<Record> record_{"endpoint connectivity"};
};

}  // namespace tavrine_p2p::endpoint
