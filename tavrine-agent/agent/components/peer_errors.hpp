// The peer endpoint's connection errors as the agent meets them: why an outgoing node-peer
// connection failed. The peer endpoint library produces these; the agent only classifies them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

namespace tavrine_agent::agent::components {

struct ConnectionCloseReason {
  enum class Kind {
    ClosedByPeer,
    AbortedByPeer,
    ClosedLocally,
    TimedOut,
    TransportFailed,
    Reset,
    HandshakeFailed
  };
  Kind kind = Kind::ClosedLocally;
  std::uint64_t code = 0;  // ClosedByPeer, AbortedByPeer
  std::string text;  // the peer's reason, or the description of TransportFailed/HandshakeFailed
  // "timed out", "reset by peer", "closed", the description, or "closed by peer: ..." /
  // "aborted by peer: ..." with code and reason.
  std::string to_string() const;
};

struct PeerEndpointError {
  enum class Kind { EndpointClosed, DuplicateRemoteEndpoint, ConnectFailed };
  Kind kind = Kind::EndpointClosed;
  std::string inner;  // ConnectFailed
  // "endpoint closed", "duplicate remote endpoint", "connect failed: {}".
  std::string to_string() const;
};

struct PeerIdentityError {
  bool identity_missing = false;  // otherwise a failed connection
  ConnectionCloseReason reason;
  // "peer did not provide a valid identity" or "connection error: {}".
  std::string to_string() const;
};

struct PeerConnectError {
  struct HandshakeTimedOut {
    std::chrono::nanoseconds after;
  };
  std::variant<PeerEndpointError, PeerIdentityError, HandshakeTimedOut> error;
};

}  // namespace tavrine_agent::agent::components
