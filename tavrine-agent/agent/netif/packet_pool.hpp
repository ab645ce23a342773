// Recycled packet buffers, so that a steady stream of packets read from the TUN device allocates
// nothing: a packet is a `Bytes` view into a pooled block, and the block goes back to the pool
// when the last view of it is dropped, on whatever thread that happens (a QUIC send may hold a
// packet after the pass that read it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"

namespace tavrine_agent::agent::netif {

using base::Bytes;

class PacketPool {
 public:
  // Blocks of `block_size` bytes; at most `max_idle` are kept for reuse.
  PacketPool(std::size_t block_size, std::size_t max_idle);
  ~PacketPool();
  PacketPool(const PacketPool&) = delete;
  PacketPool& operator=(const PacketPool&) = delete;

  // A writable buffer of `block_size()` bytes; `freeze(n)` turns its first n bytes into a packet.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept;
    Lease& operator=(Lease&& o) noexcept;
    ~Lease();
    std::span<std::uint8_t> buffer() const;
    explicit operator bool() const { return block_ != nullptr; }
    Bytes freeze(std::size_t n);

   private:
    friend class PacketPool;
    struct PacketBlock* block_ = nullptr;
  };
  Lease lease();
  std::size_t block_size() const;
  // Blocks allocated so far (for tests and benchmarks).
  std::size_t blocks_allocated() const;

 private:
  struct PacketPoolCore* core_;
};

}  // namespace tavrine_agent::agent::netif
