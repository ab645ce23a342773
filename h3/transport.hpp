// What the HTTP/3 layer needs of a QUIC connection: a handful of poll operations on the
// connection, its streams and its datagrams. The layer owns no QUIC stack; an adapter (the one
// over our own stack is `h3-quorel`) implements these interfaces and maps its stack's failures
// into the layer's error kinds.
//
// Every poll operation either completes or returns pending after the transport has registered
// the caller's waker. Each object is used by one task at a time; objects of one connection may
// be used from different threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "h3/error.hpp"
#include "h3/frame.hpp"
#include "runtime/poll.hpp"

namespace h3::transport {

class SendStream {
 public:
  virtual ~SendStream() = default;
  // Takes one buffer to write. While an earlier buffer is still pending, the new one is dropped
  // and the call fails with an internal connection error ("internal error in the http stack");
  // the layer then closes the connection with H3_INTERNAL_ERROR.
  virtual std::expected<void, ConnectionError> queue_data(WriteBuf buf) = 0;
  // Writes the pending buffer: done once the stream took every byte; pending keeps the progress.
  virtual runtime::Poll<std::expected<void, StreamError>> flush(runtime::Context& cx) = 0;
  // Ends the stream after what was written. Dropping the stream does the same.
  virtual std::expected<void, StreamError> finish() = 0;
  // Abandons the stream with `code`.
  virtual void reset(std::uint64_t code) = 0;
  virtual std::uint64_t id() const = 0;
};

class RecvStream {
 public:
  virtual ~RecvStream() = default;
  // The next chunk in order, none at the end of the stream, or the failure.
  virtual runtime::Poll<std::expected<std::optional<Bytes>, StreamError>> read_data(
      runtime::Context& cx) = 0;
  // Asks the peer to stop sending with `code`; a stream that ended already ignores it.
  virtual void stop(std::uint64_t code) = 0;
  virtual std::uint64_t id() const = 0;
};

struct BidiStream {
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
};

// Closes the connection; any thread, any time, more than once (later calls do nothing).
class Closer {
 public:
  virtual ~Closer() = default;
  // `code` must be below 2^62.
  virtual void close(std::uint64_t code, std::span<const std::uint8_t> reason) = 0;
};

// What a request sender keeps to open request streams.
class StreamOpener : public Closer {
 public:
  virtual runtime::Poll<std::expected<BidiStream, StreamError>> open_bidirectional(
      runtime::Context& cx) = 0;
};

class DatagramSender {
 public:
  virtual ~DatagramSender() = default;
  // Sends one encoded HTTP datagram at once, without waiting for room.
  virtual std::expected<void, DatagramSendError> send(Bytes datagram) = 0;
  // The largest datagram the connection takes now, none when it takes none.
  virtual std::optional<std::uint64_t> max_datagram_size() const = 0;
};

class DatagramReceiver {
 public:
  virtual ~DatagramReceiver() = default;
  // The next QUIC datagram's payload, or the error that ended the connection.
  virtual runtime::Poll<std::expected<Bytes, ConnectionError>> next(runtime::Context& cx) = 0;
};

class Connection : public Closer {
 public:
  virtual runtime::Poll<std::expected<std::unique_ptr<SendStream>, StreamError>>
  open_unidirectional(runtime::Context& cx) = 0;
  virtual runtime::Poll<std::expected<BidiStream, ConnectionError>> accept_bidirectional(
      runtime::Context& cx) = 0;
  virtual runtime::Poll<std::expected<std::unique_ptr<RecvStream>, ConnectionError>>
  accept_unidirectional(runtime::Context& cx) = 0;
  virtual std::unique_ptr<StreamOpener> stream_opener() = 0;
  virtual std::unique_ptr<Closer> closer() = 0;
  virtual std::unique_ptr<DatagramSender> datagram_sender() = 0;
  virtual std::unique_ptr<DatagramReceiver> datagram_receiver() = 0;
  // Whether the peer's transport parameters took QUIC datagrams (max_datagram_frame_size).
  virtual bool peer_takes_datagrams() const = 0;
};

}  // namespace h3::transport
