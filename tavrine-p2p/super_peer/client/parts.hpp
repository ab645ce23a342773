// What the super-peer driver holds of its connections, and what it asks of the connection steps
// (the HTTP/3 attempts, the HTTP/2 connect and exchange, the fixed-target tunnels).
//
// The driver owns these objects and polls them on its own task under the "super peer state"
// lock; none of them is shared with another task. Dropping one cancels what it was doing and
// releases what it holds (streams, sockets, the tunnel face).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/ip_addr.hpp"
#include "masque/client/stream_io.hpp"
#include "masque/client/tunnel_stream.hpp"
#include "quorel-proto/path_state.hpp"
#include "quorel/connection.hpp"
#include "runtime/poll.hpp"
#include "tavrine-p2p/endpoint/bind.hpp"
#include "tavrine-p2p/endpoint/events.hpp"
#include "tavrine-p2p/endpoint/transport/face.hpp"
#include "tavrine-p2p/endpoint/transport/transport.hpp"
#include "tavrine-p2p/endpoint/types.hpp"
#include "tavrine-p2p/super_peer/client/error.hpp"

namespace tavrine_p2p::super_peer::client {

using base::Duration;
using base::Instant;
using base::SocketAddr;
using endpoint::SuperPeerUrl;
using endpoint::transport::TransportState;
using endpoint::transport::TunnelFace;
using NodeSocketMode = endpoint::UdpSocketMode;

// Something a path keeps for as long as it stands (an HTTP/3 client, its request sender, an
// HTTP/2 connection before its exchange).
class KeepAlive {
 public:
  virtual ~KeepAlive() = default;
};

// A MASQUE tunnel of a path: its stream pump with the MASQUE client machine. Its `error` is the
// failure slot the driver checks after every drive.
using MasqueTunnel = masque::TunnelStream;

// ---- HTTP/2 ---------------------------------------------------------------------------------

// An HTTP/2 connection of an installed path, driven by the driver task.
class H2ConnectionDriving {
 public:
  virtual ~H2ConnectionDriving() = default;
  // Moves bytes; ready ok once the connection closed cleanly, ready with the error when it failed.
  virtual runtime::Poll<masque::IoResult<void>> poll_drive(runtime::Context& cx) = 0;
  // Ends every open stream as at end of input (before the connection is dropped).
  virtual void end_streams() = 0;
};

// An established TCP+TLS connection with ALPN h2, before its exchange.
class H2Connection {
 public:
  virtual ~H2Connection() = default;
};

struct H2PathParts {
  std::unique_ptr<H2ConnectionDriving> conn;
  std::unique_ptr<masque::H2SendStream> signal_send;
  std::unique_ptr<masque::H2RecvStream> signal_recv;
  std::optional<std::uint64_t> signal_stream_id;
  std::optional<std::uint16_t> advertised_h3_port;
  std::unique_ptr<MasqueTunnel> masque;  // none for a signal-only result
  std::optional<TunnelFace> face;
};

struct H2HandshakeOutcome {
  enum class Kind { Tunnel, SignalOnly, Failed };
  Kind kind = Kind::Failed;
  H2PathParts parts;
  std::vector<SocketAddr> relay_public_addresses;  // Tunnel
  // SignalOnly: the cause; Failed: the error.
  std::optional<SuperPeerClientError> error;

