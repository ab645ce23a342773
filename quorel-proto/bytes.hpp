// Shared, sliceable byte buffer: received packet payloads live in one, and decoded frame data
// (CRYPTO, STREAM, DATAGRAM, NEW_TOKEN, close reasons) are slices sharing its storage.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace quorel_proto {

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::vector<std::uint8_t> v)
      : store_(std::make_shared<const std::vector<std::uint8_t>>(std::move(v))),
        off_(0),
        len_(store_->size()) {}
  // Shares an existing store (a recycled one, say) as a whole.
  explicit Bytes(std::shared_ptr<const std::vector<std::uint8_t>> store)
      : store_(std::move(store)), off_(0), len_(store_ ? store_->size() : 0) {}
  static Bytes copy_from(std::span<const std::uint8_t> s) {
    return Bytes(std::vector<std::uint8_t>(s.begin(), s.end()));
  }
  static Bytes copy_from(std::string_view s) {
    return Bytes(std::vector<std::uint8_t>(s.begin(), s.end()));
  }

  const std::uint8_t* data() const { return store_ ? store_->data() + off_ : nullptr; }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::span<const std::uint8_t> span() const { return {data(), len_}; }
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
  std::shared_ptr<const std::vector<std::uint8_t>> store_;
  std::size_t off_ = 0;
  std::size_t len_ = 0;
};

}  // namespace quorel_proto
