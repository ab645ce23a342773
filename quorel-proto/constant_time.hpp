// Comparison for secrets (reset tokens): the time taken does not depend on where inputs differ.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "quorel-proto/internal.hpp"

namespace quorel_proto {

// Both inputs must have the same length; unequal lengths are a programming error.
inline bool constant_time_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) fatal("assertion failed: a.len() == b.len()");
  // Eight bytes a step in a register; the empty asm hides the accumulator from the optimiser,
  // which could otherwise stop at the first difference. A volatile byte accumulator did the same
  // through memory, and every received packet paid for it (2% of a receiver's time).
  std::uint64_t acc = 0;
  std::size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    acc |= x ^ y;
    asm volatile("" : "+r"(acc));
  }
  for (; i < a.size(); ++i) {
    acc |= static_cast<std::uint64_t>(a[i] ^ b[i]);
    asm volatile("" : "+r"(acc));
  }
  return acc == 0;
}

}  // namespace quorel_proto
