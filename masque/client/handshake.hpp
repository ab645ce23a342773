// The drivers that run a bound tunnel's compression handshake over its stream: write the
// COMPRESSION_ASSIGN of context 2 and every answer the machine queues, read the proxy's capsules,
// and end the handshake at its deadline, also while a write is stalled.
//
// The caller (the super-peer connection code) starts the machine with `start_compressed_tunnel`
// (5 seconds, the current time, the request's stream id, HTTP/3 or not), seeds the driver state
// with the first capsule, and polls one driver from its own task until it is ready. Time is the
// runtime's clock (virtual under `ManualRuntime`).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "masque-proto/client/handshake.hpp"
#include "masque/client/stream_io.hpp"
#include "runtime/time.hpp"

namespace masque {

// The handshake's result: the client with its tunnel Active, and the stream bytes that came after
// the acknowledgement (they belong to the tunnel stream and are fed to it first).
struct EstablishedTunnel {
  masque_proto::client::MasqueClient client;
  base::Bytes leftover;
};

// Display texts: StreamClosed "the tunnel's stream closed before the compression handshake
// produced an answer"; Receive, Send, ReleaseWindow the inner error's; Refused "the proxy refused
// the compression context"; TimedOut "the compression acknowledgement timed out"; Capsule the
// capsule error's; NoOutcome "the compression handshake ended without an outcome".
struct CompressionHandshakeError {
  enum class Kind {
    StreamClosed,
    Receive,
    Send,
    ReleaseWindow,
    Refused,
    TimedOut,
    Capsule,
    NoOutcome
  };
  Kind kind = Kind::NoOutcome;
  TunnelStreamError inner;                   // Receive, Send, ReleaseWindow
  masque_proto::CapsuleDecodeError capsule;  // Capsule
  std::string message() const;
};

struct HandshakeDriverState {
  HandshakeDriverState(masque_proto::client::CompressionHandshake machine,
                       base::Bytes first_capsule)
      : machine(std::move(machine)),
        tunnel_id(this->machine.stream_id),
        pending_write(std::move(first_capsule)) {}

  masque_proto::client::CompressionHandshake machine;
  std::uint64_t tunnel_id;
  std::optional<EstablishedTunnel> established;
  std::optional<base::Bytes> pending_write;
  std::optional<runtime::Sleep> timer;  // armed for the machine's deadline
};

using HandshakePoll = runtime::Poll<std::expected<EstablishedTunnel, CompressionHandshakeError>>;

HandshakePoll drive_tunnel_handshake_h3(HandshakeDriverState& state, H3TunnelIo& stream,
                                        runtime::Context& cx);
HandshakePoll drive_tunnel_handshake_h2(HandshakeDriverState& state, H2SendStream& send,
                                        H2RecvStream& recv, runtime::Context& cx);

// While a write is pending: ends the handshake when the deadline passes. Pending otherwise.
runtime::Poll<CompressionHandshakeError> poll_deadline_during_write(HandshakeDriverState& state,
                                                                    runtime::Context& cx);
// The send stream's capacity, after asking for 4096 bytes when it has less; a grant wakes the
// task. A closed stream fails with "the tunnel's send stream closed during the compression
// handshake".
runtime::Poll<std::expected<std::size_t, TunnelStreamError>> write_compression_capsule(
    H2SendStream& send, runtime::Context& cx);

}  // namespace masque
