// What passes between the protocol endpoint and its connections: the outgoing datagram
// description, the connection handle, the events a connection owes its endpoint and the events
// the endpoint routes to a connection. Plain owned values; no locking of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "quorel-proto/congestion/rtt.hpp"
#include "quorel-proto/connection/received.hpp"
#include "quorel-proto/connection_id.hpp"
#include "quorel-proto/frame.hpp"
#include "quorel-proto/net.hpp"
#include "quorel-proto/packet.hpp"
#include "quorel-proto/path_state.hpp"

namespace quorel_proto {

// One outgoing datagram, or a batch of equal-sized segments (the last may be shorter). The
// bytes themselves live in the caller's send buffer.
struct Transmit {
  SocketAddr destination;
  std::optional<EcnCodepoint> ecn;
  std::size_t size = 0;
  std::optional<std::size_t> segment_size;
  std::optional<IpAddr> src_ip;
  // The IP hop limit (TTL) of the datagram; none: the socket's.
  std::optional<std::uint8_t> hop_limit;
  friend bool operator==(const Transmit&, const Transmit&) = default;
};

// The most one offloaded send carries: the largest UDP payload of an IPv4 datagram. The kernel
// refuses a larger batch whole.
inline constexpr std::size_t kMaxTransmitBytes = 65507;

// Index of a connection in its endpoint's table; reused once the connection is drained.
struct ConnectionHandle {
  std::size_t value = 0;
  friend constexpr auto operator<=>(ConnectionHandle, ConnectionHandle) = default;
};

// A local connection ID issued on a path with its stateless-reset token.
struct IssuedCid {
  PathId path_id;
  std::uint64_t sequence = 0;
  ConnectionId id;
  ResetToken reset_token;
};

// What a connection owes its endpoint (drained with `Connection::poll_endpoint_events`).
struct EndpointEvent {
  // Entered the draining state; the endpoint does nothing.
  struct Draining {};
  // The connection is gone: its handle and routes are released.
  struct Drained {};
  // The peer's reset token for the remote CID (or remote address) a path now uses.
  struct ResetToken {
    PathId path_id;
    SocketAddr remote;
    quorel_proto::ResetToken token;
  };
  // The path was abandoned; its reset token no longer applies.
  struct RetireResetToken {
    PathId path_id;
  };
  // Issue `count` new local CIDs on the path.
  struct NeedIdentifiers {
    PathId path_id;
    Instant now;
    std::uint64_t count = 0;
  };
  // One local CID was retired; `allow_more_cids` asks for a replacement.
  struct RetireConnectionId {
    Instant now;
    PathId path_id;
    std::uint64_t sequence = 0;
    bool allow_more_cids = false;
  };
  std::variant<Draining, Drained, ResetToken, RetireResetToken, NeedIdentifiers,
               RetireConnectionId>
      v;
  bool is_drained() const { return std::holds_alternative<Drained>(v); }
};

// One received datagram as handed to a connection; also what a pending attempt buffers.
struct ConnectionDatagram {
  Instant now;
  NetworkPath network_path;
  PathId path_id;
  std::optional<EcnCodepoint> ecn;
  PartialDecode first_packet;
  std::optional<std::vector<std::uint8_t>> rest;
};

// What the endpoint routes to a connection (fed to `Connection::handle_event`).
struct ProtoConnectionEvent {
  struct Datagram {
    ConnectionDatagram datagram;
  };
  struct NewIdentifiers {
    std::vector<IssuedCid> ids;
    Instant now;
    std::size_t cid_len = 0;
    std::optional<Duration> cid_lifetime;
  };
  std::variant<Datagram, NewIdentifiers> v;
};

}  // namespace quorel_proto

template <>
struct std::hash<quorel_proto::ConnectionHandle> {
  std::size_t operator()(quorel_proto::ConnectionHandle h) const noexcept {
    return std::hash<std::size_t>{}(h.value);
  }
};
