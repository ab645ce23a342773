// Arithmetic on counters, sizes and rates a peer can drive: it saturates instead of wrapping.
// (Durations and instants have their own saturating helpers in connection/recovery.hpp.)
#pragma once

#include <cstdint>

namespace quorel_proto {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The overflow check is the multiplication's own flag: a division to find the limit costs more
// than the product on the per-packet paths that call this.
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// A float as an unsigned count: truncated, negative and NaN to 0, saturating at the top.
inline std::uint64_t saturating_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

}  // namespace quorel_proto
