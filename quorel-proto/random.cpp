#include "quorel-proto/random.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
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

SeededRng::SeededRng(const std::array<std::uint8_t, 32>& seed) : key_(seed) {}

static std::array<std::uint8_t, 32> expand_seed(std::uint64_t s) {
  std::array<std::uint8_t, 32> a{};
  std::memcpy(a.data(), &s, sizeof s);
  return a;
}

SeededRng::SeededRng(std::uint64_t seed) : SeededRng(expand_seed(seed)) {}

namespace {
struct CipherContext {
  CipherContext() : ctx(EVP_CIPHER_CTX_new()) {
    if (!ctx || EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, nullptr, nullptr) != 1)
      fatal("seeded random generator set-up failed");
  }
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
  EVP_CIPHER_CTX* ctx;
};
}  // namespace

void SeededRng::next_blocks(std::span<std::uint8_t> out) {
  // One cipher context per thread, keyed afresh for each refill: a context per generator would
  // cost every connection about 500 bytes of heap.
  thread_local CipherContext cipher;
  // The initial vector is the 64-bit block counter (low word first) and an all-zero nonce, as a
  // context keyed once at the seed would have reached it.
  std::uint8_t iv[16] = {};
  for (int i = 0; i < 8; ++i) iv[i] = static_cast<std::uint8_t>(block_ >> (8 * i));
  if (EVP_EncryptInit_ex(cipher.ctx, nullptr, nullptr, key_.data(), iv) != 1)
    fatal("seeded random generator keying failed");
  std::memset(out.data(), 0, out.size());
  std::size_t done = 0;
  while (done < out.size()) {
    int n = static_cast<int>(std::min<std::size_t>(out.size() - done, 1 << 20));
    int outl = 0;
    EVP_EncryptUpdate(cipher.ctx, out.data() + done, &outl, out.data() + done, n);
    done += static_cast<std::size_t>(n);
  }
  block_ += out.size() / 64;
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
  // The made-ahead bytes are spent: whole blocks go straight into the draw, the rest comes
  // from a new block.
  std::span<std::uint8_t> rest = out.subspan(done);
  const std::size_t whole = rest.size() / ahead_.size() * ahead_.size();
  if (whole != 0) {
    next_blocks(rest.first(whole));
    rest = rest.subspan(whole);
  }
  if (rest.empty()) return;
  next_blocks(ahead_);
  std::memcpy(rest.data(), ahead_.data(), rest.size());
  ahead_used_ = rest.size();
}

}  // namespace quorel_proto
