#include "tavrine-agent/agent/netif/packet_pool.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "base/fatal.hpp"

namespace tavrine_agent::agent::netif {

struct PacketPoolCore {
  std::size_t block_size;
  std::size_t max_idle;
  // One reference for the pool's owner and one per block out on lease or in flight.
  std::atomic<std::size_t> refs{1};
  std::atomic<std::size_t> allocated{0};
  std::mutex mu;
  bool closed = false;          // guarded by mu
  std::vector<struct PacketBlock*> idle;  // guarded by mu

  void release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

struct PacketBlock {
  base::detail::SharedBlock shared;
  PacketPoolCore* core;
  std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(this + 1); }

  static PacketBlock* make(PacketPoolCore* core) {
    void* mem = ::operator new(sizeof(PacketBlock) + core->block_size);
    auto* b = new (mem) PacketBlock{};
    b->core = core;
    b->shared.destroy = &PacketBlock::recycle;
    core->allocated.fetch_add(1, std::memory_order_relaxed);
    return b;
  }
  static void free(PacketBlock* b) {
    b->~PacketBlock();
    ::operator delete(b);
  }
  // The last view is gone: back to the pool, or freed once the pool is.
  static void recycle(base::detail::SharedBlock* s) noexcept {
    auto* b = reinterpret_cast<PacketBlock*>(s);
    PacketPoolCore* core = b->core;
    {
      std::lock_guard lock(core->mu);
      if (!core->closed && core->idle.size() < core->max_idle) {
        b->shared.refs.store(1, std::memory_order_relaxed);
        core->idle.push_back(b);
        b = nullptr;
      }
    }
    if (b) free(b);
    core->release();
  }
};
static_assert(offsetof(PacketBlock, shared) == 0);

PacketPool::PacketPool(std::size_t block_size, std::size_t max_idle)
    : core_(new PacketPoolCore{block_size, max_idle}) {
  core_->idle.reserve(max_idle);
}

PacketPool::~PacketPool() {
  std::vector<PacketBlock*> idle;
  {
    std::lock_guard lock(core_->mu);
    core_->closed = true;
    idle.swap(core_->idle);
  }
  for (PacketBlock* b : idle) PacketBlock::free(b);
  core_->release();
}

std::size_t PacketPool::block_size() const { return core_->block_size; }
std::size_t PacketPool::blocks_allocated() const {
  return core_->allocated.load(std::memory_order_relaxed);
}

PacketPool::Lease PacketPool::lease() {
  PacketBlock* b = nullptr;
  {
    std::lock_guard lock(core_->mu);
    if (!core_->idle.empty()) {
      b = core_->idle.back();
      core_->idle.pop_back();
    }
  }
  if (!b) b = PacketBlock::make(core_);
  core_->refs.fetch_add(1, std::memory_order_relaxed);
  Lease l;
  l.block_ = b;
  return l;
}

PacketPool::Lease::Lease(Lease&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
PacketPool::Lease& PacketPool::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    if (block_) block_->shared.release();
    block_ = std::exchange(o.block_, nullptr);
  }
  return *this;
}
PacketPool::Lease::~Lease() {
  if (block_) block_->shared.release();
}

std::span<std::uint8_t> PacketPool::Lease::buffer() const {
  return {block_->data(), block_->core->block_size};
}

Bytes PacketPool::Lease::freeze(std::size_t n) {
  if (!block_ || n > block_->core->block_size) base::fatal("packet lease frozen past its block");
  PacketBlock* b = std::exchange(block_, nullptr);
  return Bytes::adopt_block(&b->shared, b->data(), n);
}

}  // namespace tavrine_agent::agent::netif
