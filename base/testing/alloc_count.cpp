/*
 * Replaces the program's global operator new and delete with malloc-backed versions that count as
 * they go. The operators funnel into allocate, allocate_aligned and release, which update a
 * process-wide allocation count, a per-thread one and the bytes now held; aligned_alloc does its
 * own counting. The shared counters use relaxed atomics because nobody infers the state of other
 * memory from them. To measure a piece of code, read a counter before and after it and compare.
 */
#include "base/testing/alloc_count.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

// The replacements pair malloc with free, which GCC cannot see through the inlined operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::uint64_t> g_allocations{0};
// Signed, so deleting a block that was never counted gives a negative figure instead of wrapping
// to a huge one.
std::atomic<std::int64_t> g_live_bytes{0};
// Needs no atomic, as each thread has its own copy, starting at 0.
thread_local std::uint64_t t_allocations = 0;

void note_allocation(void* p) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  ++t_allocations;
  // The usable size can exceed the request. release measures the block the same way, so the two
  // cancel without the size being stored.
  g_live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)),
                         std::memory_order_relaxed);
}

void* allocate(std::size_t n) noexcept {
  // malloc(0) may return null, which the throwing operators would report as bad_alloc.
  void* p = std::malloc(n ? n : 1);
  if (p) note_allocation(p);
  return p;
}

void* allocate_aligned(std::size_t n, std::align_val_t align) noexcept {
  const auto a = static_cast<std::size_t>(align);
  void* p = memalign(a, n ? n : 1);
  if (p) note_allocation(p);
  return p;
}

void release(void* p) noexcept {
  if (!p) return;
  // Must come before free: afterwards the block can no longer be asked its size.
  g_live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)),
                         std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

namespace base::testing {

std::uint64_t allocations() {
  return g_allocations.load(std::memory_order_relaxed);
}

std::uint64_t thread_allocations() {
  return t_allocations;
}

std::int64_t live_heap_bytes() {
  return g_live_bytes.load(std::memory_order_relaxed);
}

}  // namespace base::testing

void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return allocate(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = allocate_aligned(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
  if (void* p = allocate_aligned(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_aligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_aligned(n, a);
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
// The alignment is not needed here, since memory from memalign goes back through plain free.
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

// Asio takes its operation memory from aligned_alloc, not operator new, and frees it with free:
// counted as an allocation, left out of the live bytes.
extern "C" void* aligned_alloc(std::size_t align, std::size_t n) noexcept {
  void* p = memalign(align, n);
  if (p) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    ++t_allocations;
  }
  return p;
}
