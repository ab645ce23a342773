// Shared byte buffers: `Bytes`, an immutable view into reference-counted storage, and `BytesMut`,
// a growable writer that freezes into `Bytes` without copying.
//
// Copying, slicing, splitting and advancing a `Bytes` never allocate and never copy the bytes:
// every slice shares the storage of the buffer it came from, which lives until the last slice is
// gone. A `Bytes` may be read and copied from many threads at once (the count is atomic); one
// `Bytes` object itself is not to be mutated (advance, split) by two threads at once.
//
// Out-of-range positions given to slice/split/advance/truncate are programming errors: the caller
// checks lengths against `size()` first (decoders of outside input must), and a violation calls
// `fatal`.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

namespace detail {

// The shared, counted owner of the bytes behind one or more `Bytes`.
struct SharedBlock {
  std::atomic<std::size_t> refs{1};
  void (*destroy)(SharedBlock*) noexcept = nullptr;

  void retain() noexcept { refs.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(this);
  }
};

}  // namespace detail

class Bytes {
 public:
  // Empty; owns nothing.
  Bytes() noexcept = default;

  // One allocation holding a copy of `data`.
  static Bytes copy_from(std::span<const std::uint8_t> data);
  static Bytes copy_from(std::string_view data);
  // Takes over the vector's or string's storage without copying the bytes.
  static Bytes adopt(std::vector<std::uint8_t>&& data);
  static Bytes adopt(std::string&& data);
  // Refers to bytes that outlive every copy (constants in static storage); owns nothing.
  static Bytes from_static(std::span<const std::uint8_t> data) noexcept;
  static Bytes from_static(std::string_view data) noexcept;
  // A view of `data`, which lives in storage that `block` counts, taking one reference of it:
  // lets a pooled buffer be handed on as `Bytes` without a copy.
  static Bytes share(detail::SharedBlock* block, std::span<const std::uint8_t> data) noexcept {
    block->retain();
    return Bytes(block, data.data(), data.size());
  }

