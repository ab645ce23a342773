/*
 * Turns HTTP/3 error codes and the layer's error values into text. Codes go through one name
 * table, and the hexadecimal value is added behind the name, so a code without a name still
 * prints. Each to_string switches on `kind` and reads the fields that go with that kind. A stream
 * or datagram error caused by the end of the connection puts a prefix before the connection's own
 * text.
 */
#include "h3/error.hpp"

#include <fmt/format.h>

namespace h3 {

// The views point at string literals, so they stay valid after the call. A constant added to
// `code` needs a case here too, or it prints as a bare number.
std::optional<std::string_view> code_name(std::uint64_t c) {
  switch (c) {
    case code::H3_NO_ERROR:
      return "H3_NO_ERROR";
    case code::H3_GENERAL_PROTOCOL_ERROR:
      return "H3_GENERAL_PROTOCOL_ERROR";
    case code::H3_INTERNAL_ERROR:
      return "H3_INTERNAL_ERROR";
    case code::H3_STREAM_CREATION_ERROR:
      return "H3_STREAM_CREATION_ERROR";
    case code::H3_CLOSED_CRITICAL_STREAM:
      return "H3_CLOSED_CRITICAL_STREAM";
    case code::H3_FRAME_UNEXPECTED:
      return "H3_FRAME_UNEXPECTED";
    case code::H3_FRAME_ERROR:
      return "H3_FRAME_ERROR";
    case code::H3_EXCESSIVE_LOAD:
      return "H3_EXCESSIVE_LOAD";
    case code::H3_ID_ERROR:
      return "H3_ID_ERROR";
    case code::H3_SETTINGS_ERROR:
      return "H3_SETTINGS_ERROR";
    case code::H3_MISSING_SETTINGS:
      return "H3_MISSING_SETTINGS";
    case code::H3_REQUEST_REJECTED:
      return "H3_REQUEST_REJECTED";
    case code::H3_REQUEST_CANCELLED:
      return "H3_REQUEST_CANCELLED";
    case code::H3_REQUEST_INCOMPLETE:
      return "H3_REQUEST_INCOMPLETE";
    case code::H3_MESSAGE_ERROR:
      return "H3_MESSAGE_ERROR";
    case code::H3_CONNECT_ERROR:
      return "H3_CONNECT_ERROR";
    case code::H3_VERSION_FALLBACK:
      return "H3_VERSION_FALLBACK";
    case code::QPACK_DECOMPRESSION_FAILED:
      return "QPACK_DECOMPRESSION_FAILED";
    case code::QPACK_ENCODER_STREAM_ERROR:
      return "QPACK_ENCODER_STREAM_ERROR";
    case code::QPACK_DECODER_STREAM_ERROR:
      return "QPACK_DECODER_STREAM_ERROR";
    case code::H3_DATAGRAM_ERROR:
      return "H3_DATAGRAM_ERROR";
    default:
      return std::nullopt;
  }
}

std::string describe_code(std::uint64_t c) {
  if (auto n = code_name(c)) return fmt::format("{} ({:#x})", *n, c);
  return fmt::format("error {:#x}", c);
}

// An ApplicationClosed error prints its code but not `reason`; an Internal one prints `reason`
// alone, which may be empty.
std::string ConnectionError::to_string() const {
  switch (kind) {
    case Kind::ApplicationClosed:
      return "closed by the peer with " + describe_code(code);
    case Kind::TimedOut:
      return "timed out";
    case Kind::Internal:
      return reason;
    case Kind::Transport:
      // `opaque` is null when an error was built from its kind alone, so a fixed text stands in.
      return opaque ? opaque->display() : std::string("transport error");
    case Kind::Closed:
      break;
  }
  // Closed leaves the switch and ends here. An empty reason drops the colon as well: code 0x100
  // gives "closed with H3_NO_ERROR (0x100)".
  if (reason.empty()) return "closed with " + describe_code(code);
  return fmt::format("closed with {}: {}", describe_code(code), reason);
}

std::string StreamError::to_string() const {
  switch (kind) {
    case Kind::ConnectionFailed:
      return "connection failed: " +
             (connection ? connection->to_string() : std::string("unknown"));
    case Kind::TerminatedByPeer:
      return "stream terminated by the peer with " + describe_code(code);
    case Kind::Transport:
      return opaque ? opaque->display() : std::string("stream transport error");
    case Kind::Aborted:
      return fmt::format("stream aborted with {}: {}", describe_code(code), reason);
    case Kind::Refused:
      break;
  }
  // Refused carries no code worth printing: refused() sets it to 0.
  return "request refused: " + reason;
}

std::string DatagramSendError::to_string() const {
  switch (kind) {
    case Kind::NotAvailable:
      return "datagrams not available";
    case Kind::TooLarge:
      return "datagram too large";
    case Kind::Connection:
      break;
  }
  return "connection failed: " + (connection ? connection->to_string() : std::string("unknown"));
}

}  // namespace h3
