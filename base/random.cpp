#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/fatal.hpp"

namespace base {

void random_bytes(std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    // Short reads happen for large requests and when a signal arrives mid-way.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("getrandom failed: {}", std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
}

std::uint32_t random_u32() noexcept {
  return OsRng::instance().next_u32();
}
std::uint64_t random_u64() noexcept {
  return OsRng::instance().next_u64();
}
std::uint64_t random_below(std::uint64_t bound) noexcept {
  return OsRng::instance().below(bound);
}

std::uint64_t Rng::next_u64() noexcept {
  std::uint8_t b[8];
  fill(b);
  std::uint64_t v;
  std::memcpy(&v, b, sizeof v);
  return v;
}

std::uint32_t Rng::next_u32() noexcept {
  std::uint8_t b[4];
  fill(b);
  std::uint32_t v;
  std::memcpy(&v, b, sizeof v);
  return v;
}

std::uint64_t Rng::below(std::uint64_t bound) noexcept {
  if (bound == 0) fatal("random value below 0 requested");
  // Reject the top partial range so every residue is equally likely.
  const std::uint64_t reject_from = -bound % bound;  // (2^64 - bound) mod bound = 2^64 mod bound
  for (;;) {
    const std::uint64_t v = next_u64();
    if (v >= reject_from) return v % bound;
  }
}

OsRng& OsRng::instance() noexcept {
  static OsRng rng;
  return rng;
}

void SeededRng::fill(std::span<std::uint8_t> out) noexcept {
  // SplitMix64: small, well mixed, and reproducible from one 64-bit seed.
  std::size_t i = 0;
  while (i < out.size()) {
    state_ += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    for (int k = 0; k < 8 && i < out.size(); ++k, ++i)
      out[i] = static_cast<std::uint8_t>(z >> (8 * k));
  }
}

}  // namespace base
