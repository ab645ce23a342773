// The client side of an HTTP/3 connection.
//
//   auto built = co_await h3::client::build(std::move(transport), config);  // SETTINGS sent
//   auto& [conn, sender] = *built;
//   runtime::spawn(drive(conn));                  // conn.drive() must be polled for the life
//   auto stream = co_await sender.send_request(request);
//   auto head = co_await stream->recv_response();
//
// `Connection` runs the control and QPACK streams and reports how the connection ended;
// `SendRequest` opens request streams; each `RequestStream` is its own, usable from another
// task than the connection's. Datagram handles are made from the connection.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "h3/connection.hpp"
#include "h3/datagram.hpp"
#include "h3/message.hpp"
#include "h3/request_stream.hpp"
#include "h3/transport.hpp"

namespace h3::client {

class RequestStream : public RequestStreamHandle<RequestStream> {
 public:
  explicit RequestStream(std::unique_ptr<RequestStreamCore> core)
      : RequestStreamHandle(std::move(core)) {}

  // The final response head; interim (1xx) responses are skipped. A malformed one is a stream
  // error H3_MESSAGE_ERROR.
  runtime::Poll<std::expected<Response, StreamError>> poll_recv_response(runtime::Context& cx);
  auto recv_response() {
    return runtime::poll_fn([this](runtime::Context& cx) { return poll_recv_response(cx); });
  }
  // The next piece of response content, none at its end. Only after the response head.
  runtime::Poll<std::expected<std::optional<Bytes>, StreamError>> poll_recv_data(
      runtime::Context& cx);
  // Sends `data` as one DATA frame: offer the same bytes until done (no copy is made).
  runtime::Poll<std::expected<void, StreamError>> poll_send_data(runtime::Context& cx,
                                                                 const Bytes& data) {
    return core_->poll_send_frame(cx, frame::kData, data);
  }

 private:
  bool response_ = false;
};

class SendRequest {
 public:
  SendRequest(std::shared_ptr<ConnectionState> state,
              std::unique_ptr<transport::StreamOpener> opener)
      : state_(std::move(state)), opener_(std::move(opener)) {}

  class Send {
   public:
    Send(SendRequest* self, Request request) : self_(self), request_(std::move(request)) {}
    // The request stream once the head was written. Refused when the request cannot be sent
    // (see `request_fields`), is larger than the peer's limit, or the server sent GOAWAY. An
    // extended CONNECT (a request with a protocol) first waits for the server's SETTINGS, also
    // on a 0-RTT connection, and is refused when they do not allow extended CONNECT.
    runtime::Poll<std::expected<RequestStream, StreamError>> poll(runtime::Context& cx);

   private:
    SendRequest* self_;
    Request request_;
    std::optional<std::vector<HeaderField>> fields_;
    std::unique_ptr<RequestStreamCore> core_;
    Bytes block_;
  };
  // Opens a request stream and sends `request`'s head; the stream stays open for the body.
  // The sender must outlive the returned future.
  Send send_request(Request request) { return Send(this, std::move(request)); }

 private:
  std::shared_ptr<ConnectionState> state_;
  std::unique_ptr<transport::StreamOpener> opener_;
};

class Connection {
 public:
  explicit Connection(std::unique_ptr<Driver> driver) : driver_(std::move(driver)) {}

  // Runs the connection's own streams. Ready once the connection ended, with how.
  runtime::Poll<ConnectionError> poll_drive(runtime::Context& cx);
  auto drive() {
    return runtime::poll_fn([this](runtime::Context& cx) { return poll_drive(cx); });
  }
  // Closes the connection with `code` (H3_NO_ERROR to end it gracefully).
  void close(std::uint64_t code, std::string_view reason) {
    (void)state()->close(code, std::string(reason));
  }

  DatagramSender datagram_sender() {
    return DatagramSender(state(), driver_->transport().datagram_sender());
  }
  DatagramReader datagram_reader() {
    return DatagramReader(state(), driver_->transport().datagram_receiver());
  }
  std::optional<Settings> peer_settings() const { return state()->peer_settings(); }
  const std::shared_ptr<ConnectionState>& state() const { return driver_->state(); }

 private:
  std::unique_ptr<Driver> driver_;
};

// Opens the client's control stream (SETTINGS), its QPACK streams and a grease stream.
class Build {
 public:
  Build(std::unique_ptr<transport::Connection> conn, Config config);
  runtime::Poll<std::expected<std::pair<Connection, SendRequest>, ConnectionError>> poll(
      runtime::Context& cx);

 private:
  std::unique_ptr<Driver> driver_;
  std::unique_ptr<transport::StreamOpener> opener_;
};

inline Build build(std::unique_ptr<transport::Connection> conn, Config config = {}) {
  return Build(std::move(conn), std::move(config));
}

}  // namespace h3::client
