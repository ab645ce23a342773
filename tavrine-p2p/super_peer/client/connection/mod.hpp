// Shared pieces of the super-peer connections: the authority of an attempt on a given port, and
// the close reason the peer endpoint records for a QUIC connection error. Plain functions.
#pragma once

#include <cstdint>
#include <string>

#include "quorel-proto/connection/errors.hpp"
#include "tavrine-p2p-proto/node/node.hpp"
#include "masque/client/handshake.hpp"
#include "masque-proto/client/wire.hpp"
#include "tavrine-p2p/endpoint/close_reason.hpp"
#include "tavrine-p2p/endpoint/transport/face.hpp"
#include "tavrine-p2p/super_peer/client/error.hpp"

namespace tavrine_p2p::super_peer::client::connection {

using tavrine_p2p_proto::node::SuperPeerUrl;

// "host:port" from the validated URL's host and `port`, the port always written (443 included).
std::string authority_for_port(const SuperPeerUrl& url, std::uint16_t port);

// The record of why a QUIC connection ended (application codes 3 to 7 name the node's reasons).
inline endpoint::ConnectionCloseReason from_connection_error(const quorel_proto::ConnectionError& e) {
  return endpoint::close_reason_from_connection_error(e);
}

// The client error of a failed compression handshake: a stream closed before any answer or a
// missing acknowledgement `CompressionAckMissing`, a refused context `CompressionRefused`, a
// failed write `CapsuleSend`, anything else `CapsuleRead`, each with the handshake error's text.
SuperPeerClientError map_tunnel_handshake_error(const masque::CompressionHandshakeError& e);

// A face's transmit as the datagram its tunnel carries; the payload's pooled block is shared,
// not copied, so relaying a datagram allocates nothing.
inline masque_proto::client::TunnelDatagram tunnel_datagram(
    const endpoint::transport::TunnelTransmit& tx) {
  return {tx.peer_addr, tx.payload.to_bytes(), tx.ecn};
}

}  // namespace tavrine_p2p::super_peer::client::connection
