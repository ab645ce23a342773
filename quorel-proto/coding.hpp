// Wire coding: QUIC variable-length integers, big-endian fixed-width fields, read cursors and
// write targets. Every codec of the QUIC core is built from these; none of them allocates.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <vector>

#include "quorel-proto/internal.hpp"

namespace quorel_proto {

// A read ran past the end of its source.
struct UnexpectedEnd {
  friend bool operator==(UnexpectedEnd, UnexpectedEnd) = default;
};

// A fallible VarInt construction got a value of 2^62 or more.
struct VarIntBoundsExceeded {
  friend bool operator==(VarIntBoundsExceeded, VarIntBoundsExceeded) = default;
};

class VarInt {
 public:
  static constexpr std::uint64_t kMaxValue = (std::uint64_t{1} << 62) - 1;
  static const VarInt MAX;

  constexpr VarInt() = default;
  static constexpr VarInt from_u32(std::uint32_t v) { return VarInt(v); }
  static constexpr std::expected<VarInt, VarIntBoundsExceeded> from_u64(std::uint64_t v) {
    if (v > kMaxValue) return std::unexpected(VarIntBoundsExceeded{});
    return VarInt(v);
  }
  // For values the caller has bounded below 2^62; anything else aborts.
  static VarInt from_u64_or_die(std::uint64_t v) {
    if (v > kMaxValue) fatal("malformed VarInt");
    return VarInt(v);
  }

  constexpr std::uint64_t into_inner() const { return value_; }
  constexpr std::size_t size() const { return size_of(value_); }

  static constexpr std::size_t size_of(std::uint64_t v) {
    if (v < (1u << 6)) return 1;
    if (v < (1u << 14)) return 2;
    if (v < (1u << 30)) return 4;
    if (v <= kMaxValue) return 8;
    fatal("malformed VarInt");
  }

  template <typename W>
  void encode(W& w) const;

  template <typename R>
  static std::expected<VarInt, UnexpectedEnd> decode(R& r);

  friend constexpr auto operator<=>(VarInt, VarInt) = default;

 private:
  constexpr explicit VarInt(std::uint64_t v) : value_(v) {}
  std::uint64_t value_ = 0;
};

inline constexpr VarInt VarInt::MAX = VarInt(VarInt::kMaxValue);

// Read position over a byte span (packet headers, transport parameters, frame payloads).
class Cursor {
 public:
  Cursor() = default;
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - pos_; }
  std::size_t position() const { return pos_; }
  std::span<const std::uint8_t> rest() const { return bytes_.subspan(pos_); }
  void advance(std::size_t n) { pos_ += n; }
  void skip_to_end() { pos_ = bytes_.size(); }

