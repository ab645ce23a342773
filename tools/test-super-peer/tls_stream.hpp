// The TLS byte stream of the node's HTTP/2 side, for the super peer's server sessions too.
#pragma once

#include "tavrine-p2p/tls/tls_byte_stream.hpp"

namespace test_super_peer {
using tavrine_p2p::tls::TlsByteStream;
}  // namespace test_super_peer
