// Why a node connection ended, and the application close codes of node-to-node connections.
//
// `ConnectionCloseReason` is the system's account of a QUIC connection error; handshakes, dials,
// convergence and the status report show it. `PeerCloseReason` is the reason the node itself
// closes a node connection with (codes 3 to 7). Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorel-proto/connection/errors.hpp"

namespace tavrine_p2p::endpoint {

// Application close codes of node connections (code 2 is not used).
inline constexpr std::uint64_t kCloseImplicit = 0;
inline constexpr std::uint64_t kCloseIdentityMissing = 1;
inline constexpr std::string_view kIdentityMissingReason = "peer did not provide an identity";
inline constexpr std::string_view kUnknownPeerReason = "unknown peer";
inline constexpr std::string_view kShuttingDownReason = "shutting down";

// Stored in a connection entry's close marker as its index; goes out with code index + 3.
enum class PeerCloseReason : std::uint8_t {
  UnknownPeer = 0,
  LostRace = 1,
  NoPeerCommunication = 2,
  PathsStale = 3,
  TransportRetired = 4,
};
inline constexpr std::uint8_t kCloseMarkerOpen = 255;

constexpr std::uint64_t close_code(PeerCloseReason r) { return static_cast<std::uint64_t>(r) + 3; }
// The reason bytes on the wire: "unknown peer", "lost connection race", "no peer communication",
// "all paths rx stale", "transport retired".
std::string_view wire_reason(PeerCloseReason r);
// The reason of an application code 3..7, else none.
std::optional<PeerCloseReason> peer_close_reason_from_code(std::uint64_t code);
// The name of a node code (0, 1, 3..7): "implicit application close", "peer identity missing",
// "unknown peer", "lost race to selected connection", "no peer communication",
// "all paths rx stale", "transport retired"; empty for any other code.
std::string_view close_code_name(std::uint64_t code);

struct ConnectionCloseReason {
  struct ClosedByPeer {
    std::optional<PeerCloseReason> reason;
    std::uint64_t code = 0;
    std::vector<std::uint8_t> text;
  };
  struct AbortedByPeer {
    std::string code;
    std::string text;
  };
  struct ClosedLocally {};
  struct TimedOut {};
  struct TransportFailed {
    std::string description;
  };
  struct Reset {};
  struct HandshakeFailed {
    std::string description;
  };
  std::variant<ClosedByPeer, AbortedByPeer, ClosedLocally, TimedOut, TransportFailed, Reset,
               HandshakeFailed>
      v;

  // "closed by peer: {text} (code {code})", "closed by peer (code {code})", "aborted by peer:
  // {code}: {text}", "aborted by peer: {code}", "closed", "timed out", the description, "reset
  // by peer".
  std::string to_string() const;
  // The variant name with its fields.
  std::string debug() const;
};

ConnectionCloseReason close_reason_from_connection_error(const quorel_proto::ConnectionError& e);

// What a handshake (incoming, or a candidate dial) fails with.
struct PeerIdentityError {
  enum class Kind : std::uint8_t { Connection, PeerIdentityMissing } kind;
  std::optional<ConnectionCloseReason> reason;  // Connection
  // "connection error: {reason}" or "peer did not provide a valid identity".
  std::string to_string() const;
  // "Connection(..)" or "PeerIdentityMissing".
  std::string debug() const;
};

// Why a candidate connect could not start.
struct PeerEndpointError {
  enum class Kind : std::uint8_t { EndpointClosed, DuplicateEndpoint, Rejected } kind;
  std::string text;  // Rejected: the QUIC connect error's text
  // "endpoint closed", "duplicate remote endpoint", "connect failed: {text}".
  std::string to_string() const;
  std::string debug() const;
};

}  // namespace tavrine_p2p::endpoint
