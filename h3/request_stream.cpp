/*
 * Reads a request stream as header sections and content, and writes frames the other way. Reading
 * goes through poll_event, which feeds transport chunks to reader_ until an event comes out;
 * poll_header_section takes the head from those events and poll_data takes what follows it. A read
 * failure is kept in failed_, so later reads report it again. Writing has its own state, sending_
 * for a frame in flight and send_closed_ once the side was finished or reset.
 */
#include "h3/request_stream.hpp"

#include <fmt/format.h>

namespace h3 {
namespace {
// Chunks read per poll without an event before the task yields.
constexpr std::size_t kReadBudget = 64;
}  // namespace

// Members initialise in declaration order: recv_ must own the stream before id_ asks it, and
// reader_ goes through state_ because the parameter has been moved from by then.
RequestStreamCore::RequestStreamCore(std::shared_ptr<ConnectionState> state,
                                     transport::BidiStream stream)
    : state_(std::move(state)),
      send_(std::move(stream.send)),
      recv_(std::move(stream.recv)),
      id_(recv_->id()),
      reader_(state_->role(), state_->config().max_header_block) {}

RequestStreamCore::~RequestStreamCore() {
  // Open means that neither the end nor a failure was recorded, so a receive side that was already
  // stopped is not stopped twice.
  if (read_ == Read::Open && recv_)
    recv_->stop(state_->role() == Role::Client ? code::H3_REQUEST_CANCELLED : code::H3_NO_ERROR);
}

StreamError RequestStreamCore::fail(const Violation& v) {
  StreamError e;
  if (v.scope == Violation::Scope::Connection) {
    e = StreamError::connection_failed(state_->close(v));
  } else {
    e = StreamError::aborted(v.code, v.reason);
    // reset may store a generic "stopped reading" error by way of stop_sending; the assignment to
    // failed_ below replaces it with the violation's own reason.
    reset(v.code);
  }
  read_ = Read::Failed;
  failed_ = e;
  return e;
}

runtime::Poll<std::expected<RequestStreamReader::Event, StreamError>> RequestStreamCore::poll_event(
    runtime::Context& cx) {
  using R = std::expected<RequestStreamReader::Event, StreamError>;
  if (failed_) return R(std::unexpected(*failed_));
  // The reader is asked before the transport, so events already buffered from an earlier chunk
  // come out first.
  for (std::size_t n = 0;;) {
    auto ev = reader_.next();
    if (!ev) return R(std::unexpected(fail(ev.error())));
    if (*ev) {
      if ((*ev)->kind == RequestStreamReader::Event::Kind::End) read_ = Read::Ended;
      return R(std::move(**ev));
    }
    // n reaches 64 after 64 reads, and the next pass yields. No read is pending at that point that
    // could wake the task, so it has to wake itself.
    if (n++ == kReadBudget) {
      cx.waker().wake_by_ref();
      return runtime::pending;
    }
    auto c = recv_->read_data(cx);
    if (c.is_pending()) return runtime::pending;
    if (!*c) {
      read_ = Read::Failed;
      failed_ = state_->stream_failure(std::move(c->error()));
      return R(std::unexpected(*failed_));
    }
    // An absent chunk is the clean end of the stream. The reader is told and asked again on the
    // next pass, so it decides what the end means for the message.
    if (!**c) {
      reader_.push_end();
    } else {
      reader_.push(std::move(***c));
    }
  }
}

// Takes one event and decodes it. A partly received section stays in reader_ across pending polls,
// so the caller can just poll again.
runtime::Poll<std::expected<std::vector<HeaderField>, StreamError>>
RequestStreamCore::poll_header_section(runtime::Context& cx) {
  using R = std::expected<std::vector<HeaderField>, StreamError>;
  for (;;) {
    auto ev = poll_event(cx);
    if (ev.is_pending()) return runtime::pending;
    if (!*ev) return R(std::unexpected(ev->error()));
    switch ((*ev)->kind) {
      case RequestStreamReader::Event::Kind::Headers: {
        auto fields = state_->decode(static_cast<std::int64_t>(id_), (*ev)->bytes.span());
        if (!fields) return R(std::unexpected(fail(fields.error())));
        return R(std::move(*fields));
      }
      case RequestStreamReader::Event::Kind::Data:
      case RequestStreamReader::Event::Kind::Trailers:
      case RequestStreamReader::Event::Kind::End:
        // The reader yields nothing but a header section before the head.
        return R(
            std::unexpected(fail(Violation::stream(code::H3_MESSAGE_ERROR, "no header section"))));
    }
  }
}

runtime::Poll<std::expected<std::optional<Bytes>, StreamError>> RequestStreamCore::poll_data(
    runtime::Context& cx) {
  using R = std::expected<std::optional<Bytes>, StreamError>;
  // Polling again after the clean end answers none again without touching the reader or the
  // transport.
  if (read_ == Read::Ended) return R(std::nullopt);
  for (;;) {
    auto ev = poll_event(cx);
    if (ev.is_pending()) return runtime::pending;
    if (!*ev) return R(std::unexpected(ev->error()));
    switch ((*ev)->kind) {
      case RequestStreamReader::Event::Kind::Data:
        received_ += (*ev)->bytes.size();
        // Checked before the piece is handed out: with a content-length of 10, pieces of 6 and 5
        // bytes make 11, and the second is never delivered.
        if (expected_length_ && received_ > *expected_length_)
          return R(std::unexpected(
              fail(Violation::stream(code::H3_MESSAGE_ERROR, "more content than content-length"))));
        return R(std::move((*ev)->bytes));
      case RequestStreamReader::Event::Kind::Trailers: {
        auto fields = state_->decode(static_cast<std::int64_t>(id_), (*ev)->bytes.span());
        if (!fields) return R(std::unexpected(fail(fields.error())));
        auto t = parse_trailers(std::move(*fields));
        if (!t) return R(std::unexpected(fail(t.error())));
        trailers_ = std::move(*t);
        // Trailers are not content, so the loop goes on to the End event, where the length is
        // checked.
        continue;
      }
      case RequestStreamReader::Event::Kind::End:
        // With 10 announced and 6 received this fails although read_ is Ended already; fail turns
        // it into Failed, so the next poll repeats the error and does not report a clean end.
        if (expected_length_ && received_ != *expected_length_) {
          return R(std::unexpected(
              fail(Violation::stream(code::H3_MESSAGE_ERROR, "less content than content-length"))));
        }
        return R(std::nullopt);
      case RequestStreamReader::Event::Kind::Headers:
        // Only the client's interim responses come back here; the caller handles heads.
        return R(std::unexpected(
            fail(Violation::connection(code::H3_FRAME_UNEXPECTED, "HEADERS in the content"))));
    }
  }
}

runtime::Poll<std::expected<void, StreamError>> RequestStreamCore::poll_send_frame(
    runtime::Context& cx, std::uint64_t type, const Bytes& payload) {
  using R = std::expected<void, StreamError>;
  if (send_closed_)
    return R(std::unexpected(StreamError::refused("the stream's send side is closed")));
  // `type` and `payload` are used only when no write is in flight. While sending_ is true they are
  // ignored and the call just continues the flush.
  if (!sending_) {
    if (auto e = state_->error()) return R(std::unexpected(StreamError::connection_failed(*e)));
    if (auto q = send_->queue_data(WriteBuf::frame(type, payload)); !q)
      return R(std::unexpected(StreamError::connection_failed(
          state_->close(code::H3_INTERNAL_ERROR, q.error().to_string()))));
    sending_ = true;
  }
  auto f = send_->flush(cx);
  if (f.is_pending()) return runtime::pending;
  // Cleared on success and on failure alike, so that the next call starts a new frame.
  sending_ = false;
  if (!*f) return R(std::unexpected(state_->stream_failure(std::move(f->error()))));
  return R();
}

std::expected<void, StreamError> RequestStreamCore::finish() {
  if (sending_) return std::unexpected(StreamError::refused("a write is still in flight"));
  if (send_closed_) return {};
  // Set before the call, so the transport is asked to finish at most once; later calls return
  // success at the check above, also after a reset.
  send_closed_ = true;
  auto r = send_->finish();
  if (!r) return std::unexpected(state_->stream_failure(std::move(r.error())));
  return {};
}

// After finish the send side is left as it is and just the receive side is stopped. A write in
// flight stays marked as such, but poll_send_frame refuses further offers because it looks at
// send_closed_ first.
void RequestStreamCore::reset(std::uint64_t code) {
  if (!send_closed_) {
    send_closed_ = true;
    send_->reset(code);
  }
  stop_sending(code);
}

void RequestStreamCore::stop_sending(std::uint64_t code) {
  // Does nothing once reading has ended or failed. Otherwise later reads report the error stored
  // here, unless one was there before.
  if (read_ == Read::Open) {
    recv_->stop(code);
    read_ = Read::Failed;
    if (!failed_) failed_ = StreamError::aborted(code, "stopped reading");
  }
}

}  // namespace h3
