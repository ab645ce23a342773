// Why a connection ended, and why a path could not be opened or closed. The display texts are
// what the application and the status report show; keep them exact.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "quorel-proto/frame.hpp"
#include "quorel-proto/net.hpp"
#include "quorel-proto/transport_error.hpp"

namespace quorel_proto {

class ConnectionError {
 public:
  enum class Kind : std::uint8_t {
    VersionMismatch,
    TransportError,
    ConnectionClosed,
    ApplicationClosed,
    Reset,
    TimedOut,
    LocallyClosed,
    CidsExhausted,
  };

  static ConnectionError version_mismatch() { return ConnectionError(Kind::VersionMismatch); }
  static ConnectionError transport(quorel_proto::TransportError e) {
    return ConnectionError(Kind::TransportError, std::move(e));
  }
  static ConnectionError connection_closed(frame::ConnectionClose c) {
    return ConnectionError(Kind::ConnectionClosed, std::move(c));
  }
  static ConnectionError application_closed(frame::ApplicationClose c) {
    return ConnectionError(Kind::ApplicationClosed, std::move(c));
  }
  static ConnectionError reset() { return ConnectionError(Kind::Reset); }
  static ConnectionError timed_out() { return ConnectionError(Kind::TimedOut); }
  static ConnectionError locally_closed() { return ConnectionError(Kind::LocallyClosed); }
  static ConnectionError cids_exhausted() { return ConnectionError(Kind::CidsExhausted); }

  Kind kind() const { return kind_; }
  // Only for the kind that carries it; asking for another payload is a programming error.
  const quorel_proto::TransportError& transport_error() const;
  const frame::ConnectionClose& connection_close() const;
  const frame::ApplicationClose& application_close() const;

  // "timed out", "aborted by peer: ...", the transport error's own text, ...
  std::string to_string() const;
  // The variant's name, then the payload's debug text in parentheses.
  std::string debug() const;

  friend bool operator==(const ConnectionError& a, const ConnectionError& b);

 private:
  using Payload = std::variant<std::monostate, quorel_proto::TransportError, frame::ConnectionClose,
                               frame::ApplicationClose>;
  explicit ConnectionError(Kind k, Payload p = {}) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  Payload payload_;
};

class PathError {
 public:
  enum class Kind : std::uint8_t {
    MultipathNotNegotiated,
    ServerSideNotAllowed,
    MaxPathIdReached,
    RemoteCidsExhausted,
    ValidationFailed,
    InvalidRemoteAddress,
  };
  PathError(Kind k) : kind_(k) {}  // NOLINT: implicit from the plain kinds
  static PathError invalid_remote_address(SocketAddr a) {
    PathError e(Kind::InvalidRemoteAddress);
    e.addr_ = a;
    return e;
  }
  Kind kind() const { return kind_; }
  const SocketAddr& address() const { return addr_; }
  // The address is never part of the display text; only of the debug text.
  std::string to_string() const;
  std::string debug() const;
  friend bool operator==(const PathError&, const PathError&) = default;

 private:
  Kind kind_;
  SocketAddr addr_{};
};

enum class ClosePathError : std::uint8_t { MultipathNotNegotiated, ClosedPath, LastOpenPath };
const char* to_string(ClosePathError e);
const char* debug(ClosePathError e);

}  // namespace quorel_proto
