// The HTTP/3 path's QUIC connection, as the driver uses it, over a QUIC stack connection. The
// connection steps hand the driver their established connection through this.
#pragma once

#include "quorel/connection.hpp"
#include "tavrine-p2p/super_peer/client/parts.hpp"

namespace tavrine_p2p::super_peer::client {

H3QuicHandle h3_quic_connection(quorel::Connection connection);

}  // namespace tavrine_p2p::super_peer::client
