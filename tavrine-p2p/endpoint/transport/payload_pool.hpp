// Reference-counted datagram buffers drawn from a pool, so that the tunnel send path copies each
// segment into storage it reuses instead of allocating per datagram.
//
// A `PayloadBuf` may be copied, read and released on any thread; a block returns to its pool when
// the last copy goes (the pool stays alive while any of its blocks is out). Segments larger than
// a block get storage of their own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.hpp"

namespace tavrine_p2p::endpoint::transport {

class PayloadPool;

namespace detail {
// Counted like the storage of `base::Bytes`, so a buffer can be handed on as one.
struct PayloadBlock : base::detail::SharedBlock {
  std::shared_ptr<PayloadPool> pool;  // null for an oversized block, which is freed
  std::size_t capacity = 0;
  std::uint8_t* data() noexcept { return reinterpret_cast<std::uint8_t*>(this + 1); }
};
// Frees the block, or hands it back to its pool, once its last reference went.
void release_payload_block(base::detail::SharedBlock* block) noexcept;
}  // namespace detail

class PayloadBuf {
 public:
  PayloadBuf() noexcept = default;
  PayloadBuf(const PayloadBuf& o) noexcept : block_(o.block_), size_(o.size_) {
    if (block_) block_->retain();
  }
  PayloadBuf(PayloadBuf&& o) noexcept
      : block_(std::exchange(o.block_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  PayloadBuf& operator=(PayloadBuf o) noexcept {
    std::swap(block_, o.block_);
    std::swap(size_, o.size_);
    return *this;
  }
  ~PayloadBuf() { reset(); }

  std::span<const std::uint8_t> span() const noexcept {
    return block_ ? std::span<const std::uint8_t>(block_->data(), size_)
                  : std::span<const std::uint8_t>();
  }
  std::size_t size() const noexcept { return size_; }
  void reset() noexcept;
  // The same bytes as `Bytes`, sharing the block (which returns to its pool when the last of
  // either goes).
  base::Bytes to_bytes() const noexcept {
    return block_ ? base::Bytes::share(block_, span()) : base::Bytes();
  }

 private:
  friend class PayloadPool;
  PayloadBuf(detail::PayloadBlock* b, std::size_t size) noexcept : block_(b), size_(size) {}
  detail::PayloadBlock* block_ = nullptr;
  std::size_t size_ = 0;
};

class PayloadPool : public std::enable_shared_from_this<PayloadPool> {
 public:
  static constexpr std::size_t kBlockSize = 2048;
  static constexpr std::size_t kMaxIdleBlocks = 1024;
  // Once no more than the slack were lent at once through a whole window of copies, the idle
  // blocks beyond the slack go: a burst through a relay (a mesh coming up, a transfer) does not
  // leave its blocks with a tunnel that went quiet, and a busy one keeps what its flights take.
  static constexpr std::size_t kTrimWindow = 128;  // copies
  static constexpr std::size_t kTrimSlack = 16;    // blocks

  static std::shared_ptr<PayloadPool> create();
  ~PayloadPool();

  // A buffer holding a copy of `bytes`.
  PayloadBuf copy(std::span<const std::uint8_t> bytes);
  std::size_t idle_blocks();

 private:
  friend void detail::release_payload_block(base::detail::SharedBlock*) noexcept;
  PayloadPool() = default;
  void give_back(detail::PayloadBlock* b) noexcept;

  void took_locked() noexcept;

  std::mutex mu_;                            // guards all below
  std::vector<detail::PayloadBlock*> idle_;  // the coldest first
  std::size_t lent_ = 0;                     // pooled blocks out
  std::size_t most_lent_ = 0;                // in this window
  std::size_t copies_ = 0;                   // in this window
};

}  // namespace tavrine_p2p::endpoint::transport
