// The two tables of destinations learned from DNS answers for domain resources: forwardings on a
// gateway (per network and peer, cap 256) and client routes on a client (whole table, cap 4096).
// One update makes a table hold exactly the host addresses of one resolution for its subject,
// evicting the oldest entries beyond the cap. Owned by the driver's task; no lock, no waiting.
#pragma once

#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tavrine-controller-api/ip.hpp"
#include "tavrine-controller-api/policy.hpp"
#include "tavrine-p2p-proto/identity/identity.hpp"

namespace tavrine_agent::agent::dynamic_dns {

using tavrine_controller_api::ip::Ipv4Addr;
using tavrine_controller_api::ip::Ipv4Net;
using tavrine_p2p_proto::identity::PubKey;

struct ForwardingSubject {
  std::string network_url;
  std::string pattern;  // the resource's domain text
  std::uint8_t pattern_flag = 0;
  std::string domain;  // the queried domain
  PubKey peer;
  Ipv4Addr peer_ip;
  friend auto operator<=>(const ForwardingSubject&, const ForwardingSubject&) = default;
};

struct ClientRouteSubject {
  std::string network_url;
  std::string pattern;
  std::uint8_t pattern_flag = 0;
  std::string domain;
  PubKey gateway;
  Ipv4Addr gateway_ip;
  Ipv4Addr client_ip;
  friend auto operator<=>(const ClientRouteSubject&, const ClientRouteSubject&) = default;
};

template <typename Subject>
struct DynamicKey {
  Subject subject;
  Ipv4Addr destination;
  friend auto operator<=>(const DynamicKey&, const DynamicKey&) = default;
};

using DynamicForwardingKey = DynamicKey<ForwardingSubject>;
using DynamicClientRouteKey = DynamicKey<ClientRouteSubject>;

// The rules an entry carries; absent means no restriction.
using DynamicValue =
    std::optional<std::vector<tavrine_controller_api::policy::InitiatingPolicyRule>>;

struct DynamicUpdateOutcome {
  std::vector<Ipv4Net> ignored;  // non-host destinations, in input order
  std::size_t added = 0, removed = 0, evicted = 0;
  bool unchanged = true;
};

template <typename Subject>
class DynamicDestinationTable {
 public:
  using Key = DynamicKey<Subject>;

  struct Scoped {
    std::function<bool(const Key&)> in_scope;
    std::function<bool(const std::string& domain)> exempt;
    std::function<void(const Key&)> on_evict;
    std::size_t cap = 0;
  };
  struct Global {
    std::function<void(const Key&)> on_evict;
    std::size_t cap = 0;
  };

  const std::map<Key, DynamicValue>& entries() const { return entries_; }
  // Keys in first-insertion order (may hold keys already removed until compacted).
  std::vector<Key> insertion_order() const {
    std::vector<Key> out;
    for (const auto& k : order_)
      if (entries_.contains(k)) out.push_back(k);
    return out;
  }
  std::uint64_t generation() const { return generation_; }
  std::size_t size() const { return entries_.size(); }
  void clear() {
    if (entries_.empty()) return;
    entries_.clear();
    order_.clear();
    ++generation_;
  }

  // Keeps each entry that `check` still gives a value for, with that value, and removes the
  // rest; the kept ones keep their place in the order.
  struct PruneOutcome {
    std::size_t removed = 0;
    bool changed = false;
  };
  PruneOutcome prune(const std::function<std::optional<DynamicValue>(const Key&)>& check) {
    PruneOutcome out;
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto value = check(it->first);
      if (!value) {
        it = entries_.erase(it);
        ++out.removed;
        out.changed = true;
        continue;
      }
      if (*value != it->second) {
        it->second = std::move(*value);
        out.changed = true;
      }
      ++it;
    }
    if (out.removed) compact();
    if (out.changed) ++generation_;
    return out;
  }

