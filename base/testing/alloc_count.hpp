// Heap-allocation counters for tests and benchmarks that hold a hot path to zero allocations.
//
// Linking the `base-alloc-count` object library replaces every form of the global operator
// new and delete in the program (plain, array, sized, nothrow, aligned), all backed by malloc
// and free, so that sanitizers see matching pairs whichever form a library picks; it also
// counts C's aligned_alloc, where Asio takes its operation memory.
#pragma once

#include <cstdint>

namespace base::testing {

// Allocations through operator new since the program started, over all threads.
std::uint64_t allocations();

// Allocations made by the calling thread since it started.
std::uint64_t thread_allocations();

// Bytes currently held through operator new (usable sizes), over all threads.
std::int64_t live_heap_bytes();

}  // namespace base::testing
