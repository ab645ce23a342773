/*
 * Keeps emptied vectors on a stack behind one mutex: takes pop the latest returned from the back,
 * while trimming frees from the front, where the longest unused lie. Every take, single or batch,
 * calls took_locked before unlocking, and that drives the trimming. Bytes are copied outside the
 * lock.
 */
#include "quorel-proto/buffer_pool.hpp"

#include <algorithm>
#include <utility>

namespace quorel_proto {

BufferPool::BufferPool(std::size_t buffer_capacity, std::size_t max_kept)
    : capacity_(buffer_capacity), max_kept_(max_kept) {
  // Reserved up front, so that giving back never grows the free list.
  free_.reserve(max_kept_);
}

void BufferPool::took_locked() {
  low_water_ = std::min(low_water_, free_.size());
  if (++takes_ < kTrimWindow) return;
  if (low_water_ > kTrimSlack) {
    // With 600 kept and one taken at a time, low_water_ is 599: 567 are freed and 32 stay.
    const auto unused = static_cast<std::ptrdiff_t>(low_water_ - kTrimSlack);
    free_.erase(free_.begin(), free_.begin() + unused);
  }
  takes_ = 0;
  low_water_ = free_.size();
}

std::vector<std::uint8_t> BufferPool::filled(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> buf;
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      buf = std::move(free_.back());
      free_.pop_back();
    }
    // Runs after the pop, so low_water_ leaves out the buffer just taken.
    took_locked();
  }
  fill(buf, bytes);
  return buf;
}

void BufferPool::give(std::vector<std::uint8_t>&& buf) {
  if (buf.capacity() < capacity_) return;
  buf.clear();
  std::lock_guard lock(mutex_);
  if (free_.size() < max_kept_) free_.push_back(std::move(buf));
}

void BufferPool::take(std::size_t n, std::vector<std::vector<std::uint8_t>>& into) {
  n = std::min(n, into.capacity() - into.size());
  std::lock_guard lock(mutex_);
  for (; n > 0 && !free_.empty(); --n) {
    into.push_back(std::move(free_.back()));
    free_.pop_back();
  }
  took_locked();
}

void BufferPool::fill(std::vector<std::uint8_t>& buf, std::span<const std::uint8_t> bytes) const {
  // Without this reserve, a short datagram could leave storage below capacity_, which give would
  // refuse.
  if (buf.capacity() < bytes.size()) buf.reserve(std::max(capacity_, bytes.size()));
  buf.assign(bytes.begin(), bytes.end());
}

void BufferPool::give_all(std::vector<std::vector<std::uint8_t>>& bufs) {
  for (auto& b : bufs) b.clear();
  {
    std::lock_guard lock(mutex_);
    for (auto& b : bufs) {
      // Buffers left in bufs are freed by the final clear, after unlocking.
      if (free_.size() == max_kept_) break;
      if (b.capacity() >= capacity_) free_.push_back(std::move(b));
    }
  }
  bufs.clear();
}

std::size_t BufferPool::kept() const {
  std::lock_guard lock(mutex_);
  return free_.size();
}

}  // namespace quorel_proto
