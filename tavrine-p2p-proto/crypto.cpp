/*
 * Produces random bytes by running ChaCha20 over a seed from the kernel, with a separate generator
 * for each thread so that no lock is needed. A draw first compares the process id with the one
 * stored at the last seeding and reseeds on a difference. It then copies from a 256-byte buffer,
 * which is refilled four cipher blocks at a time, and zeroes what it has handed out.
 */
#include "tavrine-p2p-proto/crypto.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavrine_p2p_proto::crypto {
namespace {

constexpr std::size_t kBlocksPerRefill = 4;
constexpr std::size_t kBufferBytes = 64 * kBlocksPerRefill;

// n must be 1 to 31, because a shift by 32 is undefined; the callers use 16, 12, 8 and 7.
inline std::uint32_t rotl(std::uint32_t v, int n) {
  return (v << n) | (v >> (32 - n));
}

inline void quarter(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
  a += b;
  d ^= a;
  d = rotl(d, 16);
  c += d;
  b ^= c;
  b = rotl(b, 12);
  a += b;
  d ^= a;
  d = rotl(d, 8);
  c += d;
  b ^= c;
  b = rotl(b, 7);
}

// Assembling the word from bytes gives the same result on any host byte order and needs no
// alignment.
std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

void store_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v >> 16);
  p[3] = std::uint8_t(v >> 24);
}

// ChaCha20 with a 64-bit block counter and a 64-bit stream number of 0.
class ChaCha20 {
 public:
  void key(const std::uint8_t seed[32]) {
    state_[0] = 0x61707865;
    state_[1] = 0x3320646e;
    state_[2] = 0x79622d32;
    state_[3] = 0x6b206574;
    for (int i = 0; i < 8; ++i) state_[4 + i] = load_le32(seed + 4 * i);
    // Words 12 and 13 are the low and high halves of the block counter, so a new key starts again
    // at block 0.
    state_[12] = state_[13] = state_[14] = state_[15] = 0;
  }

  void block(std::uint8_t out[64]) {
    std::array<std::uint32_t, 16> x = state_;
    // Each pass is two rounds, first over the columns and then over the diagonals, which makes 20
    // rounds.
    for (int i = 0; i < 10; ++i) {
      quarter(x[0], x[4], x[8], x[12]);
      quarter(x[1], x[5], x[9], x[13]);
      quarter(x[2], x[6], x[10], x[14]);
      quarter(x[3], x[7], x[11], x[15]);
      quarter(x[0], x[5], x[10], x[15]);
      quarter(x[1], x[6], x[11], x[12]);
      quarter(x[2], x[7], x[8], x[13]);
      quarter(x[3], x[4], x[9], x[14]);
    }
    // Adding the starting state back is what keeps the rounds from being run backwards from the
    // output.
    for (int i = 0; i < 16; ++i) store_le32(out + 4 * i, x[i] + state_[i]);
    // When the low word wraps from 0xffffffff to 0, the carry goes into the high word.
    if (++state_[12] == 0) ++state_[13];
  }

  void wipe() { std::memset(state_.data(), 0, sizeof(state_)); }

 private:
  std::array<std::uint32_t, 16> state_{};
};

struct ThreadGenerator {
  ChaCha20 stream;
  pid_t pid = 0;  // 0: never seeded
  std::array<std::uint8_t, kBufferBytes> buffer{};
  // Offset of the first byte not yet handed out. The full size means the buffer is spent, so the
  // first draw refills it.
  std::size_t used = kBufferBytes;

  ~ThreadGenerator() {
    stream.wipe();
    std::memset(buffer.data(), 0, buffer.size());
  }

  void reseed() {
    std::uint8_t seed[32];
    std::size_t got = 0;
    while (got < sizeof(seed)) {
      // May deliver fewer bytes than asked or be interrupted by a signal, hence the loop and the
      // EINTR retry.
      ssize_t n = getrandom(seed + got, sizeof(seed) - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::fputs("system random number generator failed\n", stderr);
        std::abort();
      }
      got += std::size_t(n);
    }
    stream.key(seed);
    std::memset(seed, 0, sizeof(seed));
    // Drops what is left in the buffer: after a fork those bytes are also in the parent's copy.
    used = kBufferBytes;
  }

  void refill() {
    for (std::size_t i = 0; i < kBlocksPerRefill; ++i) stream.block(buffer.data() + 64 * i);
    used = 0;
  }
};

thread_local ThreadGenerator generator;

}  // namespace

void fill_random(std::span<std::byte> out) noexcept {
  ThreadGenerator& g = generator;
  pid_t pid = getpid();
  if (pid != g.pid) {
    g.reseed();
    g.pid = pid;
  }
  std::size_t done = 0;
  while (done < out.size()) {
    if (g.used == kBufferBytes) g.refill();
    std::size_t take = std::min(out.size() - done, kBufferBytes - g.used);
    std::memcpy(out.data() + done, g.buffer.data() + g.used, take);
    // Output leaves in whole 32-bit words: the rest of a partly used word is never handed out.
    std::size_t consumed = (take + 3) & ~std::size_t(3);
    std::memset(g.buffer.data() + g.used, 0, std::min(consumed, kBufferBytes - g.used));
    g.used = std::min(kBufferBytes, g.used + consumed);
    done += take;
  }
}

void fill_random_bytes(std::span<std::byte> out) noexcept {
  fill_random(out);
}

}  // namespace tavrine_p2p_proto::crypto
