// The endpoint's sources lock their shared state through this: a poisoned lock there means a
// holder failed halfway through a change, which the endpoint cannot recover from.
#pragma once

#include <utility>

#include "base/fatal.hpp"
#include "base/poison_mutex.hpp"

namespace tavrine_p2p::endpoint {

// The guard of `m`; ends the process with the lock's poison text when it is poisoned.
template <typename T>
auto must_lock(base::PoisonMutex<T>& m) {
  auto g = m.lock();
  if (!g) base::fatal(g.error().message());
  return std::move(*g);
}

}  // namespace tavrine_p2p::endpoint
