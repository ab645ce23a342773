// Storage for the reactor operations that a waiter has in flight at a time (a readiness wait, the
// timer re-arm post, the timer's wait and the cancelled waits it replaced), so that arming one
// from a task allocates nothing: Asio recycles operation memory only for code running inside its
// reactor, and tasks run outside it.
//
// Allocated on the arming thread, released inside the reactor before the handler runs; an
// operation larger than a slot, or one armed while every slot is taken, falls back to the heap.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>

namespace runtime::detail {

template <std::size_t Slots>
class HandlerSlots {
 public:
  void* allocate(std::size_t size) {
    if (size <= kSlotSize)
      for (std::size_t i = 0; i < Slots; ++i)
        if (!in_use_[i].exchange(true, std::memory_order_acquire)) return storage_[i];
    return ::operator new(size);
  }
  void deallocate(void* p) noexcept {
    for (std::size_t i = 0; i < Slots; ++i)
      if (p == storage_[i]) {
        in_use_[i].store(false, std::memory_order_release);
        return;
      }
    ::operator delete(p);
  }

 private:
  static constexpr std::size_t kSlotSize = 256;
  alignas(std::max_align_t) unsigned char storage_[Slots][kSlotSize];
  std::atomic<bool> in_use_[Slots] = {};
};

using HandlerMemory = HandlerSlots<1>;

// The allocator Asio finds associated with a handler (`asio::bind_allocator`).
template <class T, class Memory = HandlerMemory>
class HandlerAllocator {
 public:
  using value_type = T;
  explicit HandlerAllocator(Memory* memory) noexcept : memory_(memory) {}
  template <class U>
  HandlerAllocator(const HandlerAllocator<U, Memory>& other) noexcept : memory_(other.memory()) {}
  T* allocate(std::size_t n) { return static_cast<T*>(memory_->allocate(sizeof(T) * n)); }
  void deallocate(T* p, std::size_t) noexcept { memory_->deallocate(p); }
  Memory* memory() const noexcept { return memory_; }
  friend bool operator==(const HandlerAllocator& a, const HandlerAllocator& b) noexcept {
    return a.memory_ == b.memory_;
  }

 private:
  Memory* memory_;
};

}  // namespace runtime::detail
