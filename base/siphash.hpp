// SipHash-1-3: one compression round per 8-byte word, three finalisation rounds, 64-bit output,
// keyed by two 64-bit halves (k0, k1).
//
// `SipHasher13` hashes a message given in pieces; the result depends only on the concatenated
// bytes, not on how they were split. It is a value type (copy it to fork a hash state); one object
// is not for concurrent use. Allocation-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace base {

struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;

  // A fresh key from the system's secure random source, for hash maps that outside input fills.
  static SipKey random();
};

namespace detail {

template <int CompressionRounds, int FinalRounds>
class SipHasher {
 public:
  constexpr SipHasher() noexcept : SipHasher(SipKey{}) {}
  constexpr explicit SipHasher(SipKey key) noexcept
      : v0_(key.k0 ^ 0x736f6d6570736575ull),
        v1_(key.k1 ^ 0x646f72616e646f6dull),
        v2_(key.k0 ^ 0x6c7967656e657261ull),
        v3_(key.k1 ^ 0x7465646279746573ull) {}

  void write(std::span<const std::uint8_t> bytes) noexcept;
  void write(std::string_view bytes) noexcept {
    write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  void write_u8(std::uint8_t v) noexcept { write(std::span<const std::uint8_t>(&v, 1)); }
  // Eight bytes, least significant first.
  void write_u64_le(std::uint64_t v) noexcept;

  // The hash of everything written so far; the hasher may keep taking bytes afterwards.
  std::uint64_t finish() const noexcept;

 private:
  void compress(std::uint64_t m) noexcept;

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;    // pending bytes, little-endian, low bytes first
  std::size_t ntail_ = 0;     // how many bytes of `tail_` are pending (0..7)
  std::uint64_t length_ = 0;  // total bytes written (only its low 8 bits enter the hash)
};

extern template class SipHasher<1, 3>;
extern template class SipHasher<2, 4>;

}  // namespace detail

using SipHasher13 = detail::SipHasher<1, 3>;

std::uint64_t siphash13(SipKey key, std::span<const std::uint8_t> bytes) noexcept;
// Both key halves zero.
std::uint64_t siphash13(std::span<const std::uint8_t> bytes) noexcept;

// The value Python 3's `hash()` gives a `bytes` object when hash randomisation is off
// (PYTHONHASHSEED=0): 0 for the empty string, otherwise the zero-key SipHash-1-3 read as a signed
// 64-bit integer, with -1 replaced by -2.
std::int64_t python_hash_bytes(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace base
