// A map from path ids (a raw 32-bit id or PathId) to values for the handful of paths a
// connection has, looked up on every packet: a short array scanned in order beats a tree walk or
// hashing at this size, and the usual single path is one compare.
// Entries sit in their own allocations, so that references to values stay valid across inserts
// and erases of other entries, as with a node-based map. Iteration is in ascending id order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "base/fatal.hpp"

namespace quorel_proto {

template <typename V, typename K = std::uint32_t>
class PathIdMap {
 public:
  using key_type = K;
  using value_type = std::pair<const K, V>;

 private:
  using Slots = std::vector<std::unique_ptr<value_type>>;

 public:
  template <bool Const>
  class Iter {
    using Base =
        std::conditional_t<Const, typename Slots::const_iterator, typename Slots::iterator>;

   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = PathIdMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;

    Iter() = default;
    explicit Iter(Base b) : b_(b) {}
    // A mutable iterator converts to a const one.
    template <bool C = Const, typename = std::enable_if_t<C>>
    Iter(const Iter<false>& o) : b_(o.base()) {}

    reference operator*() const { return **b_; }
    pointer operator->() const { return b_->get(); }
    Iter& operator++() {
      ++b_;
      return *this;
    }
    Iter operator++(int) {
      Iter t = *this;
      ++b_;
      return t;
    }
    Iter& operator--() {
      --b_;
      return *this;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.b_ == b.b_; }
    Base base() const { return b_; }

   private:
    Base b_{};
  };

  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  iterator begin() { return iterator(slots_.begin()); }
  iterator end() { return iterator(slots_.end()); }
  const_iterator begin() const { return const_iterator(slots_.begin()); }
  const_iterator end() const { return const_iterator(slots_.end()); }

  bool empty() const { return slots_.empty(); }
  std::size_t size() const { return slots_.size(); }
  void clear() { slots_.clear(); }

  iterator find(K k) { return iterator(slots_.begin() + index_of(k)); }
  const_iterator find(K k) const { return const_iterator(slots_.begin() + index_of(k)); }
  // The first entry with an id above k; as std::map::upper_bound.
  iterator upper_bound(K k) {
    auto it = slots_.begin();
    while (it != slots_.end() && !(k < (*it)->first)) ++it;
    return iterator(it);
  }
  std::size_t count(K k) const { return index_of(k) != slots_.size() ? 1 : 0; }
  bool contains(K k) const { return count(k) != 0; }

  V& at(K k) {
    auto i = index_of(k);
    if (i == slots_.size()) base::fatal("no entry for the path id");
    return slots_[i]->second;
  }
  const V& at(K k) const {
    auto i = index_of(k);
    if (i == slots_.size()) base::fatal("no entry for the path id");
    return slots_[i]->second;
  }

  // Inserts a value built from args unless the key is there; as std::map::emplace.
  template <typename... Args>
  std::pair<iterator, bool> emplace(K k, Args&&... args) {
    auto pos = lower_bound(k);
    if (pos != slots_.end() && (*pos)->first == k) return {iterator(pos), false};
    pos = slots_.insert(
        pos, std::make_unique<value_type>(std::piecewise_construct, std::forward_as_tuple(k),
                                          std::forward_as_tuple(std::forward<Args>(args)...)));
    return {iterator(pos), true};
  }

  template <typename... Args>
  std::pair<iterator, bool> try_emplace(K k, Args&&... args) {
    return emplace(k, std::forward<Args>(args)...);
  }

  V& operator[](K k) {
    if (auto i = index_of(k); i != slots_.size()) return slots_[i]->second;
    return emplace(k).first->second;
  }

  std::size_t erase(K k) {
    auto i = index_of(k);
    if (i == slots_.size()) return 0;
    slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(i));
    return 1;
  }
  iterator erase(const_iterator it) {
    auto pos = slots_.begin() + (it.base() - slots_.cbegin());
    return iterator(slots_.erase(pos));
  }

 private:
  std::size_t index_of(K k) const {
    std::size_t i = 0;
    for (; i < slots_.size(); ++i) {
      if (slots_[i]->first == k) break;
    }
    return i;
  }
  typename Slots::iterator lower_bound(K k) {
    return std::lower_bound(
        slots_.begin(), slots_.end(), k,
        [](const std::unique_ptr<value_type>& e, K key) { return e->first < key; });
  }

  Slots slots_;
};

}  // namespace quorel_proto
