// The queries the client interceptor has sent to gateways and still waits for: the host's A
// queries for domain resources and the interceptor's own renewals. An answer is taken only when
// it carries exactly the key its query went out with; the entry then says where it goes.
//
// Bounded to 4096 queries, the oldest evicted first; a query lives 30 s. Callers hold the
// "client DNS pending query" lock around every operation.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/poison_mutex.hpp"
#include "base/siphash.hpp"
#include "runtime/time.hpp"
#include "tavrine-agent/agent/components/datapath.hpp"

namespace tavrine_agent::agent {

inline constexpr auto kPendingQueryLifetime = std::chrono::seconds(30);
inline constexpr std::size_t kPendingQueryCap = 4096;

// What an answer must carry to match: the peer that delivers it, its source (the address the
// query went to), its destination address and port (the query's source) and the query's ID.
struct PendingQueryKey {
  network::PubKey gateway;
  std::uint32_t gateway_ip = 0;
  std::uint32_t client_ip = 0;
  std::uint16_t port = 0;
  std::uint16_t dns_id = 0;
  friend bool operator==(const PendingQueryKey&, const PendingQueryKey&) = default;
};

// Where the host's query came from; the answer goes back there from the address it asked.
struct HostOrigin {
  std::uint32_t local_dns_ip = 0;
  std::uint32_t local_client_ip = 0;
};

struct PendingClientQuery {
  components::ClientResource resource;  // network, pattern, gateway, addresses and context
  std::string domain;                   // normalized
  std::vector<std::uint8_t> query;      // as sent
  runtime::Instant deadline;
  std::uint16_t port = 0;
  std::optional<HostOrigin> host;  // none: a query of the interceptor's own
};

// Keys come from peers' packets: a per-table random key keeps collisions unguessable.
struct PendingQueryKeyHash {
  base::SipKey sip = base::SipKey::random();
  std::size_t operator()(const PendingQueryKey& k) const noexcept;
};

class PendingClientQueries {
 public:
  // Inserts or replaces (a replaced key moves to the back), then evicts the oldest past the cap.
  void insert(const PendingQueryKey& key, PendingClientQuery query);
  // The query with `key`, removed from the table.
  std::optional<PendingClientQuery> take(const PendingQueryKey& key);
  // The query with `key`, left in the table.
  const PendingClientQuery* get(const PendingQueryKey& key) const;
  // Removes every query whose deadline has come.
  void expire(runtime::Instant now);
  std::size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<PendingQueryKey, PendingClientQuery, PendingQueryKeyHash> entries_;
  std::deque<PendingQueryKey> order_;  // every key of `entries_` once, oldest first
};

using SharedPendingQueries = base::PoisonMutex<PendingClientQueries>;

// Takes the lock for one expiry pass.
void expire_pending_client_queries(SharedPendingQueries& pending, runtime::Instant now);

}  // namespace tavrine_agent::agent
