// The HTTP/3 side of a super-peer connection: one connect attempt per address of a race turns a
// QUIC connection into a /signal channel, with or without a bound MASQUE tunnel whose
// compression context the super peer acknowledged, and hands the driver an outcome that holds
// every piece of the connection.
//
// Flow: the driver builds an attempt from the endpoint's `Connecting` (plain) or from a 0-RTT
// connection and its acceptance notice (early data), polls it with `poll_h3_handshake_outcome`
// on its own task, starts the HTTP/3 handshake of a plain attempt with `start_h3_handshake` once
// it reported `QuicEstablished`, and takes the outcome when it reports `Finished`. Nothing here
// starts a task or takes a lock, except the transport's own locks when a tunnel face is opened.
//
// The HTTP/3 connection in an outcome must be driven by its owner (`poll_drive`) for its streams
// and datagrams to make progress. Waits: the /signal and CONNECT-UDP responses 10 s each, the
// compression acknowledgement 5 s, and the whole handshake (the client build, the server's
// SETTINGS before the extended CONNECTs, every send and answer) 30 s, so that a super peer that
// keeps the connection up without answering cannot hold the attempt, and the race, for good.
//
// An early-data attempt whose 0-RTT data the super peer rejects goes on in 1-RTT on the same
// connection: it reports `QuicEstablished` and waits, like a plain attempt, for its handshake to
// be started again.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/ip_addr.hpp"
#include "h3/client.hpp"
#include "masque/client/tunnel_stream.hpp"
#include "quorel/connection.hpp"
#include "runtime/task.hpp"
#include "tavrine-p2p-proto/node/node.hpp"
#include "tavrine-p2p/endpoint/transport/transport.hpp"
#include "tavrine-p2p/super_peer/client/error.hpp"

namespace tavrine_p2p::super_peer::client::connection::h3 {

using tavrine_p2p_proto::node::SuperPeerUrl;
using TransportState = endpoint::transport::TransportState;
using TunnelFace = endpoint::transport::TunnelFace;

inline constexpr auto kResponseLimit = std::chrono::seconds(10);
inline constexpr auto kHandshakeLimit = std::chrono::seconds(30);
inline constexpr auto kCompressionAckDeadline = std::chrono::seconds(5);

// What `h3_handshake` yields.
struct H3HandshakeResult {
  struct Failed {
    SuperPeerClientError error;
  };
  struct SignalOnly {
    ::h3::client::Connection h3_connection;
    ::h3::client::RequestStream signal_stream;
    std::uint64_t signal_stream_id = 0;
    SuperPeerClientError cause;  // TunnelingDisabled, MasqueUnsupported or TunnelRefused
    ::h3::client::SendRequest request_sender;
    quorel::Connection connection;
  };
  struct Tunnel {
    ::h3::client::Connection h3_connection;
    ::h3::client::RequestStream signal_stream;
    std::uint64_t signal_stream_id = 0;
    ::h3::client::SendRequest request_sender;
    // The CONNECT-UDP stream with the connection's datagram handles.
    std::unique_ptr<masque::H3TunnelIo> connect_udp_stream;
    std::uint64_t connect_udp_stream_id = 0;
    std::vector<base::SocketAddr> relay_public_addresses;
    // The MASQUE client with its Active tunnel, and the stream bytes read past the handshake.
    masque::EstablishedTunnel masque;
    quorel::Connection connection;
  };
  std::variant<Failed, SignalOnly, Tunnel> v;
};

// Waits for the QUIC handshake; `QuicConnect` with the connection error's text when it fails.
runtime::Task<std::expected<quorel::Connection, SuperPeerClientError>> wait_quic_established(
    std::string authority, quorel::Connecting connecting);

// The HTTP/3 handshake on `connection` (established, or still in its handshake for 0-RTT).
// Yields once; dropping it releases everything it holds.
runtime::Task<H3HandshakeResult> h3_handshake(std::string authority, quorel::Connection connection,
                                              bool marking_enabled);

// Writes `buffer` as DATA on `stream` and yields the stream back with the result.
runtime::Task<std::pair<::h3::client::RequestStream, std::expected<void, ::h3::StreamError>>>
h3_request_stream_task(::h3::client::RequestStream stream, ::h3::Bytes buffer);

// The running MASQUE tunnel of an HTTP/3 super-peer connection.
struct H3MasqueTunnel {
  ::h3::client::Connection h3_connection;  // HTTP datagrams go through it
  masque::TunnelStream tunnel;             // the client machine, the stream and its buffers
  quorel::Connection connection;
  std::uint64_t stream_id = 0;

