// Comparison for secrets (reset tokens): the time taken does not depend on where inputs differ.
#pragma once

#include <cstdint>
#include <span>

#include "quorel-proto/internal.hpp"

namespace quorel_proto {

// Both inputs must have the same length; unequal lengths are a programming error.
inline bool constant_time_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) fatal("assertion failed: a.len() == b.len()");
  volatile std::uint8_t acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) acc = acc | static_cast<std::uint8_t>(a[i] ^ b[i]);
  return acc == 0;
}

}  // namespace quorel_proto
