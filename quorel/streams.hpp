// The two halves of one QUIC stream. They hold no data: every operation locks the connection
// state, works on the protocol stream and either returns at once or leaves the task's waker
// where the connection driver finds it when the stream becomes writable or readable again.
//
// Dropping a `SendStream` finishes the stream unless it already ended; dropping a `RecvStream`
// before its end asks the peer to stop sending (code 0). Each half is used by one task at a time;
// the two halves may be used from different tasks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "quorel-proto/streams/assembler.hpp"
#include "quorel/connection.hpp"

namespace quorel {

struct StreamWriteError {
  enum class Kind : std::uint8_t { Stopped, ConnectionLost, ClosedStream, ZeroRttRejected };
  Kind kind;
  std::uint64_t error_code = 0;          // Stopped
  std::optional<ConnectionError> error;  // ConnectionLost
  // "sending stopped by peer: error {}", "connection lost", "closed stream", "0-RTT rejected".
  std::string to_string() const;
};

struct StreamReadError {
  enum class Kind : std::uint8_t { Reset, ConnectionLost, ClosedStream, ZeroRttRejected };
  Kind kind;
  std::uint64_t error_code = 0;          // Reset
  std::optional<ConnectionError> error;  // ConnectionLost
  // "stream reset by peer: error {}", "connection lost", "closed stream", "0-RTT rejected".
  std::string to_string() const;
};

class SendStream {
 public:
  SendStream(ConnectionRef conn, StreamId id, bool is_0rtt)
      : conn_(std::move(conn)), stream_(id), is_0rtt_(is_0rtt) {}
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&&) = delete;
  ~SendStream();

  // Ready with the number of bytes taken (possibly fewer than offered) or an error; pending while
  // flow control or the send buffer has no room.
  runtime::Poll<std::expected<std::size_t, StreamWriteError>> poll_write(
      runtime::Context& cx, std::span<const std::uint8_t> data);
  auto write(std::span<const std::uint8_t> data) {
    struct Write {
      SendStream* self;
      std::span<const std::uint8_t> data;
      auto poll(runtime::Context& cx) { return self->poll_write(cx, data); }
    };
    return Write{this, data};
  }
  // Ends the stream after the buffered data; dropping the half does the same.
  std::expected<void, StreamWriteError> finish();
  std::expected<void, StreamWriteError> reset(VarInt error_code);

  StreamId id() const { return stream_; }

 private:
  ConnectionRef conn_;
  StreamId stream_;
  bool is_0rtt_;
  bool ended_ = false;  // finish or reset was called
};

// What one read yields: a chunk, or the end of the stream (none).
using ReadChunk = std::optional<quorel_proto::Chunk>;

class RecvStream {
 public:
  RecvStream(ConnectionRef conn, StreamId id, bool is_0rtt)
      : conn_(std::move(conn)), stream_(id), is_0rtt_(is_0rtt) {}
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&&) = delete;
  ~RecvStream();

  // Ready with a chunk of at most `max_length` bytes, the end of the stream (none), or an error.
  runtime::Poll<std::expected<ReadChunk, StreamReadError>> poll_read(runtime::Context& cx,
                                                                      std::size_t max_length,
                                                                      bool ordered);
  auto read_chunk(std::size_t max_length, bool ordered = true) {
    struct Read {
      RecvStream* self;
      std::size_t max_length;
      bool ordered;
      auto poll(runtime::Context& cx) { return self->poll_read(cx, max_length, ordered); }
    };
    return Read{this, max_length, ordered};
  }
  // Asks the peer to stop sending; `ClosedStream` when the stream is already closed.
  std::expected<void, StreamReadError> stop(VarInt error_code);

  StreamId id() const { return stream_; }

 private:
  std::optional<std::uint64_t> reset_;
  ConnectionRef conn_;
  StreamId stream_;
  bool is_0rtt_;
  bool all_data_read_ = false;
};

}  // namespace quorel
