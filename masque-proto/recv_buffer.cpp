/*
 * Appends a chunk to the unread bytes, taking over an owned chunk when nothing is buffered and
 * joining old and new otherwise.
 */
#include "masque-proto/recv_buffer.hpp"

#include "base/fatal.hpp"

namespace masque_proto {

void RecvBuffer::extend(base::Bytes chunk) {
  if (chunk.empty()) return;
  if (bytes_.empty()) {
    bytes_ = std::move(chunk);
    return;
  }
  extend(chunk.span());
}

void RecvBuffer::extend(std::span<const std::uint8_t> chunk) {
  if (chunk.empty()) return;
  if (bytes_.empty()) {
    bytes_ = base::Bytes::copy_from(chunk);
    return;
  }
  base::BytesMut joined(bytes_.size() + chunk.size());
  // The old bytes go in first, which keeps stream order.
  if (!joined.put(bytes_.span()) || !joined.put(chunk)) {
    base::fatal("receive buffers carry no write limit");
  }
  bytes_ = joined.freeze();
}

}  // namespace masque_proto
