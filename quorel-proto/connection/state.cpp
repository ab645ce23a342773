/*
 * Turns close reasons into frames, errors and text, and moves the connection through its states.
 * Each move replaces the whole state value, and the moves to draining and drained also queue the
 * events that tell the endpoint. The error travels with the state, along with whether the close
 * was local, until take_error hands it out. A move backwards, such as closing a drained
 * connection, is fatal.
 */
#include "quorel-proto/connection/state.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "quorel-proto/endpoint_events.hpp"
#include "quorel-proto/internal.hpp"

namespace quorel_proto {

namespace {
constexpr std::string_view kLog = "quorel_proto::connection::state";

// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    const std::uint8_t b = in[i];
    // The lead byte gives the length; a stray continuation byte, or 0xf8 and above, gives 0 and is
    // rejected. The length is checked against the input before any following byte is read.
    std::size_t len = b < 0x80         ? 1
                      : (b >> 5) == 6  ? 2
                      : (b >> 4) == 14 ? 3
                      : (b >> 3) == 30 ? 4
                                       : 0;
    bool ok = len != 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (in[i + k] & 0xc0) == 0x80;
    if (ok && len > 1) {
      std::uint32_t cp = b & (0x7f >> len);
      for (std::size_t k = 1; k < len; ++k) cp = cp << 6 | (in[i + k] & 0x3f);
      // Refuses overlong forms, values past U+10FFFF and surrogates. C0 80 decodes to 0, below the
      // two-byte minimum 0x80, while E2 82 AC gives 0x20AC and passes.
      const std::uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
      ok = cp >= min && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(in.data() + i), len);
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      // Steps one byte only, so that a valid character right after a broken sequence survives: E2
      // 41 becomes U+FFFD and then A.
      ++i;
    }
  }
  return out;
}
}  // namespace

frame::Close CloseReason::to_frame() const {
  if (auto* e = std::get_if<TransportError>(&v)) {
    return frame::Close{frame::ConnectionClose{e->code, e->frame, Bytes::copy_from(e->reason)}};
  }
  if (auto* c = std::get_if<frame::ConnectionClose>(&v)) return frame::Close{*c};
  return frame::Close{std::get<frame::ApplicationClose>(v)};
}

ConnectionError CloseReason::to_error() const {
  if (auto* e = std::get_if<TransportError>(&v)) return ConnectionError::transport(*e);
  if (auto* c = std::get_if<frame::ConnectionClose>(&v))
    return ConnectionError::connection_closed(*c);
  return ConnectionError::application_closed(std::get<frame::ApplicationClose>(v));
}

std::string CloseReason::debug() const {
  if (auto* e = std::get_if<TransportError>(&v)) return "TransportError(" + e->debug() + ")";
  if (auto* c = std::get_if<frame::ConnectionClose>(&v))
    return "Connection(" + c->to_string() + ")";
  return "Application(" + std::get<frame::ApplicationClose>(v).to_string() + ")";
}

const char* State::name(Kind k) {
  switch (k) {
    case Kind::Handshake:
      return "Handshake";
    case Kind::Established:
      return "Established";
    case Kind::Closed:
      return "Closed";
    case Kind::Draining:
      return "Draining";
    case Kind::Drained:
      return "Drained";
  }
  return "?";
}

void State::move_to_handshake(Handshake h) {
  v_ = std::move(h);
  BASE_LOG_TRACE(kLog, "connection state: handshake");
}

void State::move_to_established() {
  v_ = Established{};
  BASE_LOG_TRACE(kLog, "connection state: established");
}

void State::move_to_closed(CloseReason reason) {
  if (kind() == Kind::Draining || kind() == Kind::Drained)
    fatal(fmt::format("invalid state transition {} -> closed", name(kind())));
  // Logged before the reason is moved into the new state.
  BASE_LOG_TRACE(kLog, "connection state: closed", base::log::kv("remote_reason", reason.debug()),
                 base::log::kv("is_local", false));
  v_ = Closed{std::move(reason), false, false};
}

