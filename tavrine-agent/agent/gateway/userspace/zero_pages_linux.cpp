/*
 * Backs ZeroPages with private anonymous mappings, which the kernel supplies zero-filled.
 */
#include <sys/mman.h>

#include <new>

#include "tavrine-agent/agent/gateway/userspace/zero_pages.hpp"

namespace tavrine_agent::agent::gateway::userspace {

ZeroPages::ZeroPages(std::size_t size) : size_(size) {
  if (size_ == 0) return;
  void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(p);
}

ZeroPages::~ZeroPages() {
  // Null after a move or for size 0, when there is nothing to unmap.
  if (data_ != nullptr) ::munmap(data_, size_);
}

}  // namespace tavrine_agent::agent::gateway::userspace
