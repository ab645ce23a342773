// Small helpers private to quorel-proto: the broken-invariant stop and the visitor of lambdas.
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

// One visitor out of several lambdas, for std::visit over the frame and header variants.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace quorel_proto
