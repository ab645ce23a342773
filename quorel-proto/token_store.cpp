/*
 * Remembers used validation tokens on the server and keeps received tokens on the client. The log
 * divides a token's expiry by its lifetime to pick one of two filters, sliding or restarting them
 * as later expiries arrive, then tests and records the key in one step. The cache pairs a recency
 * list with an index of iterators into it; the two change together under the mutex, and no entry
 * stays without tokens.
 */
#include "quorel-proto/token_store.hpp"
#include "base/log/log.hpp"

#include <algorithm>

#include <fmt/ranges.h>

namespace quorel_proto {
namespace {
constexpr std::string_view kLog = "quorel_proto::endpoint";
}  // namespace
namespace {

// splitmix64: spreads a key into independent-looking words for the bloom hash functions.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

}  // namespace

// At least one hash is needed: with none, the bloom loop would not run and every key would look
// already used.
BloomTokenLog::BloomTokenLog(std::uint64_t filter_max_bytes, std::uint32_t k_num)
    : filter_max_bytes_(filter_max_bytes), k_num_(std::max<std::uint32_t>(k_num, 1)) {}

bool BloomTokenLog::insert(Filter& f, std::uint64_t key) {
  if (auto* set = std::get_if<std::unordered_set<std::uint64_t>>(&f)) {
    if (!set->insert(key).second) return false;
    // Capacity in keys: held plus what fits before the table grows.
    const std::uint64_t capacity = static_cast<std::uint64_t>(set->bucket_count() * set->max_load_factor());
    // Estimates 8 bytes per key. With a bound of 64, a capacity above 8 keys triggers the change
    // to a bloom filter of 512 bits.
    if (8 * std::max<std::uint64_t>(capacity, set->size()) > filter_max_bytes_) {
      Bloom b;
      b.nbits = std::max<std::uint64_t>(8 * filter_max_bytes_, 1);
      b.bits.assign((b.nbits + 63) / 64, 0);
      // Moved out first because assigning f destroys the set that the pointer refers to. The new
      // key is already among these, and the recursive calls take the bloom path.
      auto keys = std::move(*set);
      f = std::move(b);
      for (std::uint64_t k : keys) insert(f, k);
    }
    return true;
  }
  Bloom& b = std::get<Bloom>(f);
  // Double hashing over two mixed words: k_num bit positions.
  const std::uint64_t h1 = mix(key), h2 = mix(key ^ 0x5851f42d4c957f2dull) | 1;
  bool all_set = true;
  for (std::uint32_t i = 0; i < k_num_; ++i) {
    const std::uint64_t bit = (h1 + i * h2) % b.nbits;
    std::uint64_t& word = b.bits[bit / 64];
    const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
    if (!(word & mask)) {
      all_set = false;
      word |= mask;
    }
  }
  // A single bit that was clear proves the key new; if all were set, it is taken as reused.
  return !all_set;
}

bool BloomTokenLog::check_and_insert(const std::array<std::uint8_t, 16>& nonce, SystemTime issued,
                                     std::chrono::nanoseconds lifetime) {
  BASE_LOG_TRACE(kLog, "check_and_insert", base::log::kv("nonce", fmt::format("{:02x}", fmt::join(nonce, ""))));
  // Also guards the division by lifetime below.
  if (lifetime <= std::chrono::nanoseconds::zero()) return false;
  std::lock_guard lock(mutex_);
  const SystemTime expiry = issued + std::chrono::duration_cast<SystemTime::duration>(lifetime);
  if (expiry < period_1_start_) {
    BASE_LOG_WARN(kLog, "BloomTokenLog presented with token too far in past");
    return false;
  }
  const __int128 since = std::chrono::duration_cast<std::chrono::nanoseconds>(expiry - period_1_start_).count();
  // Whole lifetimes past the start, never negative after the check above. With a one-hour
  // lifetime, an expiry 30 minutes past gives 0, 90 minutes gives 1 and 150 minutes gives 2.
  const __int128 n = since / static_cast<__int128>(lifetime.count());
  Filter* target;
  if (n == 0) {
    target = &filter_1_;
  } else if (n == 1) {
    target = &filter_2_;
  } else if (n == 2) {
    filter_1_ = std::move(filter_2_);
    // A moved-from bloom filter would keep its nbits but lose its words, so a fresh set has to
    // replace it.
    filter_2_ = std::unordered_set<std::uint64_t>();
    period_1_start_ += std::chrono::duration_cast<SystemTime::duration>(lifetime);
    target = &filter_2_;
  } else {
    filter_1_ = std::unordered_set<std::uint64_t>();
    filter_2_ = std::unordered_set<std::uint64_t>();
    // The first token normally lands here too, since the start is initially the epoch.
    period_1_start_ = expiry;
    target = &filter_1_;
  }
  std::uint64_t key = 0;
  // Uses the first eight nonce bytes, least significant first; nonces that agree in these count as
  // the same token.
  for (int i = 7; i >= 0; --i) key = key << 8 | nonce[static_cast<std::size_t>(i)];
  return insert(*target, key);
}

SystemTime BloomTokenLog::period_1_start() const {
  std::lock_guard lock(mutex_);
  return period_1_start_;
}

bool BloomTokenLog::filter_is_bloom(int which) const {
  std::lock_guard lock(mutex_);
  return std::holds_alternative<Bloom>(which == 1 ? filter_1_ : filter_2_);
}

void TokenMemoryCache::insert(const std::string& server_name, std::vector<std::uint8_t> token) {
  BASE_LOG_TRACE(kLog, "storing token", base::log::kv("server_name", server_name));
  std::lock_guard lock(mutex_);
  if (max_server_names_ == 0 || max_tokens_per_server_ == 0) return;
  if (auto it = index_.find(server_name); it != index_.end()) {
    // splice relinks the node without copying, so the iterator held in the index stays valid.
    lru_.splice(lru_.begin(), lru_, it->second);
    auto& q = it->second->tokens;
    if (q.size() >= max_tokens_per_server_) q.erase(q.begin());
    q.push_back(std::move(token));
    return;
  }
  if (lru_.size() >= max_server_names_) {
    // The index entry goes first, as its key is read from the list node about to be removed.
    index_.erase(lru_.back().name);
    lru_.pop_back();
  }
  lru_.push_front(Entry{server_name, {}});
  lru_.front().tokens.push_back(std::move(token));
  index_[server_name] = lru_.begin();
}

std::optional<std::vector<std::uint8_t>> TokenMemoryCache::take(const std::string& server_name) {
  std::optional<std::vector<std::uint8_t>> token;
  {
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(server_name); it != index_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      auto& q = it->second->tokens;
      // front() needs a non-empty list; the removal below upholds that by dropping a name with its
      // last token.
      token = std::move(q.front());
      q.erase(q.begin());
      if (q.empty()) {
        lru_.erase(it->second);
        index_.erase(it);
      }
    }
  }
  BASE_LOG_TRACE(kLog, "taking token", base::log::kv("server_name", server_name), base::log::kv("found", token.has_value()));
  return token;
}

}  // namespace quorel_proto