  // Runs the HTTP/3 connection's own streams; ready once it ended, with how.
  runtime::Poll<::h3::ConnectionError> poll_drive(runtime::Context& cx) {
    return h3_connection.poll_drive(cx);
  }
};

// The slots of a super-peer connection being built; each empty or holding its piece.
struct H3ConnectionParts {
  std::optional<std::uint64_t> signal_stream_id;
  std::optional<::h3::client::RequestStream> signal_stream;
  std::optional<::h3::client::Connection> h3_connection;  // signal-only; else in `masque_tunnel`
  std::unique_ptr<H3MasqueTunnel> masque_tunnel;
  std::optional<::h3::client::SendRequest> request_sender;
  std::optional<TunnelFace> tunnel_face;
};

struct H3HandshakeOutcome {
  struct SignalOnly {
    H3ConnectionParts parts;
    SuperPeerClientError cause;
    quorel::Connection connection;
  };
  struct Tunnel {
    H3ConnectionParts parts;
    std::vector<base::SocketAddr> relay_public_addresses;
    quorel::Connection connection;
  };
  struct Failed {
    H3ConnectionParts parts;
    SuperPeerClientError error;
  };
  std::variant<SignalOnly, Tunnel, Failed> v;
};

struct H3AttemptPoll {
  struct Pending {};
  struct QuicEstablished {};
  struct Finished {
    H3HandshakeOutcome outcome;
  };
  std::variant<Pending, QuicEstablished, Finished> v;
};

struct EarlyDataHandshake {
  runtime::Task<H3HandshakeResult> h3_handshake;
  std::optional<H3HandshakeResult> result;
  quorel::ZeroRttAcceptance acceptance;
  bool early_data_accepted = false;
  quorel::Connection connection;  // for the 1-RTT retry after a rejection
};

class H3ConnectAttempt {
 public:
  struct AwaitingQuic {
    runtime::Task<std::expected<quorel::Connection, SuperPeerClientError>> wait;
  };
  struct QuicEstablished {
    quorel::Connection connection;
  };
  struct Handshaking {
    runtime::Task<H3HandshakeResult> h3_handshake;
  };
  struct EarlyData {
    std::unique_ptr<EarlyDataHandshake> handshake;
  };
  struct Finished {};
  using Stage = std::variant<AwaitingQuic, QuicEstablished, Handshaking, EarlyData, Finished>;

  // A plain attempt in `AwaitingQuic`.
  static H3ConnectAttempt create(std::string authority, base::SocketAddr remote_addr,
                                 SuperPeerUrl super_peer_url,
                                 std::shared_ptr<TransportState> transport,
                                 quorel::Connecting connecting, H3ConnectionParts parts,
                                 bool marking_enabled);
  // An attempt in `EarlyData`: its handshake starts at once on the 0-RTT connection.
  static H3ConnectAttempt create_early_data(std::string authority, base::SocketAddr remote_addr,
                                            SuperPeerUrl super_peer_url,
                                            std::shared_ptr<TransportState> transport,
                                            quorel::Connection connection,
                                            quorel::ZeroRttAcceptance acceptance,
                                            H3ConnectionParts parts, bool marking_enabled);

  H3ConnectionParts parts;
  Stage stage;
  std::string authority;
  SuperPeerUrl super_peer_url;
  base::SocketAddr remote_addr;
  std::shared_ptr<TransportState> transport;
  bool marking_enabled = false;

 private:
  H3ConnectAttempt(Stage stage, std::string authority, SuperPeerUrl url, base::SocketAddr remote,
                   std::shared_ptr<TransportState> transport, H3ConnectionParts parts,
                   bool marking)
      : parts(std::move(parts)),
        stage(std::move(stage)),
        authority(std::move(authority)),
        super_peer_url(std::move(url)),
        remote_addr(remote),
        transport(std::move(transport)),
        marking_enabled(marking) {}
};

// One poll of an attempt on the driver's task: `QuicEstablished` at most once per connection
// coming up, `Finished` exactly once, `Pending` otherwise (also after `Finished`).
H3AttemptPoll poll_h3_handshake_outcome(H3ConnectAttempt& attempt, runtime::Context& cx);
// Starts the HTTP/3 handshake of an attempt in `QuicEstablished`; does nothing in any other stage.
void start_h3_handshake(H3ConnectAttempt& attempt);
// Turns a finished handshake into the outcome; a tunnel gets its tunnel face opened here.
H3HandshakeOutcome install_tunnel_resources(H3ConnectAttempt& attempt, H3HandshakeResult result);

}  // namespace tavrine_p2p::super_peer::client::connection::h3
