// An in-memory byte stream pair for tests: what one end writes, the other reads, within a
// bounded buffer per direction so that a slow reader holds its writer back. Works under
// `ManualRuntime` (no reactor needed).
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "masque/h2/connection.hpp"

namespace masque::h2 {

// Two connected ends; `capacity` bytes may wait unread per direction.
std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> memory_pipe(
    std::size_t capacity = 1 << 20);

}  // namespace masque::h2
