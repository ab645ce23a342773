// A zero-filled buffer of the gateway's flows, mapped straight from the system rather than taken
// from the heap. A page costs memory only once something is written to it, and every page goes
// back to the system when the buffer is freed. From the heap, a flow's buffer was touched whole
// when it was zeroed and, once freed, kept by the allocator: a gateway held the high mark of a
// burst of flows for as long as it ran.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace tavrine_agent::agent::gateway::userspace {

class ZeroPages {
 public:
  // Throws std::bad_alloc when the system has no room; a size of 0 maps nothing.
  explicit ZeroPages(std::size_t size);
  ~ZeroPages();
  ZeroPages(ZeroPages&& other) noexcept
      : size_(std::exchange(other.size_, 0)), data_(std::exchange(other.data_, nullptr)) {}
  ZeroPages& operator=(ZeroPages&&) = delete;

  std::size_t size() const { return size_; }
  std::uint8_t* data() const { return data_; }
  std::span<std::uint8_t> span() const { return {data_, size_}; }

 private:
  std::size_t size_;
  std::uint8_t* data_ = nullptr;
};

}  // namespace tavrine_agent::agent::gateway::userspace
