// Queues that hold their storage. A FIFO on one growing circular array: unlike std::deque it
// keeps its slots when drained, so a queue filled and emptied at a steady rate stops allocating
// once it has seen its largest backlog. And a short list kept inline, so that the usual record
// needs no heap.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

namespace quorel_proto {

template <typename T>
class Ring {
 public:
  bool empty() const { return len_ == 0; }
  std::size_t size() const { return len_; }
  // Slots held: elements and room.
  std::size_t capacity() const { return slots_.size(); }
  // The room a ring takes at its first push: about 256 bytes of slots, two to eight of them. Most
  // rings never hold more than an element or two at a time, and a ring of large elements would
  // otherwise keep a kilobyte for them.
  static constexpr std::size_t kFirstSlots =
      std::clamp<std::size_t>(std::bit_floor(256 / sizeof(std::optional<T>)), 2, 8);
  // Element i from the front (i < size()).
  T& operator[](std::size_t i) { return *slots_[index(i)]; }
  const T& operator[](std::size_t i) const { return *slots_[index(i)]; }
  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }
  T& back() { return (*this)[len_ - 1]; }
  const T& back() const { return (*this)[len_ - 1]; }

  // Front-to-back iteration; any push or pop invalidates iterators.
  template <typename R, typename V>
  class Iter {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    Iter() = default;
    Iter(R* r, std::size_t i) : r_(r), i_(i) {}
    V& operator*() const { return (*r_)[i_]; }
    V* operator->() const { return &(*r_)[i_]; }
    Iter& operator++() {
      ++i_;
      return *this;
    }
    Iter operator++(int) {
      Iter o = *this;
      ++i_;
      return o;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.i_ == b.i_; }

   private:
    R* r_ = nullptr;
    std::size_t i_ = 0;
  };
  using iterator = Iter<Ring, T>;
  using const_iterator = Iter<const Ring, const T>;
  iterator begin() { return {this, 0}; }
  iterator end() { return {this, len_}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, len_}; }

  void push_back(T v) {
    grow_if_full();
    slots_[index(len_)].emplace(std::move(v));
    ++len_;
  }
  void push_front(T v) {
    grow_if_full();
    head_ = (head_ + slots_.size() - 1) & (slots_.size() - 1);
    slots_[head_].emplace(std::move(v));
    ++len_;
  }
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) & (slots_.size() - 1);
    --len_;
  }
  void clear() {
    while (len_ != 0) pop_front();
    head_ = 0;
  }
  // An empty ring gives back its room, which a burst may have grown; the next push takes the
  // first room again. Nothing happens while elements are queued.
  void release() {
    if (len_ != 0) return;
    std::vector<std::optional<T>>().swap(slots_);
    head_ = 0;
  }
  // Drops every element matching `pred`, keeping the order of the rest; returns how many went.
  template <typename Pred>
  std::size_t remove_if(Pred&& pred) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < len_; ++i) {
      std::optional<T>& s = slots_[index(i)];
      if (pred(std::as_const(*s))) continue;
      if (kept != i) slots_[index(kept)] = std::move(s);
      ++kept;
    }
    for (std::size_t i = kept; i < len_; ++i) slots_[index(i)].reset();
    const std::size_t removed = len_ - kept;
    len_ = kept;
    return removed;
  }

 private:
  // The slot count is a power of two: a mask, not a division, on every access.
  std::size_t index(std::size_t i) const { return (head_ + i) & (slots_.size() - 1); }
  void grow_if_full() {
    if (len_ < slots_.size()) [[likely]]
      return;
    grow();
  }
  // Out of line, so that a push into a ring with room stays small enough to inline.
  [[gnu::noinline]] void grow() {
    std::vector<std::optional<T>> next(std::max(kFirstSlots, slots_.size() * 2));
    for (std::size_t i = 0; i < len_; ++i) next[i] = std::move(slots_[index(i)]);
    slots_.swap(next);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;  // none, or a power of two
  std::size_t head_ = 0;
  std::size_t len_ = 0;
};

// Up to N elements inline; a longer list moves to the heap whole.
template <typename T, std::size_t N>
class InlineList {
 public:
  InlineList() = default;
  InlineList(std::initializer_list<T> l) { append(l.begin(), l.end()); }
  InlineList& operator=(std::initializer_list<T> l) {
    clear();
    append(l.begin(), l.end());
    return *this;
  }

  const T* begin() const { return heap_.empty() ? inline_.data() : heap_.data(); }
  const T* end() const { return begin() + size(); }
  T* begin() { return heap_.empty() ? inline_.data() : heap_.data(); }
  T* end() { return begin() + size(); }
  std::size_t size() const { return heap_.empty() ? n_ : heap_.size(); }
  bool empty() const { return size() == 0; }
  const T& operator[](std::size_t i) const { return begin()[i]; }
  void clear() {
    n_ = 0;
    heap_.clear();
  }
  void push_back(const T& v) {
    if (heap_.empty() && n_ < N) {
      inline_[n_++] = v;
      return;
    }
    if (heap_.empty()) {
      heap_.assign(inline_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(n_));
      n_ = 0;
    }
    heap_.push_back(v);
  }
  template <typename It>
  void append(It first, It last) {
    for (; first != last; ++first) push_back(*first);
  }

 private:
  std::array<T, N> inline_{};
  std::size_t n_ = 0;
  std::vector<T> heap_;  // in use when not empty
};

}  // namespace quorel_proto
