/*
 * Cuts received bytes into gRPC messages and frames outgoing ones. feed() collects bytes in buf_
 * and next() moves pos_ past one whole frame per call, so a caller repeats next() after each
 * feed() until it gives nothing or an error. append_frame() encodes straight into the caller's
 * buffer and, when it returns an error, cuts that buffer back to its former size.
 */
#include "rpc/grpc/framing.hpp"

#include <fmt/format.h>

#include <cstring>

#include "rpc/protobuf/codec.hpp"

namespace rpc::grpc {

void FrameDecoder::feed(std::span<const std::uint8_t> bytes) {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 65536 && pos_ * 2 > buf_.size()) {
    // Moves fewer bytes than it drops: with pos_ 70000 of 100000, 30000 bytes shift down. Erasing
    // after every frame would copy the tail each time.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

std::expected<std::optional<std::span<const std::uint8_t>>, Status> FrameDecoder::next() {
  std::size_t avail = buf_.size() - pos_;
  // pos_ stays put here and on every error, so a later call reads the same prefix again and a bad
  // one keeps failing.
  if (avail < 5) return std::nullopt;
  const std::uint8_t* p = buf_.data() + pos_;
  if (p[0] == 1) {
    return std::unexpected(Status(Code::Internal,
                                  "protocol error: received message with compressed-flag but no "
                                  "grpc-encoding was specified"));
  }
  if (p[0] != 0) {
    return std::unexpected(Status(
        Code::Internal, fmt::format("protocol error: received message with invalid compression "
                                    "flag: {} (valid flags are 0 and 1), while sending request",
                                    p[0])));
  }
  // Big-endian: 00 00 01 2C gives 256 + 44 = 300.
  std::size_t len = (std::size_t{p[1]} << 24) | (std::size_t{p[2]} << 16) |
                    (std::size_t{p[3]} << 8) | std::size_t{p[4]};
  if (len > max_) {
    return std::unexpected(Status(
        Code::OutOfRange,
        fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} "
                    "bytes",
                    len, max_)));
  }
  if (avail < 5 + len) return std::nullopt;
  pos_ += 5 + len;
  return std::span<const std::uint8_t>(p + 5, len);
}

std::expected<void, Status> append_frame(std::vector<std::uint8_t>& out,
                                         const protobuf::MessageTable& table, const void* msg,
                                         std::optional<std::size_t> max_send) {
  // Encoded once behind a room for the prefix, which is filled in when the length is known.
  const std::size_t start = out.size();
  out.resize(start + 5);
  (void)protobuf::encode(table, msg, out);
  const std::size_t len = out.size() - start - 5;
  if (len > kMaxFrameLength) {
    // Frames already in `out` before this call stay intact.
    out.resize(start);
    return std::unexpected(
        Status(Code::ResourceExhausted,
               fmt::format("Cannot return body with more than 4GB of data but got {} bytes", len)));
  }
  if (max_send && len > *max_send) {
    out.resize(start);
    return std::unexpected(Status(
        Code::OutOfRange,
        fmt::format("Error, encoded message length too large: found {} bytes, the limit is: {} "
                    "bytes",
                    len, *max_send)));
  }
  // Taken only now, because encoding can grow `out` and move its storage.
  std::uint8_t* prefix = out.data() + start;
  prefix[0] = 0;
  prefix[1] = static_cast<std::uint8_t>(len >> 24);
  prefix[2] = static_cast<std::uint8_t>(len >> 16);
  prefix[3] = static_cast<std::uint8_t>(len >> 8);
  prefix[4] = static_cast<std::uint8_t>(len);
  return {};
}

}  // namespace rpc::grpc
