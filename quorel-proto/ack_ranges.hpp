// The ranges of one received ACK or PATH_ACK, highest first as the frame lists them. A decoded
// frame keeps its encoded ranges (a slice of the payload, checked once by the decoder) and each
// pass reads them again, so an ACK of any number of ranges costs no allocation and the range
// sets that live in every stream keep their small inline capacity. A view of a range set built
// here (tests, benchmarks) stands in for a decoded one; the set must outlive the view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "quorel-proto/bytes.hpp"
#include "quorel-proto/coding.hpp"
#include "quorel-proto/range_set.hpp"

namespace quorel_proto {

class AckRanges {
 public:
  using RangeT = range_set::Range<std::uint64_t>;

  AckRanges() = default;
  AckRanges(const ArrayRangeSet& set) : set_(&set), count_(set.size()) {}
  AckRanges(const ArrayRangeSet&&) = delete;
  // `encoded`: the first range's length, then a gap and a length for each further range,
  // `count` ranges in all, none reaching below zero.
  static AckRanges decoded(std::uint64_t largest, std::size_t count, Bytes encoded) {
    AckRanges r;
    r.wire_ = std::move(encoded);
    r.largest_ = largest;
    r.count_ = count;
    return r;
  }

  class Iterator {
   public:
    using value_type = RangeT;
    using difference_type = std::ptrdiff_t;

    RangeT operator*() const { return r_; }
    Iterator& operator++() {
      if (--left_ == 0) return *this;
      if (set_) {
        r_ = set_[left_ - 1];
        return *this;
      }
      // Checked by the decoder: both are there and the range stays at or above zero.
      const std::uint64_t gap = *wire_.get_var();
      const std::uint64_t len = *wire_.get_var();
      const std::uint64_t top = r_.start - gap - 2;
      r_ = {top - len, top + 1};
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const Iterator& it, std::default_sentinel_t) { return it.left_ == 0; }

   private:
    friend class AckRanges;
    const RangeT* set_ = nullptr;  // a set's ranges, ascending; otherwise read from `wire_`
    Cursor wire_;
    std::size_t left_ = 0;  // the current range and those after it
    RangeT r_{};
  };

  Iterator begin() const {
    Iterator it;
    it.left_ = count_;
    if (count_ == 0) return it;
    if (set_) {
      it.set_ = set_->begin();
      it.r_ = it.set_[count_ - 1];
    } else {
      it.wire_ = Cursor(wire_.span());
      const std::uint64_t len = *it.wire_.get_var();
      it.r_ = {largest_ - len, largest_ + 1};
    }
    return it;
  }
  std::default_sentinel_t end() const { return {}; }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // "[a..b, c..d]", ascending with exclusive ends, as a range set prints; for logs.
  std::string to_string() const {
    std::vector<RangeT> all;
    for (RangeT r : *this) all.push_back(r);
    std::string s = "[";
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it != all.rbegin()) s += ", ";
      s += std::to_string(it->start) + ".." + std::to_string(it->end);
    }
    return s + "]";
  }

  friend bool operator==(const AckRanges& a, const AckRanges& b) {
    if (a.size() != b.size()) return false;
    Iterator i = a.begin(), j = b.begin();
    for (; i != std::default_sentinel; ++i, ++j)
      if (!(*i == *j)) return false;
    return true;
  }

 private:
  const ArrayRangeSet* set_ = nullptr;
  Bytes wire_;
  std::uint64_t largest_ = 0;
  std::size_t count_ = 0;
};

}  // namespace quorel_proto