  Bytes(const Bytes& other) noexcept
      : block_(other.block_), data_(other.data_), size_(other.size_) {
    if (block_) block_->retain();
  }
  Bytes(Bytes&& other) noexcept
      : block_(std::exchange(other.block_, nullptr)),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  Bytes& operator=(const Bytes& other) noexcept {
    if (this != &other) {
      if (other.block_) other.block_->retain();
      reset();
      block_ = other.block_;
      data_ = other.data_;
      size_ = other.size_;
    }
    return *this;
  }
  Bytes& operator=(Bytes&& other) noexcept {
    if (this != &other) {
      reset();
      block_ = std::exchange(other.block_, nullptr);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~Bytes() { reset(); }

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const noexcept { return span(); }
  std::string_view as_string_view() const noexcept {
    return {reinterpret_cast<const char*>(data_), size_};
  }
  const std::uint8_t* begin() const noexcept { return data_; }
  const std::uint8_t* end() const noexcept { return data_ + size_; }
  // Precondition: i < size().
  std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }

  // A new view of [from, to) sharing this storage. Precondition: from <= to <= size().
  Bytes slice(std::size_t from, std::size_t to) const;
  // A view of [from, size()).
  Bytes slice_from(std::size_t from) const { return slice(from, size_); }
  // Returns [0, n) and leaves this holding [n, size()). Precondition: n <= size().
  Bytes split_to(std::size_t n);
  // Returns [n, size()) and leaves this holding [0, n). Precondition: n <= size().
  Bytes split_off(std::size_t n);
  // Drops the first n bytes. Precondition: n <= size().
  void advance(std::size_t n);
  // Keeps the first n bytes; does nothing when n >= size().
  void truncate(std::size_t n) noexcept;
  // Becomes empty and lets go of the storage.
  void clear() noexcept { reset(); }

  std::vector<std::uint8_t> to_vector() const { return {data_, data_ + size_}; }

  // Byte-wise content comparison; where the bytes live does not matter.
  friend bool operator==(const Bytes& a, const Bytes& b) noexcept { return a.equals(b.span()); }
  friend bool operator==(const Bytes& a, std::span<const std::uint8_t> b) noexcept {
    return a.equals(b);
  }
  friend std::strong_ordering operator<=>(const Bytes& a, const Bytes& b) noexcept;

  // Whether both views share one storage (for tests of zero-copy paths).
  bool shares_storage_with(const Bytes& other) const noexcept {
    return block_ != nullptr && block_ == other.block_;
  }

 private:
  friend class BytesMut;
  Bytes(detail::SharedBlock* block, const std::uint8_t* data, std::size_t size) noexcept
      : block_(block), data_(data), size_(size) {}
  bool equals(std::span<const std::uint8_t> other) const noexcept;
  void reset() noexcept {
    if (auto* b = std::exchange(block_, nullptr)) b->release();
    data_ = nullptr;
    size_ = 0;
  }

  detail::SharedBlock* block_ = nullptr;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A write that would take a `BytesMut` past its write limit. Nothing of that write was appended.
struct WriteLimitExceeded {
  std::size_t limit = 0;   // the buffer's limit
  std::size_t needed = 0;  // the size the write would have produced

  std::string message() const;
};

// A growable byte writer with an optional write limit (the most bytes it may hold). Writes append;
// a write that does not fit under the limit fails with `WriteLimitExceeded` and appends nothing.
// Without a limit, writes grow the storage.
// `clear()` keeps the capacity, so a writer reused for every packet allocates only while warming
// up. Single-owner: not for concurrent use.
class BytesMut {
 public:
  static constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

  BytesMut() noexcept = default;
  // Reserves `capacity` bytes up front (an allocation now instead of during writes).
  explicit BytesMut(std::size_t capacity);
  // An empty writer that refuses to hold more than `limit` bytes; reserves `limit` bytes when
  // `reserve` is set, so that writes under the limit never allocate.
  static BytesMut with_limit(std::size_t limit, bool reserve = true);

  BytesMut(BytesMut&& other) noexcept;
  BytesMut& operator=(BytesMut&& other) noexcept;
  BytesMut(const BytesMut&) = delete;
  BytesMut& operator=(const BytesMut&) = delete;
  ~BytesMut();

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t limit() const noexcept { return limit_; }
  // Bytes that may still be written before the limit (huge without a limit).
  std::size_t remaining() const noexcept { return limit_ - size_; }
  // Changes the limit. A limit below the current size keeps the bytes already written; every
  // further write then fails until `clear`/`truncate` bring the size under it.
  void set_limit(std::size_t limit) noexcept { limit_ = limit; }

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  // The written bytes, writable in place (in-place encryption, back-patched lengths).
  std::span<std::uint8_t> span() noexcept { return {data_, size_}; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }

  [[nodiscard]] std::expected<void, WriteLimitExceeded> put(std::span<const std::uint8_t> bytes);
  [[nodiscard]] std::expected<void, WriteLimitExceeded> put(std::string_view bytes);
  [[nodiscard]] std::expected<void, WriteLimitExceeded> put_u8(std::uint8_t v);
  // Big-endian (network order) integers.
  [[nodiscard]] std::expected<void, WriteLimitExceeded> put_u16(std::uint16_t v);
  [[nodiscard]] std::expected<void, WriteLimitExceeded> put_u24(std::uint32_t v);  // low 24 bits
  [[nodiscard]] std::expected<void, WriteLimitExceeded> put_u32(std::uint32_t v);
  [[nodiscard]] std::expected<void, WriteLimitExceeded> put_u64(std::uint64_t v);
  // Appends n copies of `value`.
  [[nodiscard]] std::expected<void, WriteLimitExceeded> put_fill(std::size_t n, std::uint8_t value);
  // Extends the buffer by n bytes of unspecified content and returns them for the caller to fill.
  [[nodiscard]] std::expected<std::span<std::uint8_t>, WriteLimitExceeded> put_uninit(
      std::size_t n);

  // Makes room for `additional` more bytes without changing the size or the limit.
  void reserve(std::size_t additional);
  // Keeps the first n bytes; does nothing when n >= size().
  void truncate(std::size_t n) noexcept {
    if (n < size_) size_ = n;
  }
  // Empties the buffer and keeps its storage and limit.
  void clear() noexcept { size_ = 0; }

  // Hands the written bytes over as `Bytes` without copying; the writer is left empty with no
  // storage (its limit stays).
  Bytes freeze() noexcept;

 private:
  bool fits(std::size_t n) const noexcept { return n <= limit_ && size_ <= limit_ - n; }
  std::expected<void, WriteLimitExceeded> refuse(std::size_t n) const noexcept;
  void grow_for(std::size_t n);

  detail::SharedBlock* block_ = nullptr;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t limit_ = kNoLimit;
};

}  // namespace base

template <>
struct fmt::formatter<base::WriteLimitExceeded> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const base::WriteLimitExceeded& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
