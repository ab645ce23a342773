// The error codes of HTTP/3 (RFC 9114), QPACK (RFC 9204) and HTTP datagrams (RFC 9297), and the
// error values every operation of the HTTP/3 layer returns.
//
// Who ended what: a `ConnectionError` says how the whole connection ended (the peer closed it,
// it timed out, the transport failed, or this side closed it with a code); a `StreamError` says
// why one request stream failed; a `DatagramSendError` why one datagram was not sent. The
// transport adapter produces the kinds a QUIC stack can report; the layer adds its own (`Closed`,
// `Aborted`, `Refused`). Display texts are for logs and for the callers' error chains.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace h3 {

namespace code {
inline constexpr std::uint64_t H3_NO_ERROR = 0x100;
inline constexpr std::uint64_t H3_GENERAL_PROTOCOL_ERROR = 0x101;
inline constexpr std::uint64_t H3_INTERNAL_ERROR = 0x102;
inline constexpr std::uint64_t H3_STREAM_CREATION_ERROR = 0x103;
inline constexpr std::uint64_t H3_CLOSED_CRITICAL_STREAM = 0x104;
inline constexpr std::uint64_t H3_FRAME_UNEXPECTED = 0x105;
inline constexpr std::uint64_t H3_FRAME_ERROR = 0x106;
inline constexpr std::uint64_t H3_EXCESSIVE_LOAD = 0x107;
inline constexpr std::uint64_t H3_ID_ERROR = 0x108;
inline constexpr std::uint64_t H3_SETTINGS_ERROR = 0x109;
inline constexpr std::uint64_t H3_MISSING_SETTINGS = 0x10a;
inline constexpr std::uint64_t H3_REQUEST_REJECTED = 0x10b;
inline constexpr std::uint64_t H3_REQUEST_CANCELLED = 0x10c;
inline constexpr std::uint64_t H3_REQUEST_INCOMPLETE = 0x10d;
inline constexpr std::uint64_t H3_MESSAGE_ERROR = 0x10e;
inline constexpr std::uint64_t H3_CONNECT_ERROR = 0x10f;
inline constexpr std::uint64_t H3_VERSION_FALLBACK = 0x110;
inline constexpr std::uint64_t QPACK_DECOMPRESSION_FAILED = 0x200;
inline constexpr std::uint64_t QPACK_ENCODER_STREAM_ERROR = 0x201;
inline constexpr std::uint64_t QPACK_DECODER_STREAM_ERROR = 0x202;
inline constexpr std::uint64_t H3_DATAGRAM_ERROR = 0x33;
}  // namespace code

// The registered name of an error code, or none.
std::optional<std::string_view> code_name(std::uint64_t code);
// "H3_FRAME_ERROR (0x106)", or "error 0x1234" for a code without a name.
std::string describe_code(std::uint64_t code);

// A transport failure without an HTTP/3 meaning, kept whole so that it can still print itself.
class OpaqueError {
 public:
  virtual ~OpaqueError() = default;
  virtual std::string display() const = 0;
  virtual std::string debug() const = 0;
};

struct ConnectionError {
  enum class Kind : std::uint8_t {
    ApplicationClosed,  // the peer closed the connection with `code`
    TimedOut,           // the idle timeout ended it
    Internal,           // the transport adapter's own fault, described by `reason`
    Transport,          // any other QUIC failure, held in `opaque`
    Closed,             // this side closed it with `code` and `reason`
  };
  Kind kind = Kind::Internal;
  std::uint64_t code = 0;
  std::string reason;
  std::shared_ptr<const OpaqueError> opaque;

  static ConnectionError application_closed(std::uint64_t code) {
    return {Kind::ApplicationClosed, code, {}, nullptr};
  }
  static ConnectionError timed_out() { return {Kind::TimedOut, 0, {}, nullptr}; }
  static ConnectionError internal(std::string reason) {
    return {Kind::Internal, 0, std::move(reason), nullptr};
  }
  static ConnectionError transport(std::shared_ptr<const OpaqueError> e) {
    return {Kind::Transport, 0, {}, std::move(e)};
  }
  static ConnectionError closed(std::uint64_t code, std::string reason) {
    return {Kind::Closed, code, std::move(reason), nullptr};
  }

  // Either side ended the connection on purpose with H3_NO_ERROR.
  bool is_graceful() const {
    return (kind == Kind::ApplicationClosed || kind == Kind::Closed) && code == code::H3_NO_ERROR;
  }
  // "closed by the peer with H3_NO_ERROR (0x100)", "timed out", "closed with H3_FRAME_ERROR
  // (0x106): truncated frame", the transport's own text.
  std::string to_string() const;
};

struct StreamError {
  enum class Kind : std::uint8_t {
    ConnectionFailed,  // the connection ended: `connection` says how
    TerminatedByPeer,  // the peer reset or stopped the stream with `code`
    Transport,         // any other QUIC stream failure, held in `opaque`
    Aborted,           // this side gave up the stream with `code`: the peer's message was bad
    Refused,           // nothing was sent: `reason` (our own message is unsendable, GOAWAY)
  };
  Kind kind = Kind::Refused;
  std::uint64_t code = 0;
  std::string reason;
  std::optional<ConnectionError> connection;
  std::shared_ptr<const OpaqueError> opaque;

  static StreamError connection_failed(ConnectionError e) {
    return {Kind::ConnectionFailed, 0, {}, std::move(e), nullptr};
  }
  static StreamError terminated_by_peer(std::uint64_t code) {
    return {Kind::TerminatedByPeer, code, {}, std::nullopt, nullptr};
  }
  static StreamError transport(std::shared_ptr<const OpaqueError> e) {
    return {Kind::Transport, 0, {}, std::nullopt, std::move(e)};
  }
  static StreamError aborted(std::uint64_t code, std::string reason) {
    return {Kind::Aborted, code, std::move(reason), std::nullopt, nullptr};
  }
  static StreamError refused(std::string reason) {
    return {Kind::Refused, 0, std::move(reason), std::nullopt, nullptr};
  }

  // "connection failed: timed out", "stream terminated by the peer with H3_REQUEST_CANCELLED
  // (0x10c)", "stream aborted with H3_MESSAGE_ERROR (0x10e): ...", "request refused: ...".
  std::string to_string() const;
};

struct DatagramSendError {
  enum class Kind : std::uint8_t {
    NotAvailable,  // the connection carries no datagrams (peer or local configuration)
    TooLarge,      // larger than the connection takes now; nothing was sent
    Connection,    // the connection ended: `connection` says how
  };
  Kind kind = Kind::NotAvailable;
  std::optional<ConnectionError> connection;

  // "datagrams not available", "datagram too large", "connection failed: ...".
  std::string to_string() const;
};

// A violation of the protocol found in what the peer sent, with the code to answer it with:
// connection-wide (the connection is closed) or limited to one stream (the stream is aborted).
struct Violation {
  enum class Scope : std::uint8_t { Connection, Stream };
  Scope scope = Scope::Connection;
  std::uint64_t code = 0;
  std::string reason;

  static Violation connection(std::uint64_t code, std::string reason) {
    return {Scope::Connection, code, std::move(reason)};
  }
  static Violation stream(std::uint64_t code, std::string reason) {
    return {Scope::Stream, code, std::move(reason)};
  }
};

}  // namespace h3
