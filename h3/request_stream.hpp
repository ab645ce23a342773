// One request stream of either role: HEADERS and DATA frames written on its send side, the
// message read from its receive side with `RequestStreamReader`, header blocks through the
// connection's QPACK state. The client and server request streams are thin views of this.
//
// Writes follow one rule: the caller offers the same frame until the poll answers done; the
// first offer queues it (sharing the payload, no copy) and every poll flushes. While a write is
// in flight `sending()` is true. Violations found while reading are answered here: a connection
// violation closes the connection, a stream violation resets and stops this stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "h3/connection.hpp"
#include "h3/message.hpp"
#include "h3/stream_reader.hpp"
#include "h3/transport.hpp"

namespace h3 {

class RequestStreamCore {
 public:
  RequestStreamCore(std::shared_ptr<ConnectionState> state, transport::BidiStream stream);
  RequestStreamCore(RequestStreamCore&&) = delete;
  // A receive side not read to its end is stopped: H3_REQUEST_CANCELLED from a client,
  // H3_NO_ERROR from a server. The send side is finished unless it was reset.
  ~RequestStreamCore();

  std::uint64_t id() const { return id_; }
  const std::shared_ptr<ConnectionState>& state() const { return state_; }

  // The next header section, decoded. At a client, interim responses are for the caller to
  // skip (`interim_response`).
  runtime::Poll<std::expected<std::vector<HeaderField>, StreamError>> poll_header_section(
      runtime::Context& cx);
  void interim_response() { reader_.interim_response(); }
  // Checks DATA against the content-length, once the head is known.
  void expect_length(std::optional<std::uint64_t> n) { expected_length_ = n; }
  // The next piece of message content, none at its clean end (trailers are read and kept).
  runtime::Poll<std::expected<std::optional<Bytes>, StreamError>> poll_data(runtime::Context& cx);
  const std::optional<HeaderMap>& trailers() const { return trailers_; }

  // Writes one frame (see the rule above).
  runtime::Poll<std::expected<void, StreamError>> poll_send_frame(runtime::Context& cx,
                                                                  std::uint64_t type,
                                                                  const Bytes& payload);
  bool sending() const { return sending_; }
  // Ends our side; a write still in flight is an error of the caller (refused).
  std::expected<void, StreamError> finish();
  // Abandons both directions with `code`.
  void reset(std::uint64_t code);
  // Asks the peer to stop sending with `code`.
  void stop_sending(std::uint64_t code);

  // Answers a violation: closes the connection or aborts this stream. The error to report.
  StreamError fail(const Violation& v);

 private:
  enum class Read : std::uint8_t { Open, Ended, Failed };
  runtime::Poll<std::expected<RequestStreamReader::Event, StreamError>> poll_event(
      runtime::Context& cx);

  std::shared_ptr<ConnectionState> state_;
  std::unique_ptr<transport::SendStream> send_;
  std::unique_ptr<transport::RecvStream> recv_;
  std::uint64_t id_;
  RequestStreamReader reader_;
  Read read_ = Read::Open;
  bool sending_ = false;
  bool send_closed_ = false;
  std::optional<std::uint64_t> expected_length_;
  std::uint64_t received_ = 0;
  std::optional<HeaderMap> trailers_;
  std::optional<StreamError> failed_;
};

// What the client's and the server's request streams share: a view of one core. `Derived` gives
// `poll_recv_data(cx)` and `poll_send_data(cx, bytes)`.
template <typename Derived>
class RequestStreamHandle {
 public:
  // The QUIC stream id, which the HTTP datagrams of this request carry.
  std::uint64_t id() const { return core_->id(); }
  // A write is in flight.
  bool sending() const { return core_->sending(); }
  // Ends our side of the stream. Dropping the stream does the same.
  std::expected<void, StreamError> finish() { return core_->finish(); }
  void stop_sending(std::uint64_t code) { core_->stop_sending(code); }
  void reset(std::uint64_t code) { core_->reset(code); }
  // The peer's trailer section, once the content was read to its end.
  const std::optional<HeaderMap>& trailers() const { return core_->trailers(); }

  auto recv_data() {
    return runtime::poll_fn([this](runtime::Context& cx) { return self().poll_recv_data(cx); });
  }
  auto send_data(Bytes data) {
    return runtime::poll_fn([this, data = std::move(data)](runtime::Context& cx) {
      return self().poll_send_data(cx, data);
    });
  }

 protected:
  explicit RequestStreamHandle(std::unique_ptr<RequestStreamCore> core) : core_(std::move(core)) {}
  Derived& self() { return static_cast<Derived&>(*this); }
  std::unique_ptr<RequestStreamCore> core_;
};

}  // namespace h3
