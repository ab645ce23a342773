// Small helpers private to quorel-proto: the broken-invariant stop and the visitor of lambdas.
#pragma once

#include "base/fatal.hpp"

namespace quorel_proto {

// Broken invariants and caller contract violations only, never an answer to anything received.
using base::fatal;

// One visitor out of several lambdas, for std::visit over the frame and header variants.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace quorel_proto
