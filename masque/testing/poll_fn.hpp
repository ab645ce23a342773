// A future out of a poll function, for tests that await one operation on a runtime.
#pragma once

#include <utility>

#include "runtime/poll.hpp"

namespace masque::testing {

template <typename F>
struct PollFn {
  F f;
  auto poll(runtime::Context& cx) { return f(cx); }
};
template <typename F>
PollFn<F> poll_fn(F f) {
  return PollFn<F>{std::move(f)};
}

}  // namespace masque::testing
