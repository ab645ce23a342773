// gRPC length-prefixed message frames: 1 flag byte (0 or 1), 4-byte big-endian length, message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "rpc/grpc/status.hpp"
#include "rpc/protobuf/table.hpp"

namespace rpc::grpc {

inline constexpr std::size_t kDefaultMaxReceive = 4194304;
inline constexpr std::uint64_t kMaxFrameLength = 0xffffffffull;

// Splits a request or response body into message frames. Nothing is allocated per frame: the
// returned span points into the decoder's buffer and is valid until the next feed() or next().
// The buffer holds at most one frame plus what one feed() brought.
class FrameDecoder {
 public:
  explicit FrameDecoder(std::size_t max_message = kDefaultMaxReceive) : max_(max_message) {}

  void feed(std::span<const std::uint8_t> bytes);

  // A complete message, nothing yet (std::nullopt), or the status of a bad prefix: a set
  // compressed flag (we accept no compression), an unknown flag, or a length over the limit,
  // which is reported as soon as the prefix is in, before the message bytes arrive.
  std::expected<std::optional<std::span<const std::uint8_t>>, Status> next();

  // True when bytes of an unfinished frame are buffered (the body must not end here).
  bool mid_frame() const { return pos_ < buf_.size(); }

 private:
  std::size_t max_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
};

// Appends one frame holding the encoding of msg. Fails with ResourceExhausted when the message is
// longer than a frame can say, or OutOfRange when it is over max_send.
std::expected<void, Status> append_frame(std::vector<std::uint8_t>& out,
                                         const protobuf::MessageTable& table, const void* msg,
                                         std::optional<std::size_t> max_send = std::nullopt);

}  // namespace rpc::grpc