  static H2HandshakeOutcome failed(SuperPeerClientError e) {
    H2HandshakeOutcome o;
    o.kind = Kind::Failed;
    o.error = std::move(e);
    return o;
  }
};

// One operation yielding an `H2HandshakeOutcome` (the control path, an exchange).
class H2HandshakeOp {
 public:
  virtual ~H2HandshakeOp() = default;
  virtual runtime::Poll<H2HandshakeOutcome> poll(runtime::Context& cx) = 0;
};

// One TCP+TLS connect to one address.
class H2ConnectOp {
 public:
  virtual ~H2ConnectOp() = default;
  virtual runtime::Poll<std::expected<std::unique_ptr<H2Connection>, SuperPeerClientError>> poll(
      runtime::Context& cx) = 0;
};

// ---- HTTP/3 ---------------------------------------------------------------------------------

// Statistics of one path of the HTTP/3 QUIC connection.
struct H3PathInfo {
  std::uint32_t id = 0;
  SocketAddr remote;
  Duration rtt{};
  quorel_proto::PathStatus status = quorel_proto::PathStatus::Available;
};

enum class SetPathStatusFailure { ClosedPath, MultipathNotNegotiated };

// One report of an observed-address subscription.
struct ObservedAddrPoll {
  enum class Kind { Pending, Address, Ended } kind = Kind::Pending;
  SocketAddr addr;
};

// A subscription to one path's observed address.
class ObservedAddrSubscription {
 public:
  virtual ~ObservedAddrSubscription() = default;
  virtual ObservedAddrPoll poll_next(runtime::Context& cx) = 0;
};

// One item of the path-event subscription.
struct PathEventPoll {
  enum class Kind { Pending, Ended, Lagged, Established, Abandoned, Discarded, RemoteStatus,
                    ObservedAddr };
  Kind kind = Kind::Pending;
  std::uint32_t path_id = 0;
  std::uint64_t skipped = 0;  // Lagged
  quorel_proto::PathStatus status = quorel_proto::PathStatus::Available;  // RemoteStatus
};

class PathEventSubscription {
 public:
  virtual ~PathEventSubscription() = default;
  virtual PathEventPoll poll_next(runtime::Context& cx) = 0;
};

// An additional path being opened; ready with the path id or the path error's text.
class OpenPathOp {
 public:
  virtual ~OpenPathOp() = default;
  virtual runtime::Poll<std::expected<std::uint32_t, std::string>> poll(runtime::Context& cx) = 0;
};

// The QUIC connection of the HTTP/3 path, as the driver uses it. Dropping the last handle
// closes the connection.
class H3QuicConnection {
 public:
  virtual ~H3QuicConnection() = default;
  virtual void close(std::uint64_t code, std::span<const std::uint8_t> reason) = 0;
  virtual std::unique_ptr<PathEventSubscription> path_events() = 0;
  virtual std::vector<std::uint32_t> live_path_ids() const = 0;
  // None when the connection has no such path (or it has no remote address).
  virtual std::optional<H3PathInfo> path(std::uint32_t id) const = 0;
  virtual std::expected<void, SetPathStatusFailure> set_path_status(
      std::uint32_t id, quorel_proto::PathStatus status) = 0;
  // None when the path is closed.
  virtual std::unique_ptr<ObservedAddrSubscription> observed_address_stream(std::uint32_t id) = 0;
  // An accepted open with its path id, or the rejection's text.
  virtual std::expected<std::pair<std::uint32_t, std::unique_ptr<OpenPathOp>>, std::string>
  open_path(const SocketAddr& remote) = 0;
  // The wrapped connection, when there is one (for the status and the fixed-target steps).
  virtual const quorel::Connection* quorel_connection() const { return nullptr; }
};
using H3QuicHandle = std::shared_ptr<H3QuicConnection>;

struct H3ConnectionParts {
  std::unique_ptr<KeepAlive> h3_conn;
  std::unique_ptr<KeepAlive> request_sender;
  std::unique_ptr<masque::H3TunnelIo> signal_stream;
  std::optional<std::uint64_t> signal_stream_id;
  std::unique_ptr<MasqueTunnel> masque;
  std::optional<TunnelFace> face;
};

struct H3HandshakeOutcome {
  enum class Kind { Tunnel, SignalOnly, Failed };
  Kind kind = Kind::Failed;
  H3ConnectionParts parts;
  std::vector<SocketAddr> relay_public_addresses;  // Tunnel
  std::optional<SuperPeerClientError> error;       // SignalOnly: cause; Failed: error
  H3QuicHandle quic;                               // Tunnel and SignalOnly
};

struct H3AttemptPoll {
  enum class Kind { Pending, QuicEstablished, Finished };
  Kind kind = Kind::Pending;
  std::optional<H3HandshakeOutcome> outcome;  // Finished
};

// One HTTP/3 connect attempt (a race leg).
class H3Attempt {
 public:
  virtual ~H3Attempt() = default;
  virtual H3AttemptPoll poll(runtime::Context& cx) = 0;
  // Starts the HTTP/3 handshake once the QUIC connection is up; nothing in other stages.
  virtual void start_h3_handshake() = 0;
  virtual bool is_early_data() const = 0;
};

// ---- what the driver asks of the connection steps ---------------------------------------------

struct AttemptInputs {
  std::string authority;  // the URL's authority (no ":443")
  SuperPeerUrl url;
  std::shared_ptr<TransportState> transport;
  bool marking_enabled = false;
};

class SuperPeerConnector {
 public:
  virtual ~SuperPeerConnector() = default;
  // A plain attempt (stage AwaitingQuic) and an early-data attempt (stage EarlyData).
  virtual std::unique_ptr<H3Attempt> h3_attempt(quorel::Connecting connecting, SocketAddr remote,
                                                const AttemptInputs& in) = 0;
  virtual std::unique_ptr<H3Attempt> h3_attempt_early_data(quorel::Connection connection,
                                                           quorel::ZeroRttAcceptance acceptance,
                                                           SocketAddr remote,
                                                           const AttemptInputs& in) = 0;
  // One pinned TCP+TLS connect for the address walk (number is 0-based).
  virtual std::unique_ptr<H2ConnectOp> h2_connect(const SocketAddr& addr, std::size_t number,
                                                  std::size_t total,
                                                  const std::string& connect_addr,
                                                  const std::string& server_name) = 0;
  // The HTTP/2 exchange on a won connection.
  virtual std::unique_ptr<H2HandshakeOp> h2_exchange(std::unique_ptr<H2Connection> conn,
                                                     const AttemptInputs& in) = 0;
};

// The fixed-target tunnels of a client (forwarded mode). The driver calls these steps; the
// default does nothing, for clients without forwarding.
class FixedTargets {
 public:
  virtual ~FixedTargets() = default;
  virtual void queue(const SocketAddr& /*target*/) {}
  virtual void drop_sessions() {}
  virtual void remove_session(const SocketAddr& /*target*/) {}
  // A session's tunnel for a destination: queues the datagram there; none when no session
  // stands for it (the datagram comes back).
  virtual std::optional<masque_proto::client::TunnelDatagram> offer_to_session(
      masque_proto::client::TunnelDatagram datagram, bool& taken) {
    taken = false;
    return datagram;
  }
  virtual void observe_own_cid(const SocketAddr& /*dest*/, std::span<const std::uint8_t>) {}
  virtual void note_first_flight(const SocketAddr& /*source*/, std::span<const std::uint8_t>) {}
  virtual bool on_cid_hook_event() { return false; }
  virtual bool dial(std::optional<SocketAddr> /*super_peer_addr*/,
                    std::vector<endpoint::StateEvent>& /*outbox*/) {
    return false;
  }
  virtual bool on_outcome(runtime::Context& /*cx*/) { return false; }
  virtual std::expected<bool, std::string> on_registrations(TunnelFace* /*face*/) { return false; }
  virtual bool on_fixed_connecting(quorel::Connecting /*c*/, SocketAddr /*addr*/,
                                   SocketAddr /*target*/) {
    return false;
  }
};

}  // namespace tavrine_p2p::super_peer::client