void State::move_to_closed_local(frame::Close f) {
  if (kind() == Kind::Draining || kind() == Kind::Drained)
    fatal(fmt::format("invalid state transition {} -> closed (local)", name(kind())));
  CloseReason reason;
  if (auto* c = std::get_if<frame::ConnectionClose>(&f.v)) {
    reason.v = std::move(*c);
  } else {
    reason.v = std::move(std::get<frame::ApplicationClose>(f.v));
  }
  BASE_LOG_TRACE(kLog, "connection state: closed", base::log::kv("remote_reason", reason.debug()),
                 base::log::kv("is_local", true));
  v_ = Closed{std::move(reason), true, false};
}

void State::move_to_draining(std::optional<ConnectionError> error, EndpointEventQueue& events) {
  // Built in full before v_ is replaced, because the closed case reads from what v_ still holds.
  Draining next;
  switch (kind()) {
    case Kind::Handshake:
    case Kind::Established:
      next = Draining{std::move(error), false};
      break;
    case Kind::Closed: {
      auto& c = std::get<Closed>(v_);
      // An error passed in wins over the stored reason. Without one, a local close or a reason
      // already read leaves nothing to report, and an unread remote reason becomes the error.
      if (error) {
        next = Draining{std::move(error), c.is_local};
      } else if (c.is_local || c.error_read) {
        next = Draining{std::nullopt, c.is_local};
      } else {
        next = Draining{c.remote_reason.to_error(), false};
      }
      break;
    }
    case Kind::Draining:
    case Kind::Drained:
      fatal(fmt::format("invalid state transition {} -> draining", name(kind())));
  }
  v_ = std::move(next);
  BASE_LOG_TRACE(kLog, "connection state: draining");
  events.push_back(EndpointEvent{EndpointEvent::Draining{}});
}

void State::move_to_drained(std::optional<ConnectionError> error, EndpointEventQueue& events) {
  const Kind from = kind();
  // Drained to drained is allowed only with an error, which then replaces the stored one.
  if (!error && from == Kind::Drained) fatal("invalid state transition drained -> drained");
  Drained next;
  if (error) {
    // Marked as not local, so take_error returns this error even after a local close.
    next = Drained{std::move(error), false};
  } else if (from == Kind::Draining) {
    auto& d = std::get<Draining>(v_);
    next = Drained{std::move(d.error), d.is_local};
  } else if (from == Kind::Closed) {
    auto& c = std::get<Closed>(v_);
    if (c.error_read) {
      next = Drained{std::nullopt, c.is_local};
    } else if (auto* cc = std::get_if<frame::ConnectionClose>(&c.remote_reason.v);
               cc && cc->error_code == TransportErrorCode::PROTOCOL_VIOLATION) {
      next = Drained{ConnectionError::transport(TransportError(
                         TransportErrorCode::PROTOCOL_VIOLATION, lossy_utf8(cc->reason.span()))),
                     c.is_local};
    } else {
      // A local close stores its reason too, but is_local keeps take_error from returning it.
      next = Drained{c.remote_reason.to_error(), c.is_local};
    }
  } else {
    next = Drained{std::nullopt, false};
  }
  v_ = std::move(next);
  BASE_LOG_TRACE(kLog, "connection state: drained");
  // move_to_draining has already queued Draining for that state; coming from any other, it is
  // queued here so that it precedes Drained.
  if (from != Kind::Draining) events.push_back(EndpointEvent{EndpointEvent::Draining{}});
  events.push_back(EndpointEvent{EndpointEvent::Drained{}});
}

std::optional<ConnectionError> State::take_error() {
  switch (kind()) {
    case Kind::Handshake:
    case Kind::Established:
      return std::nullopt;
    case Kind::Closed: {
      auto& c = std::get<Closed>(v_);
      if (c.error_read) return std::nullopt;
      // Set for a local close too. The reason stays in place, so this flag is what stops a second
      // report, both here and after a later move that is given no error.
      c.error_read = true;
      if (c.is_local) return std::nullopt;
      return c.remote_reason.to_error();
    }
    case Kind::Draining: {
      auto& d = std::get<Draining>(v_);
      if (d.is_local) return std::nullopt;
      // The exchange empties the stored optional; a plain move would leave it engaged, and the
      // next call would return an error again.
      return std::exchange(d.error, std::nullopt);
    }
    case Kind::Drained: {
      auto& d = std::get<Drained>(v_);
      if (d.is_local) return std::nullopt;
      return std::exchange(d.error, std::nullopt);
    }
  }
  return std::nullopt;
}

}  // namespace quorel_proto
