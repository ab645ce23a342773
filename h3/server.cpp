/*
 * Accepts request streams, reads their heads side by side and hands out the parsed requests, then
 * writes responses on them. poll_accept first drives the connection's own streams, then moves new
 * request streams into pending_, then polls each waiting head until one request is complete. From
 * there the RequestStream owns the core, and its response head must be sent before any content.
 */
#include "h3/server.hpp"

#include "base/log/log.hpp"

namespace h3::server {
namespace {
constexpr std::string_view kLog = "h3::server";
// Streams taken from the transport in one poll_accept before it turns to the waiting heads.
constexpr std::size_t kAcceptBudget = 16;
}  // namespace

runtime::Poll<std::expected<void, StreamError>> RequestStream::poll_send_response(
    runtime::Context& cx, const Response& r) {
  using R = std::expected<void, StreamError>;
  // Checks and encoding happen once per response. Later polls skip them and offer the stored head_
  // until the frame is written.
  if (!core_->sending()) {
    if (final_sent_)
      return R(std::unexpected(StreamError::refused("a final response was sent already")));
    auto fields = response_fields(r);
    if (!fields) return R(std::unexpected(StreamError::refused(std::move(fields.error()))));
    // The limit applies only if the client's settings have arrived and name one. A lone `:status:
    // 200` counts as 7 + 3 + 32 = 42.
    if (auto peer = core_->state()->peer_settings();
        peer && peer->max_field_section_size &&
        field_section_size(*fields) > *peer->max_field_section_size)
      return R(
          std::unexpected(StreamError::refused("the header section exceeds the client's limit")));
    head_ = core_->state()->encode(static_cast<std::int64_t>(core_->id()), *fields);
  }
  auto w = core_->poll_send_frame(cx, frame::kHeaders, head_);
  if (w.is_pending()) return runtime::pending;
  head_ = Bytes();
  if (!*w) return R(std::unexpected(std::move(w->error())));
  // A 103 leaves this false, so another response may follow and content is still refused. It is
  // set only after the write succeeded.
  if (r.status >= 200) final_sent_ = true;
  return R();
}

runtime::Poll<std::expected<void, StreamError>> RequestStream::poll_send_data(runtime::Context& cx,
                                                                              const Bytes& data) {
  using R = std::expected<void, StreamError>;
  if (!final_sent_)
    return R(std::unexpected(StreamError::refused("the response head was not sent")));
  return core_->poll_send_frame(cx, frame::kData, data);
}

void Connection::shutdown() {
  if (goaway_) return;
  // With streams 0 and 4 accepted, next_id_ is 8: those two go on, and stream 8 and later ones are
  // rejected in poll_accept.
  goaway_ = next_id_;
  driver_->send_goaway(next_id_);
}

runtime::Poll<std::expected<std::optional<Accepted>, ConnectionError>> Connection::poll_accept(
    runtime::Context& cx) {
  using R = std::expected<std::optional<Accepted>, ConnectionError>;
  auto ended = [](const ConnectionError& e) {
    if (e.is_graceful()) return R(std::nullopt);
    return R(std::unexpected(e));
  };
  // Ready here means that the connection is over, so no further request is looked at.
  if (auto e = driver_->poll_streams(cx); e.is_ready()) return ended(*e);

  bool more = false;
  // The bound on pending_ limits how many unfinished heads are held; n also counts rejected
  // streams, which never enter pending_.
  for (std::size_t n = 0; pending_.size() < state()->config().max_pending_requests; ++n) {
    if (n == kAcceptBudget) {
      more = true;
      break;
    }
    auto a = driver_->transport().accept_bidirectional(cx);
    if (a.is_pending()) break;
    if (!*a) return ended(state()->record(a->error()));
    auto core = std::make_unique<RequestStreamCore>(state(), std::move(**a));
    if (goaway_ && core->id() >= *goaway_) {
      core->reset(code::H3_REQUEST_REJECTED);
      continue;
    }
    // Client-opened bidirectional stream ids go 0, 4, 8, so adding 4 gives the next one. max keeps
    // the mark from falling if a lower id is accepted later.
    next_id_ = std::max(next_id_, core->id() + 4);
    pending_.push_back(std::move(core));
  }

  // A head still incomplete is stepped over, so a later stream can be handed out before an earlier
  // one. After an erase i stays, because the next element has moved into its place.
  for (std::size_t i = 0; i < pending_.size();) {
    RequestStreamCore& core = *pending_[i];
    auto fields = core.poll_header_section(cx);
    if (fields.is_pending()) {
      ++i;
      continue;
    }
    // Taken out before the result is judged, so each `continue` below destroys the failed stream.
    std::unique_ptr<RequestStreamCore> taken = std::move(pending_[i]);
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
    if (!*fields) {
      // A connection failure ends accepting altogether; any other failure costs just this request.
      if (fields->error().kind == StreamError::Kind::ConnectionFailed && fields->error().connection)
        return ended(*fields->error().connection);
      BASE_LOG_DEBUG(kLog, "a request failed before its head",
                     base::log::kv("stream_id", taken->id()),
                     base::log::kv("error", fields->error().to_string()));
      continue;
    }
    auto request = parse_request(std::move(**fields), state()->config().enable_extended_connect);
    if (request) {
      // Two levels: an outer error is a bad content-length and rejects the request, while an empty
      // inner value means that there is no length to check.
      if (auto length = content_length(request->headers); !length) {
        request = std::unexpected(length.error());
      } else {
        taken->expect_length(*length);
      }
    }
    if (!request) {
      BASE_LOG_DEBUG(kLog, "a malformed request", base::log::kv("stream_id", taken->id()),
                     base::log::kv("reason", request.error().reason));
      (void)taken->fail(request.error());
      continue;
    }
    if (more) cx.waker().wake_by_ref();
    return R(Accepted{std::move(*request), RequestStream(std::move(taken))});
  }
  // Reading the heads may itself have closed the connection, after poll_streams was asked above.
  if (auto e = state()->error()) return ended(*e);
  if (goaway_ && pending_.empty()) return R(std::nullopt);
  // The budget ended the loop before accept_bidirectional was pending, so nothing there would wake
  // the task for streams still queued.
  if (more) cx.waker().wake_by_ref();
  return runtime::pending;
}

Build::Build(std::unique_ptr<transport::Connection> conn, Config config) {
  // The closer is taken from `conn` before `conn` moves into the driver.
  auto state = std::make_shared<ConnectionState>(Role::Server, std::move(config), conn->closer());
  driver_ = std::make_unique<Driver>(std::move(state), std::move(conn));
}

runtime::Poll<std::expected<Connection, ConnectionError>> Build::poll(runtime::Context& cx) {
  using R = std::expected<Connection, ConnectionError>;
  auto open = driver_->poll_open(cx);
  if (open.is_pending()) return runtime::pending;
  if (!*open) return R(std::unexpected(open->error()));
  // Success gives the driver away, so Build must not be polled again afterwards.
  return R(Connection(std::move(driver_)));
}

}  // namespace h3::server
