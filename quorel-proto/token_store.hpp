// The server's log of used NEW_TOKEN tokens, which makes each usable once, and the client's
// store of tokens received from servers. Both are shared and thread-safe: each operation takes
// the object's own mutex for its whole run and calls nothing out while holding it.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "quorel-proto/token.hpp"

namespace quorel_proto {

// Tokens are keyed by the expiry period they fall in: two filters cover two consecutive
// lifetimes and slide forward with the expiry times presented. A filter starts as an exact set
// and turns into a bloom filter once it would outgrow its size bound; a bloom false positive
// counts as reuse (the token is then refused, never wrongly accepted).
class BloomTokenLog final : public TokenLog {
 public:
  static constexpr std::uint64_t kDefaultFilterMaxBytes = 5 * 1024 * 1024;
  static constexpr std::uint32_t kDefaultKNum = 58;

  explicit BloomTokenLog(std::uint64_t filter_max_bytes = kDefaultFilterMaxBytes, std::uint32_t k_num = kDefaultKNum);

  bool check_and_insert(const std::array<std::uint8_t, 16>& nonce, SystemTime issued,
                        std::chrono::nanoseconds lifetime) override;

  // For tests.
  SystemTime period_1_start() const;
  bool filter_is_bloom(int which) const;

 private:
  struct Bloom {
    std::vector<std::uint64_t> bits;
    std::uint64_t nbits;
  };
  using Filter = std::variant<std::unordered_set<std::uint64_t>, Bloom>;
  bool insert(Filter& f, std::uint64_t key);

  const std::uint64_t filter_max_bytes_;
  const std::uint32_t k_num_;
  mutable std::mutex mutex_;  // guards the fields below
  SystemTime period_1_start_{};
  Filter filter_1_;
  Filter filter_2_;
};

// Where a client keeps NEW_TOKEN tokens for later connections, by server name.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual void insert(const std::string& server_name, std::vector<std::uint8_t> token) = 0;
  virtual std::optional<std::vector<std::uint8_t>> take(const std::string& server_name) = 0;
};

// At most max_server_names names, least recently used evicted first, and at most
// max_tokens_per_server tokens per name, oldest dropped first.
class TokenMemoryCache final : public TokenStore {
 public:
  TokenMemoryCache(std::uint32_t max_server_names = 256, std::uint64_t max_tokens_per_server = 2)
      : max_server_names_(max_server_names), max_tokens_per_server_(max_tokens_per_server) {}

  void insert(const std::string& server_name, std::vector<std::uint8_t> token) override;
  std::optional<std::vector<std::uint8_t>> take(const std::string& server_name) override;

 private:
  struct Entry {
    std::string name;
    // Oldest first. A few at most: a deque's first block alone took about 600 bytes a name.
    std::vector<std::vector<std::uint8_t>> tokens;
  };
  const std::uint32_t max_server_names_;
  const std::uint64_t max_tokens_per_server_;
  std::mutex mutex_;  // guards the fields below
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace quorel_proto
