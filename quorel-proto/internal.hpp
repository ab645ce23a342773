// Small helpers private to quorel-proto: the broken-invariant stop.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quorel_proto {

// Stops the program with a diagnostic: broken invariants and caller contract violations only,
// never an answer to anything received.
[[noreturn]] inline void fatal(std::string_view message) {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace quorel_proto
