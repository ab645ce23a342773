// Storage for the one reactor operation that a waiter has in flight at a time (a readiness wait,
// the timer's watch, the timer re-arm post), so that arming it from a task allocates nothing:
// Asio recycles operation memory only for code running inside its reactor, and tasks run outside
// it.
//
// Allocated on the arming thread, released inside the reactor before the handler runs; an
// operation larger than the slot, or one armed while the slot is taken, falls back to the heap.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>

namespace runtime::detail {

class HandlerMemory {
 public:
  void* allocate(std::size_t size) {
    if (size <= sizeof storage_ && !in_use_.exchange(true, std::memory_order_acquire))
      return storage_;
    return ::operator new(size);
  }
  void deallocate(void* p) noexcept {
    if (p == storage_)
      in_use_.store(false, std::memory_order_release);
    else
      ::operator delete(p);
  }

 private:
  alignas(std::max_align_t) unsigned char storage_[256];
  std::atomic<bool> in_use_{false};
};

// The allocator Asio finds associated with a handler (`asio::bind_allocator`).
template <class T>
class HandlerAllocator {
 public:
  using value_type = T;
  explicit HandlerAllocator(HandlerMemory* memory) noexcept : memory_(memory) {}
  template <class U>
  HandlerAllocator(const HandlerAllocator<U>& other) noexcept : memory_(other.memory()) {}
  T* allocate(std::size_t n) { return static_cast<T*>(memory_->allocate(sizeof(T) * n)); }
  void deallocate(T* p, std::size_t) noexcept { memory_->deallocate(p); }
  HandlerMemory* memory() const noexcept { return memory_; }
  friend bool operator==(const HandlerAllocator& a, const HandlerAllocator& b) noexcept {
    return a.memory_ == b.memory_;
  }

 private:
  HandlerMemory* memory_;
};

}  // namespace runtime::detail
