// The server side of an HTTP/3 connection.
//
//   auto conn = co_await h3::server::build(std::move(transport), config);  // SETTINGS sent
//   while (auto next = co_await conn->accept()) {     // also runs the control/QPACK streams
//     if (!*next) break;                              // the connection ended gracefully
//     auto& [request, stream] = **next;
//     co_await stream.send_response(h3::Response{200, {}});
//   }
//
// `accept` must be polled for the life of the connection: it reads the peer's control and
// QPACK streams while it waits for requests. A malformed request is answered by aborting its
// stream with H3_MESSAGE_ERROR and is never handed out. Each `RequestStream` is its own, usable
// from another task than the connection's.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "h3/connection.hpp"
#include "h3/datagram.hpp"
#include "h3/message.hpp"
#include "h3/request_stream.hpp"
#include "h3/transport.hpp"

namespace h3::server {

class RequestStream : public RequestStreamHandle<RequestStream> {
 public:
  explicit RequestStream(std::unique_ptr<RequestStreamCore> core)
      : RequestStreamHandle(std::move(core)) {}

  // Sends a response head: interim (1xx) ones first if any, then the final one. Offer the same
  // response until done. Refused when it cannot be sent (see `response_fields`), exceeds the
  // client's limit, or a final response went out already.
  runtime::Poll<std::expected<void, StreamError>> poll_send_response(runtime::Context& cx,
                                                                     const Response& r);
  auto send_response(Response r) {
    return runtime::poll_fn(
        [this, r = std::move(r)](runtime::Context& cx) { return poll_send_response(cx, r); });
  }
  // Sends `data` as one DATA frame after the final response head (same-bytes rule).
  runtime::Poll<std::expected<void, StreamError>> poll_send_data(runtime::Context& cx,
                                                                 const Bytes& data);
  // The next piece of request content (or tunnel data), none at its end.
  runtime::Poll<std::expected<std::optional<Bytes>, StreamError>> poll_recv_data(
      runtime::Context& cx) {
    return core_->poll_data(cx);
  }

 private:
  bool final_sent_ = false;
  Bytes head_;  // the encoded head being written
};

struct Accepted {
  Request request;
  RequestStream stream;
};

class Connection {
 public:
  explicit Connection(std::unique_ptr<Driver> driver) : driver_(std::move(driver)) {}

  // The next request; none once the connection ended gracefully (either side closed it with
  // H3_NO_ERROR) or after `shutdown` when every request before the GOAWAY was handed out; the
  // error when it ended otherwise.
  runtime::Poll<std::expected<std::optional<Accepted>, ConnectionError>> poll_accept(
      runtime::Context& cx);
  auto accept() {
    return runtime::poll_fn([this](runtime::Context& cx) { return poll_accept(cx); });
  }
  // Sends GOAWAY: requests opened after the ones already accepted are rejected with
  // H3_REQUEST_REJECTED. Later calls do nothing.
  void shutdown();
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
  // Request streams whose head is still being read.
  std::vector<std::unique_ptr<RequestStreamCore>> pending_;
  std::uint64_t next_id_ = 0;  // above every request stream accepted so far
  std::optional<std::uint64_t> goaway_;
};

// Opens the server's control stream (SETTINGS), its QPACK streams and a grease stream.
class Build {
 public:
  Build(std::unique_ptr<transport::Connection> conn, Config config);
  runtime::Poll<std::expected<Connection, ConnectionError>> poll(runtime::Context& cx);

 private:
  std::unique_ptr<Driver> driver_;
};

inline Build build(std::unique_ptr<transport::Connection> conn, Config config = {}) {
  return Build(std::move(conn), std::move(config));
}

}  // namespace h3::server