  DynamicUpdateOutcome update(const Subject& subject, const DynamicValue& value,
                              const std::vector<Ipv4Net>& destinations, const Scoped& policy) {
    bool replaced = false;
    auto out = prepare(subject, value, destinations, replaced);
    std::size_t count = 0;
    for (const auto& [k, v] : entries_)
      if (policy.in_scope(k)) ++count;
    auto it = order_.begin();
    while (count > policy.cap) {
      while (it != order_.end() &&
             (!entries_.contains(*it) || !policy.in_scope(*it) || fresh_.contains(*it) ||
              (policy.exempt && policy.exempt(it->subject.domain))))
        ++it;
      if (it == order_.end()) break;
      Key victim = *it;
      it = order_.erase(it);
      entries_.erase(victim);
      if (policy.on_evict) policy.on_evict(victim);
      --count;
      ++out.evicted;
    }
    return finish(out, replaced);
  }

  DynamicUpdateOutcome update(const Subject& subject, const DynamicValue& value,
                              const std::vector<Ipv4Net>& destinations, const Global& policy) {
    bool replaced = false;
    auto out = prepare(subject, value, destinations, replaced);
    while (entries_.size() > policy.cap && !order_.empty()) {
      Key oldest = order_.front();
      order_.pop_front();
      if (entries_.erase(oldest) == 0) continue;
      if (policy.on_evict) policy.on_evict(oldest);
      ++out.evicted;
    }
    return finish(out, replaced);
  }

 private:
  DynamicUpdateOutcome prepare(const Subject& subject, const DynamicValue& value,
                               const std::vector<Ipv4Net>& destinations, bool& replaced) {
    DynamicUpdateOutcome out;
    std::vector<Key> fresh;
    std::set<Ipv4Addr> hosts;
    for (const auto& d : destinations) {
      if (d.prefix != 32) {
        out.ignored.push_back(d);
      } else if (hosts.insert(d.addr).second) {
        fresh.push_back(Key{subject, d.addr});
      }
    }
    fresh_ = std::set<Key>(fresh.begin(), fresh.end());
    // Keys sort by subject first, so one subject's entries are one contiguous range.
    auto lo = entries_.lower_bound(Key{subject, Ipv4Addr{}});
    while (lo != entries_.end() && lo->first.subject == subject) {
      if (!hosts.contains(lo->first.destination)) {
        lo = entries_.erase(lo);
        ++out.removed;
      } else {
        ++lo;
      }
    }
    if (out.removed) compact();
    for (const auto& k : fresh) {
      auto [pos, inserted] = entries_.try_emplace(k, value);
      if (inserted) {
        order_.push_back(k);
        ++out.added;
      } else if (pos->second != value) {
        pos->second = value;
        replaced = true;
      }
    }
    return out;
  }

  DynamicUpdateOutcome finish(DynamicUpdateOutcome out, bool replaced) {
    bool changed = out.added || out.removed || replaced;
    out.unchanged = !changed && out.evicted == 0;
    if (!out.unchanged) ++generation_;
    fresh_.clear();
    return out;
  }

  void compact() {
    std::deque<Key> kept;
    for (auto& k : order_)
      if (entries_.contains(k)) kept.push_back(std::move(k));
    order_.swap(kept);
  }

  std::map<Key, DynamicValue> entries_;
  std::deque<Key> order_;
  std::set<Key> fresh_;  // keys of the update in progress
  std::uint64_t generation_ = 0;
};

using DynamicForwardings = DynamicDestinationTable<ForwardingSubject>;
using DynamicClientRoutes = DynamicDestinationTable<ClientRouteSubject>;

inline constexpr std::size_t kForwardingCap = 256;
inline constexpr std::size_t kClientRouteCap = 4096;

// The two updates with their policies and eviction warnings. `in_flight_domains`: the peer's
// other domains with requests in flight in this network, which are not evicted.
DynamicUpdateOutcome replace_dynamic_forwardings(DynamicForwardings& table,
                                                 const DynamicValue& value,
                                                 const std::vector<Ipv4Net>& destinations,
                                                 const ForwardingSubject& subject,
                                                 const std::set<std::string>& in_flight_domains,
                                                 std::size_t cap = kForwardingCap);
DynamicUpdateOutcome apply_dynamic_client_routes(DynamicClientRoutes& table,
                                                 const DynamicValue& value,
                                                 const std::vector<Ipv4Net>& destinations,
                                                 const ClientRouteSubject& subject,
                                                 std::size_t cap = kClientRouteCap);

// First octet 0, 127 or 224 and above, or 169.254.0.0/16.
bool is_special_use(Ipv4Addr addr);

}  // namespace tavrine_agent::agent::dynamic_dns
