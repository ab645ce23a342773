// The tunnel stream pump: once its handshake completed, a tunnel lives on its CONNECT-UDP request
// stream, and `poll_tunnel_capsule_stream` is the one function that moves bytes between the
// stream (and on HTTP/3 the tunnel's HTTP datagrams, and in forwarded mode the shim) and the
// tunnel's MASQUE client.
//
// The owner (the super-peer client's task, or the fixed-target forwarding) keeps the state, hands
// datagrams to `client` (`push_datagram`, `pop_received`) and polls the pump each time it is
// woken. A failure is recorded in `error`, never returned: the first one wins, later polls do
// nothing, and the owner retires the tunnel when it sees one. Budgets bound the work of one poll
// (64 chunks, 160 datagrams each way, 160 writes, 64 forwarded packets); a poll that hit one
// returns true so that the owner polls again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "masque-proto/client/client.hpp"
#include "masque/client/handshake.hpp"
#include "masque/client/stream_io.hpp"
#include "masque/forwarding/shim.hpp"

namespace masque {

struct TunnelStream {
  // An HTTP/3 tunnel: the handshake's result (or a fresh fixed-target client) over its stream.
  static TunnelStream h3(EstablishedTunnel established, std::uint64_t tunnel_id,
                         std::unique_ptr<H3TunnelIo> stream);
  // An HTTP/2 tunnel. `carried_credit` counts the leading buffered bytes whose receive window the
  // handshake returned already (the whole leftover).
  static TunnelStream h2(EstablishedTunnel established, std::uint64_t tunnel_id,
                         std::unique_ptr<H2SendStream> send, std::unique_ptr<H2RecvStream> recv,
                         std::size_t carried_credit);

  masque_proto::client::MasqueClient client;
  std::uint64_t tunnel_id = 0;
  std::unique_ptr<H3TunnelIo> h3_stream;
  std::unique_ptr<H2SendStream> h2_send;
  std::unique_ptr<H2RecvStream> h2_recv;
  masque_proto::RecvBuffer recv;
  std::size_t carried_credit = 0;
  bool leftover_processed = false;
  bool recv_finished = false;
  // The proxy's capsules wait in `recv` for the answer queue to drain, or for room in the
  // receive queue; the next poll feeds them again before it reads.
  bool answers_waiting = false;
  bool receive_blocked = false;
  std::optional<base::Bytes> pending_write;
  base::BytesMut send_buffer;
  base::BytesMut datagram_buffer;
  std::optional<TunnelStreamError> error;
  // Forwarded-mode tunnels only.
  std::unique_ptr<forwarding::ShimDemux> demux;
  std::optional<masque_proto::client::ForwardPacket> pending_forward;

  void record(TunnelStreamError e) {
    if (!error) error = std::move(e);
  }
  // Wires the tunnel onto the forwarding shim for the super peer's address, once: a tunnel that
  // has its demux already only lets go of the handle.
  void attach_forwarding_demux(forwarding::ShimHandle shim, const base::SocketAddr& proxy) {
    if (!demux) demux = std::make_unique<forwarding::ShimDemux>(proxy, std::move(shim));
  }
};

// Drives the tunnel once; true when it did work or stopped at a budget.
bool poll_tunnel_capsule_stream(TunnelStream& tunnel, runtime::Context& cx);

// The consume answer of `feed_tunnel_stream`; nothing when consuming failed (the failure is
// recorded and receiving stops).
struct FeedOutcome {
  std::optional<masque_proto::client::ReadStop> stop;
  std::size_t consumed = 0;
};
FeedOutcome feed_tunnel_stream(TunnelStream& tunnel, base::Bytes bytes);
bool flush_tunnel_capsules(TunnelStream& tunnel, runtime::Context& cx);

// The HTTP/2 send stream's capacity, after asking for 256 KiB when it has less; a grant wakes the
// task. A closed stream fails with "MASQUE tunnel send stream closed".
runtime::Poll<IoResult<std::size_t>> h2_tunnel_send_capacity(H2SendStream& send,
                                                             runtime::Context& cx);

}  // namespace masque
