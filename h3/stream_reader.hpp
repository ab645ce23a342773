// What may arrive on each kind of HTTP/3 stream, as sans-I/O readers over `FrameReader`: the
// peer's control stream and a request stream (a request read by the server, a response read by
// the client). Each is given chunks and yields events, or the violation to answer with; neither
// ever buffers more than one frame, and that only up to its limit.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "h3/error.hpp"
#include "h3/frame.hpp"
#include "h3/settings.hpp"

namespace h3 {

enum class Role : std::uint8_t { Client, Server };

namespace stream_type {
inline constexpr std::uint64_t kControl = 0x00;
inline constexpr std::uint64_t kPush = 0x01;
inline constexpr std::uint64_t kQpackEncoder = 0x02;
inline constexpr std::uint64_t kQpackDecoder = 0x03;
}  // namespace stream_type

// The largest SETTINGS frame we read: far more pairs than any peer needs.
inline constexpr std::uint64_t kMaxSettingsFrame = 16384;

class ControlStreamReader {
 public:
  struct Event {
    enum class Kind : std::uint8_t { Settings, Goaway, MaxPushId };
    Kind kind;
    Settings settings;     // Settings
    std::uint64_t id = 0;  // Goaway: stream id (from a server) or push id; MaxPushId
  };

  explicit ControlStreamReader(Role local) : local_(local) {}

  void push(Bytes chunk) { frames_.push(std::move(chunk)); }
  bool needs_input() const { return frames_.needs_input(); }
  // The next event, none when the chunk is used up. Every violation is a connection error: a
  // first frame other than SETTINGS (H3_MISSING_SETTINGS), a second SETTINGS, DATA, HEADERS,
  // PUSH_PROMISE, MAX_PUSH_ID at a client or an HTTP/2 frame type (H3_FRAME_UNEXPECTED), a
  // malformed frame (H3_FRAME_ERROR), a GOAWAY id that grows or is no request stream id, and any
  // CANCEL_PUSH, since we never allow pushes (H3_ID_ERROR).
  std::expected<std::optional<Event>, Violation> next();
  bool settings_received() const { return settings_seen_; }

 private:
  Role local_;
  FrameReader frames_;
  bool first_ = true;
  bool settings_seen_ = false;
  std::optional<std::uint64_t> last_goaway_;
  std::optional<std::uint64_t> last_max_push_id_;
};

class RequestStreamReader {
 public:
  struct Event {
    enum class Kind : std::uint8_t {
      Headers,   // a header block: the request, or a (possibly interim) response
      Data,      // a piece of DATA payload
      Trailers,  // the trailer section's header block
      End,       // the peer finished the stream cleanly after the message
    };
    Kind kind;
    Bytes bytes;
  };

  // `local` Server reads requests, Client reads responses. Header blocks above `max_header_block`
  // bytes close the connection with H3_EXCESSIVE_LOAD.
  RequestStreamReader(Role local, std::uint64_t max_header_block)
      : local_(local), max_header_block_(max_header_block) {}

  void push(Bytes chunk) { frames_.push(std::move(chunk)); }
  // The peer finished its side of the stream.
  void push_end() { eof_ = true; }
  bool needs_input() const { return frames_.needs_input() && !eof_; }
  // The next event, none when the chunk is used up. Violations: DATA before the header section,
  // a frame after the trailers, and control-stream frames (H3_FRAME_UNEXPECTED); PUSH_PROMISE
  // (H3_FRAME_UNEXPECTED at a server, H3_ID_ERROR at a client, which allows no pushes); an
  // oversized header block (H3_EXCESSIVE_LOAD); a stream ending inside a frame (H3_FRAME_ERROR);
  // and, as stream errors, a stream ending before the header section (H3_REQUEST_INCOMPLETE at a
  // server, H3_MESSAGE_ERROR at a client).
  std::expected<std::optional<Event>, Violation> next();
  // The header block just read was an interim response: the next HEADERS is a response again.
  void interim_response() { phase_ = Phase::Head; }

 private:
  enum class Phase : std::uint8_t { Head, Body, Done };
  Role local_;
  std::uint64_t max_header_block_;
  FrameReader frames_;
  Phase phase_ = Phase::Head;
  bool eof_ = false;
};

}  // namespace h3
