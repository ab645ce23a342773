// The receive buffer of a capsule stream: bytes read from the stream and not yet consumed as whole
// capsules. Chunks are appended at the back; capsules are split off the front as views of the
// same storage, so a DATAGRAM payload taken from it is never copied.
//
// Appending a chunk to an empty buffer adopts the chunk (no copy); appending behind leftover
// bytes copies both into one new block, which happens only while a capsule straddles two chunks.
// Single-owner: not for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"

namespace masque_proto {

class RecvBuffer {
 public:
  RecvBuffer() = default;
  explicit RecvBuffer(base::Bytes initial) : bytes_(std::move(initial)) {}

  void extend(base::Bytes chunk);
  void extend(std::span<const std::uint8_t> chunk);

  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  std::span<const std::uint8_t> view() const noexcept { return bytes_.span(); }
  // The buffered bytes; capsule readers split and advance it in place.
  base::Bytes& bytes() noexcept { return bytes_; }
  // Hands the buffered bytes over and leaves the buffer empty.
  base::Bytes take() noexcept { return std::move(bytes_); }
  void clear() noexcept { bytes_.clear(); }

 private:
  base::Bytes bytes_;
};

}  // namespace masque_proto
