// Reused storage for received datagrams. The endpoint's receive loop fills a buffer taken from
// the pool with each datagram it routes; the connection that consumes the datagram hands back
// the storage of a packet once nothing reads it any more (its store is `exclusive` to the
// connection again, so the readers' last reads happen before the next fill). In steady state no
// datagram costs a heap allocation on its way from the socket to the application.
//
// Threads: any thread may take and give at once (the receive loop and every connection driver).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace quorel_proto {

class BufferPool {
 public:
  // Buffers come with `buffer_capacity` bytes reserved; at most `max_kept` are kept for reuse.
  BufferPool(std::size_t buffer_capacity, std::size_t max_kept);
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer holding a copy of `bytes`: kept storage when some is free and large enough, new
  // storage otherwise.
  std::vector<std::uint8_t> filled(std::span<const std::uint8_t> bytes);
  // Keeps `buf`'s storage for a later `filled`; storage that is too small, or beyond what the
  // pool keeps, is freed.
  void give(std::vector<std::uint8_t>&& buf);

  // The same for a batch under one lock: `take` moves up to `n` kept buffers onto `into`
  // (never past its capacity, so that it does not allocate), `fill` copies `bytes` into one of
  // them (or into empty storage, which it then allocates), and `give_all` keeps the storage of
  // every buffer in `bufs` and leaves `bufs` empty.
  void take(std::size_t n, std::vector<std::vector<std::uint8_t>>& into);
  void fill(std::vector<std::uint8_t>& buf, std::span<const std::uint8_t> bytes) const;
  void give_all(std::vector<std::vector<std::uint8_t>>& bufs);

  std::size_t kept() const;

  // Storage that lay unused through a whole window of takes is more than the traffic needs: all
  // but a slack of it is freed at the window's end, so that a burst's buffers do not stay with an
  // endpoint that went quiet. What was taken in the window stays, so steady traffic keeps what
  // it uses and goes on without allocating.
  static constexpr std::size_t kTrimWindow = 128;  // takes
  static constexpr std::size_t kTrimSlack = 32;    // buffers

 private:
  void took_locked();

  const std::size_t capacity_;
  const std::size_t max_kept_;
  mutable std::mutex mutex_;
  // All guarded by mutex_.
  std::vector<std::vector<std::uint8_t>> free_;  // the coldest first
  std::size_t takes_ = 0;                        // in this window
  std::size_t low_water_ = SIZE_MAX;             // the fewest kept at a take in this window
};

}  // namespace quorel_proto
