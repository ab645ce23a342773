/*
 * Returns freed memory to the system through glibc, from a task that waits for changes to settle.
 * Notes raise a shared counter and wake the task, which compares counts to see whether anything is
 * new.
 */
#include "tavrine-agent/agent/netif/memory_trim.hpp"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "runtime/time.hpp"

namespace tavrine_agent::agent::netif {

void give_back_free_pages() {
  (void)malloc_trim(0);
}

namespace {

constexpr int kAllocatorArenas = 1;

}  // namespace

void limit_allocator_arenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  // The limit can also come from glibc's tunables, and either setting wins over the one here.
  if (const char* t = std::getenv("GLIBC_TUNABLES"); t != nullptr && std::strstr(t, "arena_max"))
    return;
  (void)mallopt(M_ARENA_MAX, kAllocatorArenas);
}

void MemoryTrim::note_change() noexcept {
  // Counted before the wake, or the woken task could find the old count and wait again.
  changes_.fetch_add(1, std::memory_order_relaxed);
  changed_.notify_one();
}

runtime::Task<void> MemoryTrim::run(std::shared_ptr<MemoryTrim> self) {
  std::uint64_t trimmed = 0;
  for (;;) {
    while (self->changes_.load(std::memory_order_relaxed) == trimmed)
      co_await self->changed_.notified();
    // Wait until a whole quiet spell passes without another change, or the longest wait.
    base::Duration waited{};
    for (std::uint64_t seen = self->changes_.load(std::memory_order_relaxed);;) {
      co_await runtime::sleep(self->quiet_);
      waited += self->quiet_;
      const std::uint64_t now = self->changes_.load(std::memory_order_relaxed);
      // With 5 s spells and a 30 s limit, the sixth spell is the last.
      if (now == seen || waited >= self->longest_) break;
      seen = now;
    }
    // Read before the trim, so a change arriving during it starts another round.
    trimmed = self->changes_.load(std::memory_order_relaxed);
    self->give_back_();
  }
}

}  // namespace tavrine_agent::agent::netif
