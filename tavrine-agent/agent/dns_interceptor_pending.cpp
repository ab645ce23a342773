/*
 * Pairs a hash table, which finds a query by its key, with a queue of the same keys, which tells
 * which one is oldest. Each change to the table is followed by the matching change to the queue,
 * so the two agree again when a method returns. Nothing here locks except the last function, which
 * wraps one expiry pass.
 */
#include "tavrine-agent/agent/dns_interceptor_pending.hpp"

#include <algorithm>

#include "base/fatal.hpp"
#include "base/log/log.hpp"

namespace tavrine_agent::agent {
namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::dns_interceptor::pending_queries";
using base::log::kv;

// Linear in the queue's length, so at most about the cap of 4096 keys.
void drop_from_order(std::deque<PendingQueryKey>& order, const PendingQueryKey& key) {
  if (auto it = std::find(order.begin(), order.end(), key); it != order.end()) order.erase(it);
}

}  // namespace

std::size_t PendingQueryKeyHash::operator()(const PendingQueryKey& k) const noexcept {
  base::SipHasher13 h(sip);
  h.write(k.gateway.bytes());
  h.write_u64_le((std::uint64_t{k.gateway_ip} << 32) | k.client_ip);
  h.write_u64_le((std::uint64_t{k.port} << 16) | k.dns_id);
  return static_cast<std::size_t>(h.finish());
}

void PendingClientQueries::insert(const PendingQueryKey& key, PendingClientQuery query) {
  auto [it, inserted] = entries_.insert_or_assign(key, std::move(query));
  // Without this the key would be queued twice, and eviction at its old place would erase the
  // fresh query.
  if (!inserted) drop_from_order(order_, key);
  order_.push_back(key);
  std::size_t evicted = 0;
  while (entries_.size() > kPendingQueryCap && !order_.empty()) {
    entries_.erase(order_.front());
    order_.pop_front();
    ++evicted;
  }
  if (evicted > 0)
    BASE_LOG_TRACE(kLog, "Evicted oldest pending client DNS queries", kv("evicted", evicted),
                   kv("remaining", entries_.size()));
}

std::optional<PendingClientQuery> PendingClientQueries::take(const PendingQueryKey& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  std::optional<PendingClientQuery> out(std::move(it->second));
  entries_.erase(it);
  drop_from_order(order_, key);
  return out;
}

// The pointer holds only until that entry is removed, so use it under the same lock.
const PendingClientQuery* PendingClientQueries::get(const PendingQueryKey& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

void PendingClientQueries::expire(runtime::Instant now) {
  // A deadline equal to `now` counts as expired; when nothing expired, the queue scan is skipped.
  if (std::erase_if(entries_, [&](const auto& e) { return now >= e.second.deadline; }) == 0) return;
  std::erase_if(order_, [&](const PendingQueryKey& k) { return !entries_.contains(k); });
}

void expire_pending_client_queries(SharedPendingQueries& pending, runtime::Instant now) {
  auto g = pending.lock();
  if (!g) base::fatal("client DNS pending query lock poisoned");
  (*g)->expire(now);
}

}  // namespace tavrine_agent::agent
