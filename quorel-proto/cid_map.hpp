// A map from non-empty connection IDs to small values, stored flat: one array of slots probed in
// order from the ID's hash, the empty ID marking a free slot. An endpoint routes every local ID
// it issued through one (dozens per connection); a node per ID cost twice the ID and its route.
// The array grows by a quarter at a time, not by doubling, so that it stays between 70% and 87%
// full: a table that doubled could hold twice the slots its IDs need.
// `Hash` maps a ConnectionId to std::size_t. Pointers returned by find stay valid until the next
// insert or erase. Not thread-safe; the owner serialises access.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/fatal.hpp"
#include "quorel-proto/connection_id.hpp"

namespace quorel_proto {

template <typename V, typename Hash>
class CidMap {
 public:
  explicit CidMap(Hash hash = {}) : hash_(hash) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Slots held, free ones included.
  std::size_t capacity() const { return slots_.size(); }

  // Null when the ID is absent (always for the empty ID).
  V* find(const ConnectionId& id) {
    if (size_ == 0 || id.empty()) return nullptr;
    for (std::size_t i = home(id);; i = next(i)) {
      Slot& s = slots_[i];
      if (s.id.empty()) return nullptr;
      if (s.id == id) return &s.value;
    }
  }
  const V* find(const ConnectionId& id) const { return const_cast<CidMap*>(this)->find(id); }

  // Inserts unless the ID is there; true when inserted. The ID must not be empty.
  bool try_emplace(const ConnectionId& id, const V& value) {
    if (find(id)) return false;
    insert_new(id, value);
    return true;
  }
  void insert_or_assign(const ConnectionId& id, const V& value) {
    if (V* v = find(id)) {
      *v = value;
      return;
    }
    insert_new(id, value);
  }

  // 1 when the ID was there, else 0.
  std::size_t erase(const ConnectionId& id) {
    if (size_ == 0 || id.empty()) return 0;
    std::size_t i = home(id);
    for (;; i = next(i)) {
      if (slots_[i].id.empty()) return 0;
      if (slots_[i].id == id) break;
    }
    // Moves later entries of the run back into the hole, so that no lookup meets a free slot
    // before its entry: no tombstones, and lookups stay short after many erases.
    std::size_t hole = i;
    for (std::size_t j = next(hole); !slots_[j].id.empty(); j = next(j)) {
      const std::size_t want = home(slots_[j].id);
      // j's entry may fill the hole when its home is not within (hole, j], cyclically.
      const bool stays = hole <= j ? (hole < want && want <= j) : (hole < want || want <= j);
      if (stays) continue;
      slots_[hole] = slots_[j];
      hole = j;
    }
    slots_[hole] = Slot{};
    --size_;
    if (size_ == 0) std::vector<Slot>().swap(slots_);
    return 1;
  }

 private:
  struct Slot {
    ConnectionId id;  // empty: free
    V value{};
  };
  static constexpr std::size_t kMinSlots = 16;

  // The hash scaled to the slot count (its high bits choose), as the count is no power of two.
  std::size_t home(const ConnectionId& id) const {
    const auto h = static_cast<std::uint64_t>(hash_(id));
    return static_cast<std::size_t>((static_cast<unsigned __int128>(h) * slots_.size()) >> 64);
  }
  std::size_t next(std::size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }

  void insert_new(const ConnectionId& id, const V& value) {
    if (id.empty()) base::fatal("empty connection ID put in a connection-ID map");
    // At most seven eighths full, so that probe runs stay short.
    if ((size_ + 1) * 8 > slots_.size() * 7) {
      std::size_t n = std::max(kMinSlots, slots_.size());
      while ((size_ + 1) * 8 > n * 7) n += n / 4;
      rehash(n);
    }
    place(id, value);
    ++size_;
  }
  void place(const ConnectionId& id, const V& value) {
    std::size_t i = home(id);
    while (!slots_[i].id.empty()) i = next(i);
    slots_[i] = Slot{id, value};
  }
  void rehash(std::size_t n) {
    std::vector<Slot> old(n);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (!s.id.empty()) place(s.id, s.value);
    }
  }

  Hash hash_;
  std::vector<Slot> slots_;  // kMinSlots or more, or empty
  std::size_t size_ = 0;
};

}  // namespace quorel_proto
