/*
 * Opens HTTP/3 requests over a transport connection and reads their responses. `Build` creates the
 * shared `ConnectionState` and the `Driver`, waits until the opening streams are written, then
 * gives the driver to `Connection` and the state with the stream opener to `SendRequest`. A `Send`
 * keeps finished stages in its members, so a later poll resumes where the last one stopped, and
 * ends as a `RequestStream`. On that stream the response head must be read before its content.
 */
#include "h3/client.hpp"

#include <fmt/format.h>

namespace h3::client {

runtime::Poll<std::expected<Response, StreamError>> RequestStream::poll_recv_response(
    runtime::Context& cx) {
  using R = std::expected<Response, StreamError>;
  if (response_)
    return R(std::unexpected(StreamError::refused("the response head was read already")));
  for (;;) {
    auto fields = core_->poll_header_section(cx);
    if (fields.is_pending()) return runtime::pending;
    if (!*fields) return R(std::unexpected(fields->error()));
    auto r = parse_response(std::move(**fields));
    if (!r) return R(std::unexpected(core_->fail(r.error())));
    // A 103 followed by a 200 takes two rounds: the first only informs the core, the second is
    // returned to the caller.
    if (r->status < 200) {
      core_->interim_response();
      continue;
    }
    auto length = content_length(r->headers);
    if (!length) return R(std::unexpected(core_->fail(length.error())));
    core_->expect_length(*length);
    // Set only after the head and its content length passed their checks, so after a malformed
    // head `poll_recv_data` still refuses.
    response_ = true;
    return R(std::move(*r));
  }
}

runtime::Poll<std::expected<std::optional<Bytes>, StreamError>> RequestStream::poll_recv_data(
    runtime::Context& cx) {
  using R = std::expected<std::optional<Bytes>, StreamError>;
  if (!response_) return R(std::unexpected(StreamError::refused("the response head was not read")));
  return core_->poll_data(cx);
}

runtime::Poll<std::expected<RequestStream, StreamError>> SendRequest::Send::poll(
    runtime::Context& cx) {
  using R = std::expected<RequestStream, StreamError>;
  ConnectionState& state = *self_->state_;
  // Extended CONNECT waits for the server to allow it (RFC 9220 section 3).
  if (request_.protocol && !core_) {
    auto settings = state.poll_peer_settings(cx);
    if (settings.is_pending()) return runtime::pending;
    if (!*settings) return R(std::unexpected(StreamError::connection_failed(settings->error())));
    if (!(*settings)->enable_connect_protocol)
      return R(std::unexpected(
          StreamError::refused("the server's SETTINGS do not allow extended CONNECT")));
  }
  // Built and checked once: a poll that returns after waiting for a stream finds `fields_` filled
  // and goes straight to opening.
  if (!fields_) {
    if (auto e = state.error()) return R(std::unexpected(StreamError::connection_failed(*e)));
    if (state.goaway_received())
      return R(std::unexpected(StreamError::refused("the server is going away")));
    auto f = request_fields(request_);
    if (!f) return R(std::unexpected(StreamError::refused(std::move(f.error()))));
    // An ordinary request does not wait for SETTINGS, so the limit counts only when they have
    // already arrived.
    if (auto peer = state.peer_settings(); peer && peer->max_field_section_size &&
                                           field_section_size(*f) > *peer->max_field_section_size)
      return R(
          std::unexpected(StreamError::refused("the header section exceeds the server's limit")));
    fields_ = std::move(*f);
  }
  // The header block is encoded after opening because the encoder needs the stream's id. It stays
  // in `block_`, since the write may take several polls that must offer the same bytes.
  if (!core_) {
    auto s = self_->opener_->open_bidirectional(cx);
    if (s.is_pending()) return runtime::pending;
    if (!*s) return R(std::unexpected(state.stream_failure(std::move(s->error()))));
    core_ = std::make_unique<RequestStreamCore>(self_->state_, std::move(**s));
    block_ = state.encode(static_cast<std::int64_t>(core_->id()), *fields_);
  }
  auto w = core_->poll_send_frame(cx, frame::kHeaders, block_);
  if (w.is_pending()) return runtime::pending;
  if (!*w) return R(std::unexpected(std::move(w->error())));
  block_ = Bytes();
  return R(RequestStream(std::move(core_)));
}

// The driver goes first, so an ended connection is reported before new streams are looked at. When
// nothing is ready, both calls have seen this task's context.
runtime::Poll<ConnectionError> Connection::poll_drive(runtime::Context& cx) {
  auto e = driver_->poll_streams(cx);
  if (e.is_ready()) return e;
  // A server may not open bidirectional streams to a client.
  auto a = driver_->transport().accept_bidirectional(cx);
  if (a.is_ready()) {
    if (!*a) return state()->record(a->error());
    return state()->close(code::H3_STREAM_CREATION_ERROR,
                          "a server-initiated bidirectional stream");
  }
  return runtime::pending;
}

Build::Build(std::unique_ptr<transport::Connection> conn, Config config) {
  // The closer and the opener are taken from `conn` before the last line moves it into the driver.
  auto state = std::make_shared<ConnectionState>(Role::Client, std::move(config), conn->closer());
  opener_ = conn->stream_opener();
  driver_ = std::make_unique<Driver>(std::move(state), std::move(conn));
}

runtime::Poll<std::expected<std::pair<Connection, SendRequest>, ConnectionError>> Build::poll(
    runtime::Context& cx) {
  using R = std::expected<std::pair<Connection, SendRequest>, ConnectionError>;
  auto open = driver_->poll_open(cx);
  if (open.is_pending()) return runtime::pending;
  if (!*open) return R(std::unexpected(open->error()));
  // Copied before `driver_` is moved away, as both results need the state. The future is spent
  // after this and must not be polled again.
  auto state = driver_->state();
  return R(std::pair<Connection, SendRequest>(Connection(std::move(driver_)),
                                              SendRequest(std::move(state), std::move(opener_))));
}

}  // namespace h3::client
