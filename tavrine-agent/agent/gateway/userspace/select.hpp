// The fair start of the workers' many-branch waits: each pass begins at a random branch and
// tries the others in cyclic order from there, so that no branch has a fixed priority.
#pragma once

#include <cstdint>

namespace tavrine_agent::agent::gateway::userspace {

class BranchPicker {
 public:
  explicit BranchPicker(std::uint64_t seed) : state_(seed | 1) {}
  std::uint32_t start(std::uint32_t branches) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<std::uint32_t>(state_ % branches);
  }

 private:
  std::uint64_t state_;
};

}  // namespace tavrine_agent::agent::gateway::userspace
