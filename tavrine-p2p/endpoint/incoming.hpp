// The incoming handshake of one QUIC connection attempt: completes the server side of the
// handshake, requires the peer to have proven a node key, and either records the connection for
// a wanted peer or closes it (code 1 "peer did not provide an identity", code 3 "unknown peer").
// One detached task per attempt; it takes the endpoint state lock only for short reads.
#pragma once

#include <cstddef>
#include <deque>

#include "quorel/endpoint.hpp"
#include "runtime/task.hpp"
#include "tavrine-p2p/endpoint/endpoint.hpp"

namespace tavrine_p2p::endpoint {

// The datagrams an early connection receives before its handshake completes, oldest first: at
// most `kBytes` of them, each counted with its record, the oldest going first beyond that, as in
// the connection's own receive queue. A client that keeps its handshake open while it sends
// would otherwise have everything it sends held.
class EarlyHold {
 public:
  static constexpr std::size_t kBytes = std::size_t{1} << 20;
  void push(quorel::Bytes datagram);
  std::deque<quorel::Bytes> take() && { return std::move(held_); }
  std::size_t bytes() const { return bytes_; }

 private:
  static std::size_t cost(const quorel::Bytes& d) { return d.size() + sizeof(quorel::Bytes); }
  std::deque<quorel::Bytes> held_;
  std::size_t bytes_ = 0;
};

// `remote` is the attempt's address with a tunnel-mapped address already replaced.
//
// With early data on, the connection is taken over before its handshake completes; datagrams it
// receives meanwhile are held and reach the datapath, first and in order, only once the handshake
// has completed and the proven key is a wanted peer's. Without it, the task waits for the
// complete handshake.
runtime::Task<void> incoming_handshake(quorel::Incoming incoming, SocketAddr remote,
                                       PeerEndpoint endpoint);

}  // namespace tavrine_p2p::endpoint
