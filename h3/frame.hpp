// HTTP/3 frames (RFC 9114 section 7): the frame types, the writer of frame headers, the framed
// write buffer handed to a stream, and the incremental frame reader every stream kind reads with.
//
// The reader is sans-I/O and copies nothing it need not: it is given the stream's chunks one at
// a time and yields whole frames (as slices of the chunk when a frame lies inside one) or the
// pieces of a streamed frame's payload (DATA) as slices. Which frames are buffered, streamed or
// skipped, and which are refused, is the stream's policy, asked once per frame header; unknown
// frame types are skipped without being buffered, whatever their length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "h3/error.hpp"
#include "quorel-proto/bytes.hpp"

namespace h3 {

using Bytes = quorel_proto::Bytes;

namespace frame {
inline constexpr std::uint64_t kData = 0x00;
inline constexpr std::uint64_t kHeaders = 0x01;
inline constexpr std::uint64_t kCancelPush = 0x03;
inline constexpr std::uint64_t kSettings = 0x04;
inline constexpr std::uint64_t kPushPromise = 0x05;
inline constexpr std::uint64_t kGoaway = 0x07;
inline constexpr std::uint64_t kMaxPushId = 0x0d;

// Frame types of HTTP/2 that HTTP/3 reserves: receiving one is H3_FRAME_UNEXPECTED.
constexpr bool is_reserved_http2(std::uint64_t type) {
  return type == 0x02 || type == 0x06 || type == 0x08 || type == 0x09;
}
}  // namespace frame

// Identifiers of the form 0x1f * N + 0x21, which peers must ignore (frame types, setting ids,
// stream types).
constexpr bool is_grease(std::uint64_t id) {
  return id >= 0x21 && (id - 0x21) % 0x1f == 0;
}
// The grease identifier for N; N below 2^57 keeps it a varint.
constexpr std::uint64_t grease_id(std::uint64_t n) {
  return 0x1f * n + 0x21;
}

// The encoded length of a varint; values of 2^62 or more are a caller's error (fatal).
std::size_t varint_len(std::uint64_t v);
// Writes a varint at `out` (room for `varint_len(v)` bytes) and returns its length.
std::size_t put_varint(std::uint8_t* out, std::uint64_t v);
// Appends a varint.
void append_varint(std::vector<std::uint8_t>& out, std::uint64_t v);
// Appends a frame header: type, then payload length.
void append_frame_header(std::vector<std::uint8_t>& out, std::uint64_t type, std::uint64_t len);

// One write handed to a send stream: a few inline header bytes (a stream type, a frame header)
// followed by a shared payload. Building one never copies the payload and never allocates.
class WriteBuf {
 public:
  static constexpr std::size_t kMaxHead = 24;

  WriteBuf() = default;
  // A frame of `type` whose payload is `payload`.
  static WriteBuf frame(std::uint64_t type, Bytes payload);
  // A unidirectional stream's type followed by bytes already framed.
  static WriteBuf stream_type(std::uint64_t type, Bytes rest = {});
  // Bytes already framed.
  static WriteBuf raw(Bytes bytes);

  // The next unwritten contiguous piece: the header bytes first, then the payload.
  std::span<const std::uint8_t> chunk() const;
  // Marks `n` bytes of `chunk()` written. Precondition: n <= chunk().size().
  void advance(std::size_t n);
  std::size_t remaining() const {
    return (head_len_ - head_pos_) + (payload_.size() - payload_pos_);
  }
  bool has_remaining() const { return remaining() != 0; }
  // Lets go of the payload's storage once everything was written.
  void release_payload() {
    payload_ = Bytes();
    payload_pos_ = 0;
  }

 private:
  std::array<std::uint8_t, kMaxHead> head_{};
  std::uint8_t head_len_ = 0;
  std::uint8_t head_pos_ = 0;
  Bytes payload_;
  std::size_t payload_pos_ = 0;
};

// A QUIC varint read across chunk boundaries (the type of a unidirectional stream).
class VarIntReader {
 public:
  // Takes bytes from `in` starting at `*pos`, advancing it; the value once complete.
  std::optional<std::uint64_t> feed(std::span<const std::uint8_t> in, std::size_t& pos);
  bool started() const { return len_ != 0; }

 private:
  std::array<std::uint8_t, 8> buf_{};
  std::uint8_t len_ = 0;
};

class FrameReader {
 public:
  // What to do with a frame whose header was read.
  enum class Action : std::uint8_t {
    Buffer,  // collect the whole payload and yield it as one `Frame`
    Stream,  // yield the payload as it arrives, in `Data` pieces
    Skip,    // drop the payload as it arrives
  };
  struct Item {
    enum class Kind : std::uint8_t { Frame, Data };
    Kind kind;
    std::uint64_t type;
    Bytes payload;
  };

  // Hands over the stream's next chunk. Precondition: the previous chunk was consumed
  // (`needs_input()`).
  void push(Bytes chunk);
  bool needs_input() const { return pos_ >= input_.size(); }
  // True between frames: ending the stream here is clean.
  bool at_boundary() const { return state_ == State::Header && head_len_ == 0; }
  // Bytes of the current chunk not yet consumed.
  Bytes unconsumed() const { return input_.slice(pos_, input_.size() - pos_); }

  // The next item, none when the input is used up, or the policy's violation. `policy` is called
  // as `policy(type, length)` once per frame header and returns an `Action` or a `Violation`.
  template <typename Policy>
  std::expected<std::optional<Item>, Violation> next(Policy&& policy);

 private:
  enum class State : std::uint8_t { Header, Payload };
  // Collects header bytes; true once type and length are complete.
  bool read_header();

  Bytes input_;
  std::size_t pos_ = 0;
  State state_ = State::Header;
  std::array<std::uint8_t, 16> head_{};
  std::uint8_t head_len_ = 0;
  std::uint64_t type_ = 0;
  std::uint64_t remaining_ = 0;
  Action action_ = Action::Skip;
  std::vector<std::uint8_t> collected_;
};

template <typename Policy>
std::expected<std::optional<FrameReader::Item>, Violation> FrameReader::next(Policy&& policy) {
  using R = std::expected<std::optional<Item>, Violation>;
  for (;;) {
    if (state_ == State::Header) {
      if (!read_header()) return R(std::nullopt);
      std::expected<Action, Violation> a = policy(type_, remaining_);
      if (!a) return std::unexpected(std::move(a.error()));
      action_ = *a;
      state_ = State::Payload;
      collected_.clear();
      if (remaining_ == 0) {
        state_ = State::Header;
        if (action_ == Action::Buffer) return R(Item{Item::Kind::Frame, type_, Bytes()});
        continue;
      }
    }
    if (needs_input()) return R(std::nullopt);
    const std::size_t avail = input_.size() - pos_;
    const std::size_t n = remaining_ < avail ? static_cast<std::size_t>(remaining_) : avail;
    const std::size_t at = pos_;
    pos_ += n;
    remaining_ -= n;
    const bool done = remaining_ == 0;
    if (done) state_ = State::Header;
    switch (action_) {
      case Action::Skip:
        continue;
      case Action::Stream:
        return R(Item{Item::Kind::Data, type_, input_.slice(at, n)});
      case Action::Buffer:
        if (done && collected_.empty())
          return R(Item{Item::Kind::Frame, type_, input_.slice(at, n)});
        collected_.insert(collected_.end(), input_.data() + at, input_.data() + at + n);
        if (!done) continue;
        return R(Item{Item::Kind::Frame, type_, Bytes(std::move(collected_))});
    }
  }
}

}  // namespace h3
