/*
 * Lets tasks write to and read from QUIC streams by calling the protocol state under the
 * connection lock. Operations check whether 0-RTT was rejected, act on their stream, and wake the
 * connection driver when there may be something to send. A read or write that cannot go on leaves
 * its waker in the shared state under the stream id and returns pending. Dropping a half that is
 * still open closes it: a sender finishes, a receiver stops.
 */
#include "quorel/streams.hpp"

#include <fmt/format.h>

namespace quorel {
namespace {

StreamWriteError write_error(StreamWriteError::Kind k, std::uint64_t code = 0) {
  return StreamWriteError{k, code, std::nullopt};
}
StreamReadError read_error(StreamReadError::Kind k, std::uint64_t code = 0) {
  return StreamReadError{k, code, std::nullopt};
}

}  // namespace

std::string StreamWriteError::to_string() const {
  switch (kind) {
    case Kind::Stopped:
      return fmt::format("sending stopped by peer: error {}", error_code);
    case Kind::ConnectionLost:
      return "connection lost";
    case Kind::ClosedStream:
      return "closed stream";
    case Kind::ZeroRttRejected:
      break;
  }
  return "0-RTT rejected";
}

std::string StreamReadError::to_string() const {
  switch (kind) {
    case Kind::Reset:
      return fmt::format("stream reset by peer: error {}", error_code);
    case Kind::ConnectionLost:
      return "connection lost";
    case Kind::ClosedStream:
      return "closed stream";
    case Kind::ZeroRttRejected:
      break;
  }
  return "0-RTT rejected";
}

// ---- send half ------------------------------------------------------------------------------

runtime::Poll<std::expected<std::size_t, StreamWriteError>> SendStream::poll_write(
    runtime::Context& cx, std::span<const std::uint8_t> data) {
  using Out = std::expected<std::size_t, StreamWriteError>;
  using K = StreamWriteError::Kind;
  auto g = conn_->lock();
  State& s = *g;
  // Tested ahead of `s.error`, so a rejected 0-RTT stream reports the rejection even if the
  // connection is lost as well, and its id does not reach the protocol state.
  if (is_0rtt_ && s.zero_rtt_rejected()) return Out(std::unexpected(write_error(K::ZeroRttRejected)));
  if (s.error)
    return Out(std::unexpected(StreamWriteError{K::ConnectionLost, 0, s.error}));
  auto r = s.inner->send_stream(stream_).write(data);
  if (r) {
    s.wake_driver();
    return Out(*r);
  }
  switch (r.error().kind) {
    case quorel_proto::WriteError::Kind::Blocked: {
      // One waker per stream, and the latest poll wins. The lock has been held since the write was
      // refused, so the state cannot change before the waker is in place; `will_wake` spares a
      // copy when the same task polls again.
      auto& w = s.blocked_writers[stream_];
      if (!w.will_wake(cx.waker())) w = cx.waker();
      return runtime::pending;
    }
    case quorel_proto::WriteError::Kind::Stopped:
      return Out(std::unexpected(write_error(K::Stopped, r.error().error_code)));
    case quorel_proto::WriteError::Kind::ClosedStream:
      break;
  }
  return Out(std::unexpected(write_error(K::ClosedStream)));
}

std::expected<void, StreamWriteError> SendStream::finish() {
  using K = StreamWriteError::Kind;
  auto g = conn_->lock();
  State& s = *g;
  if (is_0rtt_ && s.zero_rtt_rejected()) return std::unexpected(write_error(K::ZeroRttRejected));
  if (s.error) return std::unexpected(StreamWriteError{K::ConnectionLost, 0, s.error});
  auto r = s.inner->send_stream(stream_).finish();
  if (!r) {
    if (r.error().kind == quorel_proto::FinishError::Kind::Stopped)
      return std::unexpected(write_error(K::Stopped, r.error().error_code));
    return std::unexpected(write_error(K::ClosedStream));
  }
  // Keeps the destructor from finishing the stream a second time.
  ended_ = true;
  s.wake_driver();
  return {};
}

std::expected<void, StreamWriteError> SendStream::reset(VarInt error_code) {
  using K = StreamWriteError::Kind;
  auto g = conn_->lock();
  State& s = *g;
  if (is_0rtt_ && s.zero_rtt_rejected()) return std::unexpected(write_error(K::ZeroRttRejected));
  if (s.error) return std::unexpected(StreamWriteError{K::ConnectionLost, 0, s.error});
  auto r = s.inner->send_stream(stream_).reset(error_code);
  if (!r) return std::unexpected(write_error(K::ClosedStream));
  ended_ = true;
  s.wake_driver();
  return {};
}

SendStream::~SendStream() {
  if (!conn_) return;
  auto g = conn_->lock();
  State& s = *g;
  // Done before the early return below, so the entry goes away even after `finish` or a lost
  // connection.
  s.blocked_writers.erase(stream_);
  if (s.error || (is_0rtt_ && s.zero_rtt_rejected()) || ended_) return;
  auto r = s.inner->send_stream(stream_).finish();
  if (r) {
    s.wake_driver();
  } else if (r.error().kind == quorel_proto::FinishError::Kind::Stopped) {
    // A stream the peer has stopped cannot be finished, so it is reset with the peer's own code; a
    // code that does not fit a VarInt leads to no reset.
    auto code = VarInt::from_u64(r.error().error_code);
    if (code && s.inner->send_stream(stream_).reset(*code)) s.wake_driver();
  }
}

// ---- receive half ---------------------------------------------------------------------------

runtime::Poll<std::expected<ReadChunk, StreamReadError>> RecvStream::poll_read(
    runtime::Context& cx, std::size_t max_length, bool ordered) {
  using Out = std::expected<ReadChunk, StreamReadError>;
  using K = StreamReadError::Kind;
  // After the end, a reported reset or a successful stop, a further read gives an empty chunk, the
  // sign for end of stream, without taking the lock.
  if (all_data_read_) return Out(ReadChunk());
  auto g = conn_->lock();
  State& s = *g;
  if (is_0rtt_ && s.zero_rtt_rejected()) return Out(std::unexpected(read_error(K::ZeroRttRejected)));
  if (reset_) {
    all_data_read_ = true;
    // Handed out once: `exchange` empties `reset_`, and later reads see the end of stream.
    return Out(std::unexpected(read_error(K::Reset, *std::exchange(reset_, std::nullopt))));
  }
  auto chunks = s.inner->recv_stream(stream_).read(ordered);
  if (!chunks) return Out(std::unexpected(read_error(K::ClosedStream)));
  auto next = chunks->next(max_length);
  // Called before `next` is looked at, so that each way out below has closed the read and woken
  // the driver if needed.
  if (chunks->finalize()) s.wake_driver();
  if (next) {
    // Built in the result: a chunk moved through a temporary costs a move and a release.
    if (*next) return runtime::Poll<Out>(std::in_place, std::move(*next));
    all_data_read_ = true;
    return Out(ReadChunk());
  }
  if (next.error().kind == quorel_proto::ReadError::Kind::Reset) {
    all_data_read_ = true;
    return Out(std::unexpected(read_error(K::Reset, next.error().error_code)));
  }
  // Checked last, unlike in `poll_write`: data, an end or a reset that had already arrived is
  // delivered first, and the lost connection shows once nothing is left.
  if (s.error) return Out(std::unexpected(StreamReadError{K::ConnectionLost, 0, s.error}));
  auto& w = s.blocked_readers[stream_];
  if (!w.will_wake(cx.waker())) w = cx.waker();
  return runtime::pending;
}

std::expected<void, StreamReadError> RecvStream::stop(VarInt error_code) {
  auto g = conn_->lock();
  State& s = *g;
  // A rejected stream has nothing left to stop, so this counts as success, where `finish` and
  // `reset` report an error.
  if (is_0rtt_ && s.zero_rtt_rejected()) return {};
  auto r = s.inner->recv_stream(stream_).stop(error_code);
  if (r) {
    all_data_read_ = true;
    s.blocked_readers.erase(stream_);
  }
  s.wake_driver();
  if (!r) return std::unexpected(read_error(StreamReadError::Kind::ClosedStream));
  return {};
}

RecvStream::~RecvStream() {
  // A stream already read to its end, reported as reset or stopped needs no further word to the
  // peer; one dropped earlier is stopped with code 0.
  if (!conn_ || all_data_read_) return;
  auto g = conn_->lock();
  State& s = *g;
  s.blocked_readers.erase(stream_);
  if (s.error || (is_0rtt_ && s.zero_rtt_rejected())) return;
  (void)s.inner->recv_stream(stream_).stop(VarInt::from_u32(0));
  s.wake_driver();
}

}  // namespace quorel
