/*
 * Computes SipHash over bytes that arrive in pieces. `write` gathers them into little-endian
 * 8-byte words and `compress` mixes each full word into the four state words. `finish` adds the
 * leftover bytes and the length on a copy of that state, and the one-shot functions run one hasher
 * over a single span.
 */
#include "base/siphash.hpp"

#include <bit>

#include "base/random.hpp"

namespace base {

SipKey SipKey::random() {
  return SipKey{random_u64(), random_u64()};
}

namespace detail {
namespace {

// Working copy of the state words: `compress` stores it back, `finish` drops it and so can be
// const.
struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

std::uint64_t load_le64(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  // Starts at the highest byte, so the result depends neither on the host's byte order nor on the
  // alignment of `p`.
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace

template <int C, int D>
void SipHasher<C, D>::compress(std::uint64_t m) noexcept {
  State s{v0_, v1_, v2_, v3_};
  s.v3 ^= m;
  for (int i = 0; i < C; ++i) s.round();
  s.v0 ^= m;
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

template <int C, int D>
void SipHasher<C, D>::write(std::span<const std::uint8_t> bytes) noexcept {
  length_ += bytes.size();
  std::size_t i = 0;
  // Top up a partial word first.
  while (ntail_ != 0 && i < bytes.size()) {
    // With three bytes pending, the next one lands in bits 24 to 31.
    tail_ |= std::uint64_t{bytes[i++]} << (8 * ntail_);
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  // Here either no partial word is pending or the input is used up, so whole words can bypass
  // `tail_`.
  for (; i + 8 <= bytes.size(); i += 8) compress(load_le64(bytes.data() + i));
  for (; i < bytes.size(); ++i) tail_ |= std::uint64_t{bytes[i]} << (8 * ntail_++);
}

template <int C, int D>
void SipHasher<C, D>::write_u64_le(std::uint64_t v) noexcept {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  write(std::span<const std::uint8_t>(b, 8));
}

template <int C, int D>
std::uint64_t SipHasher<C, D>::finish() const noexcept {
  State s{v0_, v1_, v2_, v3_};
  // At most 7 bytes are pending, which leaves the top byte free for the length. A 15-byte message
  // puts 0x0f there and its bytes 8 to 14 below.
  const std::uint64_t m = (length_ & 0xff) << 56 | tail_;
  s.v3 ^= m;
  for (int i = 0; i < C; ++i) s.round();
  s.v0 ^= m;
  s.v2 ^= 0xff;
  for (int i = 0; i < D; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The header declares these two `extern`, so their members are emitted here; another pair of round
// counts needs its own line.
template class SipHasher<1, 3>;
template class SipHasher<2, 4>;

}  // namespace detail

std::uint64_t siphash13(SipKey key, std::span<const std::uint8_t> bytes) noexcept {
  SipHasher13 h(key);
  h.write(bytes);
  return h.finish();
}

std::uint64_t siphash13(std::span<const std::uint8_t> bytes) noexcept {
  return siphash13(SipKey{}, bytes);
}

std::int64_t python_hash_bytes(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.empty()) return 0;
  const auto h = static_cast<std::int64_t>(siphash13(bytes));
  return h == -1 ? -2 : h;
}

}  // namespace base
