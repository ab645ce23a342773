/*
 * Turns connection and path failures into text and compares connection errors. A ConnectionError
 * pairs a kind with a variant payload, and its switches on the kind decide which payload accessor
 * may be called. The accessors stop through fatal() when the variant holds something else, so kind
 * and payload have to agree. Each error type has two renderings: a display text for people and a
 * debug text built around the enumerator's name.
 */
#include "quorel-proto/connection/errors.hpp"

#include <fmt/format.h>

#include "quorel-proto/internal.hpp"

namespace quorel_proto {

const TransportError& ConnectionError::transport_error() const {
  // get_if yields null unless this alternative is held, so a mismatch reaches fatal() instead of
  // throwing std::bad_variant_access. The returned reference points into this object and must not
  // outlive it.
  if (auto* p = std::get_if<TransportError>(&payload_)) return *p;
  fatal("ConnectionError carries no transport error");
}

const frame::ConnectionClose& ConnectionError::connection_close() const {
  if (auto* p = std::get_if<frame::ConnectionClose>(&payload_)) return *p;
  fatal("ConnectionError carries no CONNECTION_CLOSE");
}

const frame::ApplicationClose& ConnectionError::application_close() const {
  if (auto* p = std::get_if<frame::ApplicationClose>(&payload_)) return *p;
  fatal("ConnectionError carries no APPLICATION_CLOSE");
}

std::string ConnectionError::to_string() const {
  switch (kind_) {
    case Kind::VersionMismatch:
      return "peer doesn't implement any supported version";
    case Kind::TransportError:
      // The accessor cannot fail here, because the transport() factory sets this kind together
      // with its payload. A new kind with a payload needs the same pairing.
      return transport_error().to_string();
    case Kind::ConnectionClosed:
      return "aborted by peer: " + connection_close().to_string();
    case Kind::ApplicationClosed:
      return "closed by peer: " + application_close().to_string();
    case Kind::Reset:
      return "reset by peer";
    case Kind::TimedOut:
      return "timed out";
    case Kind::LocallyClosed:
      return "closed";
    case Kind::CidsExhausted:
      return "CIDs exhausted";
  }
  // Reached only if kind_ holds a value outside the enumerators. With no default case, compilers
  // can warn when a new kind lacks a text.
  return {};
}

std::string ConnectionError::debug() const {
  switch (kind_) {
    case Kind::VersionMismatch:
      return "VersionMismatch";
    case Kind::TransportError:
      return "TransportError(" + transport_error().debug() + ")";
    case Kind::ConnectionClosed:
      // Both close frames are rendered with to_string(); only the transport error supplies a
      // separate debug() text.
      return "ConnectionClosed(" + connection_close().to_string() + ")";
    case Kind::ApplicationClosed:
      return "ApplicationClosed(" + application_close().to_string() + ")";
    case Kind::Reset:
      return "Reset";
    case Kind::TimedOut:
      return "TimedOut";
    case Kind::LocallyClosed:
      return "LocallyClosed";
    case Kind::CidsExhausted:
      return "CidsExhausted";
  }
  return {};
}

bool operator==(const ConnectionError& a, const ConnectionError& b) {
  // Kinds must match first: the cases below read the same payload from both sides, and b's
  // accessor would end in fatal() if b were of another kind.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case ConnectionError::Kind::TransportError: {
      const auto& x = a.transport_error();
      const auto& y = b.transport_error();
      // Equality rests on code, frame and reason, so two errors with the same code but different
      // reasons differ.
      return x.code == y.code && x.frame == y.frame && x.reason == y.reason;
    }
    case ConnectionError::Kind::ConnectionClosed:
      return a.connection_close() == b.connection_close();
    case ConnectionError::Kind::ApplicationClosed:
      return a.application_close() == b.application_close();
    default:
      // The remaining kinds carry no payload, so equal kinds are enough. A new kind with a payload
      // needs its own case, or differing payloads would compare equal.
      return true;
  }
}

std::string PathError::to_string() const {
  switch (kind_) {
    case Kind::MultipathNotNegotiated:
      return "multipath extension not negotiated";
    case Kind::ServerSideNotAllowed:
      return "the server side may not open a path";
    case Kind::MaxPathIdReached:
      return "maximum number of concurrent paths reached";
    case Kind::RemoteCidsExhausted:
      return "remoted CIDs exhausted";
    case Kind::ValidationFailed:
      return "path validation failed";
    case Kind::InvalidRemoteAddress:
      return "invalid remote address";
  }
  return {};
}

std::string PathError::debug() const {
  switch (kind_) {
    case Kind::MultipathNotNegotiated:
      return "MultipathNotNegotiated";
    case Kind::ServerSideNotAllowed:
      return "ServerSideNotAllowed";
    case Kind::MaxPathIdReached:
      return "MaxPathIdReached";
    case Kind::RemoteCidsExhausted:
      return "RemoteCidsExhausted";
    case Kind::ValidationFailed:
      return "ValidationFailed";
    case Kind::InvalidRemoteAddress:
      // The qualification is needed: inside this class a plain to_string finds the member, which
      // takes no arguments and hides the namespace's overloads.
      return fmt::format("InvalidRemoteAddress({})", quorel_proto::to_string(addr_));
  }
  return {};
}

// Returns string literals, so the caller frees nothing and the pointer stays valid for the whole
// run.
const char* to_string(ClosePathError e) {
  switch (e) {
    case ClosePathError::MultipathNotNegotiated:
      return "Multipath extension not negotiated";
    case ClosePathError::ClosedPath:
      return "closed path";
    case ClosePathError::LastOpenPath:
      return "last open path";
  }
  return "";
}

const char* debug(ClosePathError e) {
  switch (e) {
    case ClosePathError::MultipathNotNegotiated:
      return "MultipathNotNegotiated";
    case ClosePathError::ClosedPath:
      return "ClosedPath";
    case ClosePathError::LastOpenPath:
      return "LastOpenPath";
  }
  return "";
}

}  // namespace quorel_proto
