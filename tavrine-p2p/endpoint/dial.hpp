// The backoff of dials to one peer's candidate addresses: a failed dial holds its address back
// for 2 s, doubled with every consecutive failure up to 60 s; a completed dial forgets it.
//
// Plain data; the peer's dial bookkeeping keeps one map per peer and touches it only under the
// peer's "peer dials" lock. `Failure` is whatever the dial task reports; it is stored unchanged.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/clock.hpp"
#include "base/ip_addr.hpp"
#include "base/siphash.hpp"

namespace tavrine_p2p::endpoint::dial {

using base::Duration;
using base::Instant;
using base::SocketAddr;

inline constexpr Duration kDialBackoffBase = std::chrono::seconds(2);
inline constexpr Duration kDialBackoffCap = std::chrono::seconds(60);

// The hold-back after `failures` consecutive failures (at least 1): 2, 4, 8, 16, 32, then 60 s.
inline Duration dial_backoff_delay(std::uint32_t failures) {
  const std::uint32_t exponent = std::min<std::uint32_t>(std::max<std::uint32_t>(failures, 1), 6) - 1;
  return std::min(kDialBackoffBase * (1 << exponent), kDialBackoffCap);
}

// Hashes every field that takes part in socket-address equality, with keys drawn per map:
// candidate addresses come from peers, who must not be able to pick colliding ones.
struct SocketAddrHash {
  SocketAddrHash() : key(base::SipKey::random()) {}
  base::SipKey key;
  std::size_t operator()(const SocketAddr& a) const noexcept;
};

// How long a candidate is still held back.
struct DialRetry {
  std::uint32_t failures = 0;
  Duration remaining{};
  friend bool operator==(const DialRetry&, const DialRetry&) = default;
};

template <typename Failure>
struct DialBackoffEntry {
  std::optional<Failure> failure;  // none for an entry made by a mark
  std::optional<Instant> retry_at;
  std::uint32_t failures = 0;  // consecutive, saturating
  std::uint8_t tag = 0;
  bool marked = false;
};

template <typename Failure>
class DialBackoff {
 public:
  using Entry = DialBackoffEntry<Failure>;

  // Counts one failed dial of `address` at `now` and arms its retry instant.
  void record_failure(const SocketAddr& address, std::uint8_t tag, Instant now, Failure failure) {
    std::uint32_t failures = 1;
    if (auto it = entries_.find(address); it != entries_.end()) {
      const std::uint32_t old = it->second.failures;
      failures = old == std::numeric_limits<std::uint32_t>::max() ? old : old + 1;
    }
    entries_.insert_or_assign(
        address, Entry{std::move(failure), now + dial_backoff_delay(failures), failures, tag, false});
  }

  // The failure count and the time left while `address` is held back at `now`; none when it may
  // be dialled (also exactly at its retry instant).
  std::optional<DialRetry> retry_at(const SocketAddr& address, Instant now) const {
    auto it = entries_.find(address);
    if (it == entries_.end() || !it->second.retry_at || now >= *it->second.retry_at) {
      return std::nullopt;
    }
    return DialRetry{it->second.failures, *it->second.retry_at - now};
  }

  // Notes a dial starting to `address`; a new entry holds nothing back.
  void mark(const SocketAddr& address, std::uint8_t tag) {
    Entry& e = entries_[address];
    e.tag = tag;
    e.marked = true;
  }

  // Forgets `address`: the next failure starts again at 2 s.
  void clear(const SocketAddr& address) { entries_.erase(address); }

  const Entry* entry(const SocketAddr& address) const {
    auto it = entries_.find(address);
    return it == entries_.end() ? nullptr : &it->second;
  }
  const std::unordered_map<SocketAddr, Entry, SocketAddrHash>& entries() const { return entries_; }

 private:
  std::unordered_map<SocketAddr, Entry, SocketAddrHash> entries_;
};

// The free form the dial bookkeeping calls.
template <typename Failure>
void record_candidate_dial_failure(DialBackoff<Failure>& map, const SocketAddr& address,
                                   std::uint8_t tag, Instant now, Failure failure) {
  map.record_failure(address, tag, now, std::move(failure));
}

}  // namespace tavrine_p2p::endpoint::dial
