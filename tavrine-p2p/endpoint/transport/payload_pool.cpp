#include "tavrine-p2p/endpoint/transport/payload_pool.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace tavrine_p2p::endpoint::transport {
namespace {

void delete_block(detail::PayloadBlock* b) noexcept {
  b->~PayloadBlock();
  ::operator delete(b);
}

detail::PayloadBlock* new_block(std::size_t capacity) {
  void* mem = ::operator new(sizeof(detail::PayloadBlock) + capacity);
  auto* b = new (mem) detail::PayloadBlock;
  b->destroy = detail::release_payload_block;
  b->capacity = capacity;
  return b;
}

}  // namespace

// The last reference went, from a `PayloadBuf` or a `Bytes` sharing the block.
void detail::release_payload_block(base::detail::SharedBlock* shared) noexcept {
  auto* b = static_cast<detail::PayloadBlock*>(shared);
  if (!b->pool) {
    delete_block(b);
    return;
  }
  // The pool may go with the last reference this block held, so the block is handed back first.
  std::shared_ptr<PayloadPool> pool = std::move(b->pool);
  pool->give_back(b);
}

void PayloadBuf::reset() noexcept {
  auto* b = std::exchange(block_, nullptr);
  size_ = 0;
  if (b) b->release();
}

std::shared_ptr<PayloadPool> PayloadPool::create() {
  auto p = std::shared_ptr<PayloadPool>(new PayloadPool());
  p->idle_.reserve(kMaxIdleBlocks);
  return p;
}

PayloadPool::~PayloadPool() {
  for (auto* b : idle_) delete_block(b);
}

PayloadBuf PayloadPool::copy(std::span<const std::uint8_t> bytes) {
  detail::PayloadBlock* b = nullptr;
  if (bytes.size() <= kBlockSize) {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        b = idle_.back();
        idle_.pop_back();
      }
      took_locked();
    }
    if (!b) b = new_block(kBlockSize);
    b->pool = shared_from_this();
  } else {
    b = new_block(bytes.size());
  }
  b->refs.store(1, std::memory_order_relaxed);
  if (!bytes.empty()) std::memcpy(b->data(), bytes.data(), bytes.size());
  return PayloadBuf(b, bytes.size());
}

void PayloadPool::took_locked() noexcept {
  most_lent_ = std::max(most_lent_, ++lent_);
  if (++copies_ < kTrimWindow) return;
  // The slack counts the blocks out now: what the pool holds in all comes back to it.
  const std::size_t keep = kTrimSlack - std::min(kTrimSlack, lent_);
  if (most_lent_ <= kTrimSlack && idle_.size() > keep) {
    const auto end = idle_.end() - static_cast<std::ptrdiff_t>(keep);
    std::for_each(idle_.begin(), end, delete_block);
    idle_.erase(idle_.begin(), end);
  }
  copies_ = 0;
  most_lent_ = lent_;
}

void PayloadPool::give_back(detail::PayloadBlock* b) noexcept {
  std::unique_lock lock(mu_);
  --lent_;
  if (idle_.size() < kMaxIdleBlocks) {
    idle_.push_back(b);
    return;
  }
  lock.unlock();
  delete_block(b);
}

std::size_t PayloadPool::idle_blocks() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace tavrine_p2p::endpoint::transport
