// Sorted sets of disjoint half-open ranges: ACK ranges, packets pending acknowledgement, stream
// bytes to resend, abandoned path ids. Few ranges live inline in the owner; the set moves to the
// heap (twice the inline capacity) when a range is added to a full inline array and stays there.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorel_proto::range_set {

template <typename T>
struct Range {
  T start{};
  T end{};  // exclusive
  friend bool operator==(const Range&, const Range&) = default;
};

template <typename T, std::size_t Inline>
class BasicRangeSet {
 public:
  using Element = T;
  using RangeT = Range<T>;

  BasicRangeSet() = default;

  // Adds every value of [start, end); true when at least one was new.
  bool insert(T start, T end) {
    if (start >= end) return false;
    // Values mostly come in order (packet numbers, stream offsets): at or past the last range
    // needs no search.
    if (const std::size_t n = size(); n != 0) {
      RangeT& back = at(n - 1);
      if (start == back.end) {
        back.end = end;
        return true;
      }
      if (start > back.end) {
        insert_at(n, {start, end});
        return true;
      }
    }
    std::size_t i = partition([&](const RangeT& r) { return r.end < start; });
    if (i == size()) {
      insert_at(i, {start, end});
      return true;
    }
    RangeT& r = at(i);
    if (end < r.start) {
      insert_at(i, {start, end});
      return true;
    }
    bool lowered = false;
    if (start < r.start) {
      r.start = start;
      lowered = true;
    }
    if (r.end >= end) return lowered;
    r.end = end;
    while (i + 1 < size() && at(i).end >= at(i + 1).start) {
      at(i).end = std::max(at(i).end, at(i + 1).end);
      erase_at(i + 1);
    }
    return true;
  }

  // Removes every value of [start, end); true when at least one was present.
  bool remove(T start, T end) {
    if (start >= end) return false;
    std::size_t i = partition([&](const RangeT& r) { return r.end <= start; });
    bool result = false;
    while (i < size()) {
      RangeT r = at(i);
      if (r.start >= end) break;
      if (r.start < start && end < r.end) {
        at(i) = {end, r.end};
        insert_at(i, {r.start, start});
        i += 2;
      } else if (r.start < start) {
        at(i).end = start;
        ++i;
      } else if (end < r.end) {
        at(i).start = end;
        ++i;
      } else {
        erase_at(i);
      }
      result = true;
    }
    return result;
  }

  bool contains(T x) const {
    std::size_t i = partition([&](const RangeT& r) { return r.end <= x; });
    return i < size() && at(i).start <= x;
  }

  std::size_t size() const { return heap_used_ ? heap_.size() : count_; }
  bool empty() const { return size() == 0; }
  const RangeT* begin() const { return heap_used_ ? heap_.data() : inline_.data(); }
  const RangeT* end() const { return begin() + size(); }
  const RangeT& operator[](std::size_t i) const { return begin()[i]; }
  // Ascending order through begin()/end(); descending through these indices reversed.
  RangeT first() const { return begin()[0]; }
  RangeT last() const { return begin()[size() - 1]; }
  T min() const { return first().start; }
  T max() const { return last().end; }
  bool spilled() const { return heap_used_; }
  void clear() {
    if (heap_used_) heap_.clear();
    count_ = 0;
  }

  friend bool operator==(const BasicRangeSet& a, const BasicRangeSet& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

  // "[a..b, c..d]": the ranges with exclusive ends.
  std::string to_string() const {
    std::string s = "[";
    for (std::size_t i = 0; i < size(); ++i) {
      if (i) s += ", ";
      s += std::to_string(at(i).start) + ".." + std::to_string(at(i).end);
    }
    return s + "]";
  }

 private:
  RangeT& at(std::size_t i) { return heap_used_ ? heap_[i] : inline_[i]; }
  const RangeT& at(std::size_t i) const { return heap_used_ ? heap_[i] : inline_[i]; }

  // Index of the first range for which pred is false (pred holds for a prefix).
  template <typename Pred>
  std::size_t partition(Pred pred) const {
    std::size_t lo = 0, hi = size();
    while (lo < hi) {
      std::size_t mid = lo + (hi - lo) / 2;
      if (pred(at(mid))) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  void insert_at(std::size_t i, RangeT r) {
    if (!heap_used_ && count_ == Inline) {
      heap_.reserve(2 * Inline);
      heap_.assign(inline_.begin(), inline_.end());
      heap_used_ = true;
    }
    if (heap_used_) {
      heap_.insert(heap_.begin() + static_cast<std::ptrdiff_t>(i), r);
      return;
    }
    for (std::size_t j = count_; j > i; --j) inline_[j] = inline_[j - 1];
    inline_[i] = r;
    ++count_;
  }

  void erase_at(std::size_t i) {
    if (heap_used_) {
      heap_.erase(heap_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
    for (std::size_t j = i; j + 1 < count_; ++j) inline_[j] = inline_[j + 1];
    --count_;
  }

  std::uint16_t count_ = 0;
  bool heap_used_ = false;
  std::array<RangeT, Inline> inline_{};
  std::vector<RangeT> heap_;
};

}  // namespace quorel_proto::range_set

namespace quorel_proto {

using ArrayRangeSet = range_set::BasicRangeSet<std::uint64_t, 2>;

// Abandoned path identifiers.
class PathIdSet {
 public:
  // Adds one id; the largest 32-bit id forms an empty range and is refused.
  bool insert(std::uint32_t id) { return set_.insert(id, static_cast<std::uint32_t>(id + 1)); }
  bool contains(std::uint32_t id) const { return set_.contains(id); }
  const range_set::BasicRangeSet<std::uint32_t, 16>& ranges() const { return set_; }

 private:
  range_set::BasicRangeSet<std::uint32_t, 16> set_;
};

}  // namespace quorel_proto
