// An HTTP/2 connection on nghttp2, client or server side, over any async byte stream (TCP, TLS,
// or an in-memory pipe in tests), with extended CONNECT (RFC 8441) and per-stream flow control
// exposed as send capacity and receive-window release, the way the tunnel code uses them.
//
// Flow: one task polls `Connection::poll_drive`, which moves bytes between the byte stream and
// the nghttp2 session; the tasks that own streams call the stream operations, which take the
// connection's lock briefly, change the session and wake the driver. Wakers are stored per
// stream (data, capacity, response) and per connection (driver, accept, settings).
//
// Receive windows are returned only by `RecvStream::release_capacity` (no automatic WINDOW_UPDATE),
// so a reader that stops consuming holds its peer back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "masque-proto/http_head.hpp"
#include "masque/client/stream_io.hpp"
#include "runtime/poll.hpp"

namespace masque::h2 {

// The byte stream under a connection. `poll_read` ready with 0 is the end of the stream.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual runtime::Poll<IoResult<std::size_t>> poll_read(runtime::Context& cx,
                                                         std::span<std::uint8_t> buf) = 0;
  virtual runtime::Poll<IoResult<std::size_t>> poll_write(runtime::Context& cx,
                                                          std::span<const std::uint8_t> data) = 0;
};

struct Settings {
  // SETTINGS_INITIAL_WINDOW_SIZE this side announces.
  std::uint32_t initial_window_size = 65535;
  // The connection-level receive window this side opens with a WINDOW_UPDATE on stream 0.
  std::uint32_t connection_window = 65535;
  // Server side: SETTINGS_ENABLE_CONNECT_PROTOCOL = 1.
  bool enable_connect_protocol = false;
};

struct Inner;

class SendStream final : public H2SendStream {
 public:
  SendStream(std::shared_ptr<Inner> inner, std::int32_t id) : inner_(std::move(inner)), id_(id) {}
  ~SendStream() override;
  std::size_t capacity() const override;
  void reserve_capacity(std::size_t n) override;
  runtime::Poll<IoResult<std::optional<std::size_t>>> poll_capacity(runtime::Context& cx) override;
  IoResult<void> send_data(base::Bytes bytes) override;
  // Ends the stream once the queued data is sent.
  IoResult<void> finish();
  std::int32_t id() const { return id_; }

 private:
  std::shared_ptr<Inner> inner_;
  std::int32_t id_;
};

class RecvStream final : public H2RecvStream {
 public:
  RecvStream(std::shared_ptr<Inner> inner, std::int32_t id) : inner_(std::move(inner)), id_(id) {}
  ~RecvStream() override;
  runtime::Poll<IoResult<std::optional<base::Bytes>>> poll_data(runtime::Context& cx) override;
  IoResult<void> release_capacity(std::size_t n) override;
  std::int32_t id() const { return id_; }

 private:
  std::shared_ptr<Inner> inner_;
  std::int32_t id_;
};

// A client request on its way: its send side and the response to come.
struct ClientRequest {
  std::int32_t stream_id = 0;
  std::unique_ptr<SendStream> send;
  std::shared_ptr<Inner> inner;
  // Ready with the response head (a final status) and the receive side.
  runtime::Poll<IoResult<std::pair<masque_proto::ResponseHead, std::unique_ptr<RecvStream>>>>
  poll_response(runtime::Context& cx);
};

// A request a server received, with the streams to answer and read it on.
struct IncomingRequest {
  std::int32_t stream_id = 0;
  masque_proto::RequestHead head;
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
};

class Connection {
 public:
  static IoResult<Connection> client(std::unique_ptr<ByteStream> io, const Settings& settings);
  static IoResult<Connection> server(std::unique_ptr<ByteStream> io, const Settings& settings);

  // Moves the connection's bytes; ready when the connection ended, with its error or success
  // (a clean end of the byte stream after both sides were done).
  runtime::Poll<IoResult<void>> poll_drive(runtime::Context& cx);

  // Client: whether the server's SETTINGS enabled extended CONNECT; pending (woken by the next
  // SETTINGS) while the server has sent none yet.
  runtime::Poll<bool> poll_extended_connect(runtime::Context& cx);
  bool extended_connect_enabled() const;

  // Client: sends the request head; the request's send side stays open.
  IoResult<ClientRequest> send_request(const masque_proto::RequestHead& head);
  // Server: the next request, or nothing once the connection ended.
  runtime::Poll<std::optional<IncomingRequest>> poll_accept(runtime::Context& cx);
  // Server: the response head; the stream stays open for data.
  IoResult<void> respond(std::int32_t stream_id, const masque_proto::ResponseHead& head);

 private:
  explicit Connection(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace masque::h2
