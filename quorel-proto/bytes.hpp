// Shared, sliceable byte buffer: received packet payloads live in one, and decoded frame data
// (CRYPTO, STREAM, DATAGRAM, NEW_TOKEN, close reasons) are slices sharing its storage.
//
// Ownership: the bytes live in a counted store. A `Bytes` view only reads it, on any thread, and
// lets go of it on any thread. Whoever recycles stores keeps a `StoreRef` of each and writes into
// one only through `StoreRef::exclusive()`, which hands the bytes out only once every other
// reference is gone and every read made through one of them has finished; a store is never
// refilled under a reader.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"

namespace quorel_proto {

namespace detail {
// Counted like the storage of `base::Bytes`, so that a received payload can be handed on as one.
struct Store : base::detail::SharedBlock {
  explicit Store(std::vector<std::uint8_t> b) noexcept : bytes(std::move(b)) {
    destroy = [](base::detail::SharedBlock* s) noexcept { delete static_cast<Store*>(s); };
  }
  std::vector<std::uint8_t> bytes;
};
}  // namespace detail

// One counted reference of a store. Copies share it; the last one let go frees it.
class StoreRef {
 public:
  StoreRef() noexcept = default;
  // A new store holding `bytes`.
  explicit StoreRef(std::vector<std::uint8_t> bytes)
      : store_(new detail::Store(std::move(bytes))) {}
  StoreRef(const StoreRef& other) noexcept : store_(other.store_) {
    if (store_) store_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  StoreRef(StoreRef&& other) noexcept : store_(std::exchange(other.store_, nullptr)) {}
  StoreRef& operator=(const StoreRef& other) noexcept {
    StoreRef(other).swap(*this);
    return *this;
  }
  StoreRef& operator=(StoreRef&& other) noexcept {
    StoreRef(std::move(other)).swap(*this);
    return *this;
  }
  ~StoreRef() { release(); }

  void swap(StoreRef& other) noexcept { std::swap(store_, other.store_); }
  explicit operator bool() const noexcept { return store_ != nullptr; }
  // Precondition: not empty.
  const std::vector<std::uint8_t>& bytes() const noexcept { return store_->bytes; }
  // Precondition: not empty.
  base::detail::SharedBlock* shared_block() const noexcept { return store_; }

  // The bytes, for writing, while this is the only reference of its store; null while any other
  // one is alive (a view, a copy) and for an empty reference. Every read made through a reference
  // that another thread let go happens before the write that follows: the other holder's release
  // is ordered before this acquire.
  std::vector<std::uint8_t>* exclusive() noexcept {
    if (!store_ || store_->refs.load(std::memory_order_acquire) != 1) return nullptr;
    return &store_->bytes;
  }

 private:
  void release() noexcept {
    if (!store_) return;
    // The only reference: nobody is left to take another from, so the count need not move.
    if (store_->refs.load(std::memory_order_acquire) == 1 ||
        store_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
      delete store_;
    store_ = nullptr;
  }

  detail::Store* store_ = nullptr;
};

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::vector<std::uint8_t> v)
      : store_(std::move(v)), off_(0), len_(store_.bytes().size()) {}
  // Shares an existing store (a recycled one, say) as a whole.
  explicit Bytes(StoreRef store)
      : store_(std::move(store)), off_(0), len_(store_ ? store_.bytes().size() : 0) {}
  static Bytes copy_from(std::span<const std::uint8_t> s) {
    return Bytes(std::vector<std::uint8_t>(s.begin(), s.end()));
  }
  static Bytes copy_from(std::string_view s) {
    return Bytes(std::vector<std::uint8_t>(s.begin(), s.end()));
  }

  const std::uint8_t* data() const { return store_ ? store_.bytes().data() + off_ : nullptr; }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::span<const std::uint8_t> span() const { return {data(), len_}; }
  // The same bytes as a `base::Bytes` that shares this storage: no copy, no allocation.
  base::Bytes share_as_base() const noexcept {
    return store_ ? base::Bytes::share(store_.shared_block(), span()) : base::Bytes();
  }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }

  // A view of [from, from + n) sharing this buffer's storage. The range must lie inside.
  Bytes slice(std::size_t from, std::size_t n) const {
    Bytes b;
    b.store_ = store_;
    b.off_ = off_ + from;
    b.len_ = n;
    return b;
  }
  // Drops the first n bytes (n at most size()) in place; unlike slice, the storage's owner count
  // is not touched.
  void advance(std::size_t n) {
    off_ += n;
    len_ -= n;
  }
  // The slice of `sub`, which must point inside this buffer's bytes.
  Bytes slice_ref(std::span<const std::uint8_t> sub) const {
    return slice(static_cast<std::size_t>(sub.data() - data()), sub.size());
  }

  // Hands this buffer over narrowed to `sub`, which must point inside it: the slice without a
  // second owner count taken and this one's later dropped. This buffer is left empty.
  Bytes into_slice_ref(std::span<const std::uint8_t> sub) && {
    off_ += static_cast<std::size_t>(sub.data() - data());
    len_ = sub.size();
    return std::exchange(*this, Bytes{});
  }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.len_ == b.len_ && std::equal(a.data(), a.data() + a.len_, b.data());
  }

 private:
  StoreRef store_;
  std::size_t off_ = 0;
  std::size_t len_ = 0;
};

}  // namespace quorel_proto
