// The incoming handshake of one QUIC connection attempt: completes the server side of the
// handshake, requires the peer to have proven a node key, and either records the connection for
// a wanted peer or closes it (code 1 "peer did not provide an identity", code 3 "unknown peer").
// One detached task per attempt; it takes the endpoint state lock only for short reads.
#pragma once

#include "quorel/endpoint.hpp"
#include "runtime/task.hpp"
#include "tavrine-p2p/endpoint/endpoint.hpp"

namespace tavrine_p2p::endpoint {

// `remote` is the attempt's address with a tunnel-mapped address already replaced.
//
// With early data on, the connection is taken over before its handshake completes; datagrams it
// receives meanwhile are held and reach the datapath, first and in order, only once the handshake
// has completed and the proven key is a wanted peer's. Without it, the task waits for the
// complete handshake.
runtime::Task<void> incoming_handshake(quorel::Incoming incoming, SocketAddr remote,
                                       PeerEndpoint endpoint);

}  // namespace tavrine_p2p::endpoint
