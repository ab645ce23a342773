#include "quorel-proto/random.hpp"

#include <openssl/rand.h>

#include <bit>
#include <cstring>
#include <vector>

#include "quorel-proto/internal.hpp"

namespace quorel_proto {

std::uint32_t Rng::next_u32() {
  std::uint8_t b[4];
  fill(b);
  std::uint32_t v;
  std::memcpy(&v, b, 4);
  return v;
}

std::uint64_t Rng::next_u64() {
  std::uint8_t b[8];
  fill(b);
  std::uint64_t v;
  std::memcpy(&v, b, 8);
  return v;
}

std::uint64_t Rng::below(std::uint64_t bound) {
  if (bound == 0) fatal("Rng::below with an empty range");
  // Rejection sampling keeps the draw uniform.
  const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % bound + 1) % bound;
  for (;;) {
    std::uint64_t v = next_u64();
    if (v <= limit) return v % bound;
  }
}

void OsRng::fill(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    fatal("secure random generator failed");
}

OsRng& OsRng::instance() {
  static OsRng rng;
  return rng;
}

namespace {
std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 7);
}
}  // namespace

SeededRng::SeededRng(const std::array<std::uint8_t, 32>& seed) {
  // "expand 32-byte k", the key, a block counter from 0 and an all-zero nonce.
  state_[0] = 0x61707865;
  state_[1] = 0x3320646e;
  state_[2] = 0x79622d32;
  state_[3] = 0x6b206574;
  for (int i = 0; i < 8; ++i) state_[4 + i] = load_le32(seed.data() + 4 * i);
}

static std::array<std::uint8_t, 32> expand_seed(std::uint64_t s) {
  std::array<std::uint8_t, 32> a{};
  std::memcpy(a.data(), &s, sizeof s);
  return a;
}

SeededRng::SeededRng(std::uint64_t seed) : SeededRng(expand_seed(seed)) {}

void SeededRng::next_block(std::uint8_t* out) {
  std::array<std::uint32_t, 16> x = state_;
  for (int i = 0; i < 10; ++i) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) {
    const std::uint32_t v = x[i] + state_[i];
    out[4 * i] = static_cast<std::uint8_t>(v);
    out[4 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    out[4 * i + 2] = static_cast<std::uint8_t>(v >> 16);
    out[4 * i + 3] = static_cast<std::uint8_t>(v >> 24);
  }
  // The 32-bit counter carries into the next word, 256 GiB of stream on.
  if (++state_[12] == 0) ++state_[13];
}

void SeededRng::fill(std::span<std::uint8_t> out) {
  // The usual draw, a word per packet sent, is copied by a fixed-size move: a copy of variable
  // length is a library call that costs more than the bytes.
  const std::size_t left = ahead_.size() - ahead_used_;
  if (out.size() == 4 && left >= 4) {
    std::memcpy(out.data(), ahead_.data() + ahead_used_, 4);
    ahead_used_ += 4;
    return;
  }
  if (out.size() == 8 && left >= 8) {
    std::memcpy(out.data(), ahead_.data() + ahead_used_, 8);
    ahead_used_ += 8;
    return;
  }
  if (out.empty()) return;
  std::size_t done = std::min(out.size(), ahead_.size() - ahead_used_);
  std::memcpy(out.data(), ahead_.data() + ahead_used_, done);
  ahead_used_ += done;
  if (done == out.size()) return;
  // The made-ahead bytes are spent: whole blocks go straight into the draw, the rest comes from
  // a new block.
  std::span<std::uint8_t> rest = out.subspan(done);
  while (rest.size() >= ahead_.size()) {
    next_block(rest.data());
    rest = rest.subspan(ahead_.size());
  }
  if (rest.empty()) return;
  next_block(ahead_.data());
  std::memcpy(rest.data(), ahead_.data(), rest.size());
  ahead_used_ = rest.size();
}

}  // namespace quorel_proto
