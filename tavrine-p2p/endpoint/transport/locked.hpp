// The transport's sources take their locks through this: a poisoned one is a fault they do not
// recover from.
#pragma once

#include <expected>
#include <utility>

#include "base/fatal.hpp"
#include "base/poison_mutex.hpp"

namespace tavrine_p2p::endpoint::transport {

// The guard a lock() call returned; ends the process when the lock was poisoned.
template <typename Guard>
Guard locked(std::expected<Guard, base::PoisonError> g) {
  if (!g) base::fatal("poisoned");
  return std::move(*g);
}

}  // namespace tavrine_p2p::endpoint::transport