  std::expected<std::uint8_t, UnexpectedEnd> get_u8() {
    if (remaining() < 1) return std::unexpected(UnexpectedEnd{});
    return bytes_[pos_++];
  }
  std::expected<std::uint16_t, UnexpectedEnd> get_u16() { return get_be<std::uint16_t>(); }
  std::expected<std::uint32_t, UnexpectedEnd> get_u32() { return get_be<std::uint32_t>(); }
  std::expected<std::uint64_t, UnexpectedEnd> get_u64() { return get_be<std::uint64_t>(); }
  // Straight from the span, not a byte at a time: frame parsing takes several per packet. A short
  // input still uses up the length byte.
  std::expected<std::uint64_t, UnexpectedEnd> get_var() {
    if (pos_ >= bytes_.size()) return std::unexpected(UnexpectedEnd{});
    const std::uint8_t* p = bytes_.data() + pos_;
    const std::size_t len = std::size_t{1} << (p[0] >> 6);
    if (bytes_.size() - pos_ < len) {
      ++pos_;
      return std::unexpected(UnexpectedEnd{});
    }
    pos_ += len;
    // One load per width: offsets and lengths are mostly 4 or 8 bytes.
    switch (len) {
      case 1:
        return p[0] & 0x3fu;
      case 2:
        return load_be<std::uint16_t>(p) & 0x3fffu;
      case 4:
        return load_be<std::uint32_t>(p) & 0x3fffffffu;
      default:
        return load_be<std::uint64_t>(p) & VarInt::kMaxValue;
    }
  }
  // Takes the next n bytes as a view into the source.
  std::expected<std::span<const std::uint8_t>, UnexpectedEnd> take(std::size_t n) {
    if (remaining() < n) return std::unexpected(UnexpectedEnd{});
    auto s = bytes_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  template <std::size_t N>
  std::expected<std::array<std::uint8_t, N>, UnexpectedEnd> get_array() {
    if (remaining() < N) return std::unexpected(UnexpectedEnd{});
    std::array<std::uint8_t, N> a;
    std::memcpy(a.data(), bytes_.data() + pos_, N);
    pos_ += N;
    return a;
  }

 private:
  template <typename T>
  static std::uint64_t load_be(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
    return v;
  }

  template <typename T>
  std::expected<T, UnexpectedEnd> get_be() {
    if (remaining() < sizeof(T)) return std::unexpected(UnexpectedEnd{});
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | bytes_[pos_ + i]);
    pos_ += sizeof(T);
    return v;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Write targets. Each has put(pointer, length) and put_u8.
// A growable vector: never runs out of room.
class GrowWriter {
 public:
  explicit GrowWriter(std::vector<std::uint8_t>& v) : v_(v) {}
  void put(const std::uint8_t* p, std::size_t n) { v_.insert(v_.end(), p, p + n); }
  void put_u8(std::uint8_t b) { v_.push_back(b); }
  std::size_t len() const { return v_.size(); }
  std::vector<std::uint8_t>& vec() { return v_; }

 private:
  std::vector<std::uint8_t>& v_;
};

// A growable vector whose writes are limited to `limit` more bytes (the room left in a packet).
// Writing past the room is a caller's contract violation and aborts.
class LimitedWriter {
 public:
  LimitedWriter(std::vector<std::uint8_t>& v, std::size_t room) : v_(v), end_(v.size() + room) {}
  void put(const std::uint8_t* p, std::size_t n) {
    if (v_.size() + n > end_) fatal("write past the room left in the packet");
    // Header fields come a few bytes at a time: appended byte by byte they stay inline, where
    // a range insert is a call for every field of every packet.
    if (n <= 8) {
      for (std::size_t i = 0; i < n; ++i) v_.push_back(p[i]);
    } else {
      v_.insert(v_.end(), p, p + n);
    }
  }
  void put_u8(std::uint8_t b) { put(&b, 1); }
  // A header staged elsewhere: one range append, whatever its length.
  void put_staged(const std::uint8_t* p, std::size_t n) {
    if (v_.size() + n > end_) fatal("write past the room left in the packet");
    v_.insert(v_.end(), p, p + n);
  }
  std::size_t remaining() const { return end_ - v_.size(); }
  std::size_t len() const { return v_.size(); }
  std::vector<std::uint8_t>& vec() { return v_; }

 private:
  std::vector<std::uint8_t>& v_;
  std::size_t end_;
};

// A fixed, caller-sized slice.
class SliceWriter {
 public:
  explicit SliceWriter(std::span<std::uint8_t> s) : s_(s) {}
  void put(const std::uint8_t* p, std::size_t n) {
    if (pos_ + n > s_.size()) fatal("write past the end of the slice");
    std::memcpy(s_.data() + pos_, p, n);
    pos_ += n;
  }
  void put_u8(std::uint8_t b) { put(&b, 1); }
  std::size_t written() const { return pos_; }

 private:
  std::span<std::uint8_t> s_;
  std::size_t pos_ = 0;
};

template <typename W>
inline void write_u8(W& w, std::uint8_t v) {
  w.put_u8(v);
}
template <typename W>
inline void write_u16(W& w, std::uint16_t v) {
  std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  w.put(b, 2);
}
template <typename W>
inline void write_u32(W& w, std::uint32_t v) {
  std::uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  w.put(b, 4);
}
template <typename W>
inline void write_u64(W& w, std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  w.put(b, 8);
}
template <typename W>
inline void write_bytes(W& w, std::span<const std::uint8_t> s) {
  w.put(s.data(), s.size());
}
// Converts to a VarInt and encodes it; a value of 2^62 or more aborts.
template <typename W>
inline void write_var(W& w, std::uint64_t v) {
  VarInt::from_u64_or_die(v).encode(w);
}

template <typename W>
void VarInt::encode(W& w) const {
  const std::uint64_t v = value_;
  if (v < (1u << 6)) {
    w.put_u8(static_cast<std::uint8_t>(v));
  } else if (v < (1u << 14)) {
    write_u16(w, static_cast<std::uint16_t>(v | 0x4000));
  } else if (v < (1u << 30)) {
    write_u32(w, static_cast<std::uint32_t>(v | 0x80000000u));
  } else if (v <= kMaxValue) {
    write_u64(w, v | 0xC000000000000000ull);
  } else {
    fatal("malformed VarInt");
  }
}

template <typename R>
std::expected<VarInt, UnexpectedEnd> VarInt::decode(R& r) {
  auto v = r.get_var();
  if (!v) return std::unexpected(v.error());
  return VarInt(*v);
}

}  // namespace quorel_proto
