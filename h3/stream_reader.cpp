/*
 * Enforces which frames may arrive on a control stream and on a request stream, and in what order.
 * Each next() hands FrameReader a policy that judges a frame by type and length and picks whether
 * to buffer, stream or skip it; the code after that call turns the resulting item into an event.
 * The two halves share state: the policy reads settings_seen_ or phase_, and the later half
 * advances them once an item has come out. Callers push a chunk, then call next() until it yields
 * no event.
 */
#include "h3/stream_reader.hpp"

#include <fmt/format.h>

#include "quorel-proto/coding.hpp"

namespace h3 {
namespace {

using Action = FrameReader::Action;

// Returns the bare std::unexpected, which converts to the policies' result type, so a case can
// return it directly.
std::unexpected<Violation> unexpected_frame(std::uint64_t type, const char* where) {
  return std::unexpected(Violation::connection(code::H3_FRAME_UNEXPECTED,
                                               fmt::format("frame type {:#x} on {}", type, where)));
}

// The one varint a GOAWAY, MAX_PUSH_ID or CANCEL_PUSH frame holds.
std::expected<std::uint64_t, Violation> single_varint(const Bytes& payload) {
  quorel_proto::Cursor c(payload.span());
  auto v = c.get_var();
  // Leftover bytes are as wrong as missing ones: payload 04 00 reads as 4 with one byte over, and
  // is refused.
  if (!v || c.remaining() != 0)
    return std::unexpected(Violation::connection(code::H3_FRAME_ERROR, "malformed frame payload"));
  return *v;
}

}  // namespace

std::expected<std::optional<ControlStreamReader::Event>, Violation> ControlStreamReader::next() {
  using R = std::expected<std::optional<Event>, Violation>;
  auto policy = [this](std::uint64_t type, std::uint64_t len) -> std::expected<Action, Violation> {
    // The exchange must stand on the left of the &&, so that it clears first_ whatever the type
    // is. The other way round, an opening SETTINGS would leave first_ set and the next GOAWAY
    // would be refused as missing settings.
    if (std::exchange(first_, false) && type != frame::kSettings)
      return std::unexpected(Violation::connection(
          code::H3_MISSING_SETTINGS, "the control stream does not begin with SETTINGS"));
    switch (type) {
      case frame::kSettings:
        if (settings_seen_) return unexpected_frame(type, "the control stream after SETTINGS");
        // The limit itself is allowed: 16384 bytes pass, 16385 do not.
        if (len > kMaxSettingsFrame)
          return std::unexpected(
              Violation::connection(code::H3_EXCESSIVE_LOAD, "SETTINGS frame too large"));
        return Action::Buffer;
      case frame::kGoaway:
      case frame::kCancelPush:
      case frame::kMaxPushId:
        if (type == frame::kMaxPushId && local_ == Role::Client)
          return unexpected_frame(type, "the control stream of a server");
        // A QUIC varint takes 1 to 8 bytes, so other lengths are refused before buffering. A
        // length in range can still disagree with the varint inside, which single_varint catches.
        if (len == 0 || len > 8)
          return std::unexpected(
              Violation::connection(code::H3_FRAME_ERROR, "malformed frame length"));
        return Action::Buffer;
      case frame::kData:
      case frame::kHeaders:
      case frame::kPushPromise:
        return unexpected_frame(type, "the control stream");
      default:
        if (frame::is_reserved_http2(type)) return unexpected_frame(type, "the control stream");
        return Action::Skip;
    }
  };
  for (;;) {
    auto item = frames_.next(policy);
    if (!item) return std::unexpected(std::move(item.error()));
    if (!*item) return R(std::nullopt);
    const Bytes& payload = (*item)->payload;
    switch ((*item)->type) {
      case frame::kSettings: {
        auto s = decode_settings(payload.span());
        if (!s) return std::unexpected(std::move(s.error()));
        // Set only after the payload has decoded; the policy uses it to refuse a second SETTINGS.
        settings_seen_ = true;
        return R(Event{Event::Kind::Settings, *s, 0});
      }
      case frame::kGoaway: {
        auto id = single_varint(payload);
        if (!id) return std::unexpected(std::move(id.error()));
        // Request streams are client-initiated and bidirectional, and QUIC gives those ids that
        // are multiples of 4: 8 passes, 2 does not. A server gets a push id here, so any value
        // will do.
        if (local_ == Role::Client && *id % 4 != 0)
          return std::unexpected(
              Violation::connection(code::H3_ID_ERROR, "GOAWAY names no request stream"));
        // Repeating the same id is fine. After 8 and then 4, another 8 is refused, because the
        // last id is what counts and not the first.
        if (last_goaway_ && *id > *last_goaway_)
          return std::unexpected(Violation::connection(code::H3_ID_ERROR, "GOAWAY id grew"));
        last_goaway_ = *id;
        return R(Event{Event::Kind::Goaway, {}, *id});
      }
      case frame::kMaxPushId: {
        auto id = single_varint(payload);
        if (!id) return std::unexpected(std::move(id.error()));
        // The mirror image of GOAWAY: this id may repeat or grow, but 5 followed by 1 is refused.
        if (last_max_push_id_ && *id < *last_max_push_id_)
          return std::unexpected(Violation::connection(code::H3_ID_ERROR, "MAX_PUSH_ID shrank"));
        last_max_push_id_ = *id;
        return R(Event{Event::Kind::MaxPushId, {}, *id});
      }
      case frame::kCancelPush: {
        // Parsed although the frame is refused either way, so that a malformed payload gives
        // H3_FRAME_ERROR and not H3_ID_ERROR.
        auto id = single_varint(payload);
        if (!id) return std::unexpected(std::move(id.error()));
        return std::unexpected(
            Violation::connection(code::H3_ID_ERROR, "CANCEL_PUSH for a push never promised"));
      }
      default:
        continue;
    }
  }
}

std::expected<std::optional<RequestStreamReader::Event>, Violation> RequestStreamReader::next() {
  using R = std::expected<std::optional<Event>, Violation>;
  auto policy = [this](std::uint64_t type, std::uint64_t len) -> std::expected<Action, Violation> {
    switch (type) {
      case frame::kHeaders:
        // Only Done refuses HEADERS: in Head the block opens the message, in Body it is the
        // trailer section.
        if (phase_ == Phase::Done)
          return unexpected_frame(type, "a request stream after the trailers");
        if (len > max_header_block_)
          return std::unexpected(Violation::connection(
              code::H3_EXCESSIVE_LOAD,
              fmt::format("header block of {} bytes exceeds {}", len, max_header_block_)));
        return Action::Buffer;
      case frame::kData:
        if (phase_ == Phase::Head) return unexpected_frame(type, "a request stream before HEADERS");
        if (phase_ == Phase::Done)
          return unexpected_frame(type, "a request stream after the trailers");
        // DATA is passed on in pieces, so its length needs no limit here.
        return Action::Stream;
      case frame::kPushPromise:
        if (local_ == Role::Client)
          return std::unexpected(
              Violation::connection(code::H3_ID_ERROR, "PUSH_PROMISE without MAX_PUSH_ID"));
        return unexpected_frame(type, "a request stream");
      case frame::kSettings:
      case frame::kGoaway:
      case frame::kMaxPushId:
      case frame::kCancelPush:
        return unexpected_frame(type, "a request stream");
      default:
        if (frame::is_reserved_http2(type)) return unexpected_frame(type, "a request stream");
        return Action::Skip;
    }
  };
  auto item = frames_.next(policy);
  if (!item) return std::unexpected(std::move(item.error()));
  if (*item) {
    if ((*item)->kind == FrameReader::Item::Kind::Data)
      return R(Event{Event::Kind::Data, std::move((*item)->payload)});
    // The policy buffers nothing but HEADERS, so an item that is not Data is a header block. Its
    // meaning comes from phase_: two blocks in a row give Headers, then Trailers, unless
    // interim_response() puts phase_ back to Head in between.
    if (phase_ == Phase::Head) {
      phase_ = Phase::Body;
      return R(Event{Event::Kind::Headers, std::move((*item)->payload)});
    }
    phase_ = Phase::Done;
    return R(Event{Event::Kind::Trailers, std::move((*item)->payload)});
  }
  // Reached only when FrameReader has no item left, so frames pushed before push_end() are still
  // delivered before the end is judged.
  if (!eof_) return R(std::nullopt);
  if (!frames_.at_boundary())
    return std::unexpected(
        Violation::connection(code::H3_FRAME_ERROR, "the stream ended inside a frame"));
  // Also covers a response that ends after an interim one, since interim_response() restored Head.
  // These are stream errors, so other requests on the connection can go on.
  if (phase_ == Phase::Head) {
    if (local_ == Role::Server)
      return std::unexpected(Violation::stream(code::H3_REQUEST_INCOMPLETE,
                                               "the request ended before its header section"));
    return std::unexpected(
        Violation::stream(code::H3_MESSAGE_ERROR, "the response ended before its header section"));
  }
  // Nothing records that End was given, so a further call would yield it again; callers stop at
  // the first one.
  return R(Event{Event::Kind::End, Bytes()});
}

}  // namespace h3
