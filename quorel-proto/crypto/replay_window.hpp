// The 0-RTT ClientHellos a server has seen, each kept until its expiry: the TLS library refuses
// a hello older than its anti-replay window itself, so the set need hold one window's worth of
// hellos, not every hello since the server started (a peer that resumes in a loop would grow it
// without end).
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace quorel_proto::crypto {

class ReplayWindow {
 public:
  // False when `key` was added before and has not expired at `now` (a replay). Entries that
  // expired by `now` go first. Times are in the TLS library's seconds.
  bool add(std::span<const std::uint8_t> key, std::int64_t expires, std::int64_t now) {
    while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) {
      seen_.erase(by_expiry_.begin()->second);
      by_expiry_.erase(by_expiry_.begin());
    }
    auto [it, added] = seen_.try_emplace(std::vector<std::uint8_t>(key.begin(), key.end()));
    if (!added) return false;
    by_expiry_.emplace(expires, it);
    return true;
  }
  std::size_t size() const { return seen_.size(); }

 private:
  using Seen = std::map<std::vector<std::uint8_t>, char>;
  Seen seen_;
  std::multimap<std::int64_t, Seen::iterator> by_expiry_;
};

}  // namespace quorel_proto::crypto
