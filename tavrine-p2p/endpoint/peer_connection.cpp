/*
 * Gives the datapath a handle on a peer's selected connection and moves datagram batches through
 * it. The lookup yields the handle, sends go straight to its QUIC connection, and receives drain a
 * receiver shared by the entry's handles. A receive that is ready with nothing taken sends the
 * caller back to the lookup.
 */
#include "tavrine-p2p/endpoint/peer_connection.hpp"

#include "base/fatal.hpp"

namespace tavrine_p2p::endpoint::peer_connection {

DatagramSendErrorKind datagram_send_error_kind(const quorel::SendDatagramError& e) {
  switch (e.kind) {
    case quorel::SendDatagramError::Kind::TooLarge:
      return DatagramSendErrorKind::TooLarge;
    case quorel::SendDatagramError::Kind::ConnectionLost:
      return DatagramSendErrorKind::ConnectionLost;
    case quorel::SendDatagramError::Kind::UnsupportedByPeer:
    case quorel::SendDatagramError::Kind::Disabled:
      return DatagramSendErrorKind::Unsupported;
  }
  // Reached only by a value outside the cases above, which then counts as a lost connection.
  return DatagramSendErrorKind::ConnectionLost;
}

std::expected<std::size_t, DatagramSendErrorKind> PeerConnection::send_datagram(
    std::span<const Bytes> batch) {
  // Connection::send_datagrams drops the oldest queued datagrams to make room.
  auto r = record_.link->quic().send_datagrams(batch);
  if (!r) return std::unexpected(datagram_send_error_kind(r.error()));
  return *r;
}

PeerConnection::RecvResult PeerConnection::recv_datagram_batch(runtime::Context& cx,
                                                               std::vector<Bytes>& out,
                                                               std::size_t count) {
  std::size_t taken = 0;
  {
    auto guard = inflight_->receiver.lock();
    if (!guard) base::fatal("connection inflight lock poisoned");
    std::unique_ptr<PeerDatagramSource>& receiver = **guard;
    // Created on first use under the lock, so concurrent handles of one entry cannot make two.
    if (!receiver) receiver = peer_->new_receiver();
    taken = receiver->poll_batch(cx, out, count);
  }
  // Data wins over state: datagrams already received are delivered even if the connection is
  // closing.
  if (taken > 0) return RecvResult{true, taken};
  // The table is consulted only after the inflight lock is gone (lock order).
  if (peer_->poll_receive_wait(cx, stable_id())) return RecvResult{false, 0};
  return RecvResult{true, 0};
}

runtime::Poll<PeerConnection> p2p_peer_connection_lookup(PeerTables& peer, runtime::Context& cx) {
  // The selection may vanish between the check and the take: one more round, then wait.
  for (int round = 0; round < 2; ++round) {
    // A false answer has already stored the waker, so returning at once is enough.
    if (!peer.poll_inflight(cx)) return runtime::pending;
    if (auto c = peer.peer_connection()) return std::move(*c);
  }
  // Both rounds answered true, so neither stored a waker.
  peer.register_waker(cx);
  return runtime::pending;
}

}  // namespace tavrine_p2p::endpoint::peer_connection
