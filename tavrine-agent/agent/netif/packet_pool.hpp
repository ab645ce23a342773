// Recycled packet buffers, so that a steady stream of packets read from the TUN device allocates
// nothing: a packet is a view into a pooled store, and a store is used again once every view of
// it is gone, on whatever thread that happens (a QUIC send may hold a packet after the pass that
// read it).
//
// The pool keeps what a burst needed until it is told the reads went quiet (`trim`): a busy
// stream leases only stores it already has, and an idle one does not hold a burst's worth.
//
// One owner leases and trims (the driver task); views may be dropped anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "quorel-proto/bytes.hpp"

namespace tavrine_agent::agent::netif {

using Bytes = quorel_proto::Bytes;

class PacketPool {
 public:
  // Stores of `block_size` bytes; at most `max_stores` are kept for reuse.
  PacketPool(std::size_t block_size, std::size_t max_stores);

  // A store of `block_size()` bytes that nobody else holds.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept
        : store_(std::move(other.store_)), bytes_(std::exchange(other.bytes_, nullptr)) {}
    Lease& operator=(Lease&& other) noexcept {
      store_ = std::move(other.store_);
      bytes_ = std::exchange(other.bytes_, nullptr);
      return *this;
    }
    std::span<std::uint8_t> buffer() const { return {bytes_->data(), bytes_->size()}; }
    explicit operator bool() const { return bytes_ != nullptr; }
    // The first n bytes as a packet; the lease is used up.
    Bytes freeze(std::size_t n);

   private:
    friend class PacketPool;
    quorel_proto::StoreRef store_;
    // Taken while the pool's reference was the only one: nobody else reads or writes it until
    // the lease is frozen.
    std::vector<std::uint8_t>* bytes_ = nullptr;
  };
  Lease lease();
  // Lets go of the stores nobody holds beyond `keep` of them; stores still viewed stay pooled.
  // The next burst past what is left allocates again, so call it only once leases went quiet.
  void trim(std::size_t keep);
  std::size_t block_size() const { return block_size_; }
  // Stores allocated so far, and those pooled now (for tests and benchmarks).
  std::size_t stores_allocated() const { return allocated_; }
  std::size_t stores_pooled() const { return stores_.size(); }

 private:
  std::size_t block_size_;
  std::size_t max_stores_;
  std::vector<quorel_proto::StoreRef> stores_;
  std::size_t cursor_ = 0;
  std::size_t allocated_ = 0;
};

}  // namespace tavrine_agent::agent::netif
