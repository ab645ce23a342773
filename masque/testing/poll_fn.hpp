// A future out of a poll function, for tests that await one operation on a runtime.
#pragma once

#include "runtime/poll.hpp"

namespace masque::testing {

using runtime::poll_fn;
using runtime::PollFn;

}  // namespace masque::testing
