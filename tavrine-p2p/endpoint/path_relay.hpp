// Which paths of a peer connection are relayed, for path selection and the direct-path test.
#pragma once

#include "tavrine-p2p/endpoint/path_state.hpp"
#include "tavrine-p2p/endpoint/types.hpp"

namespace tavrine_p2p::endpoint {

// A path whose QUIC-visible remote address is `a` is relayed when it runs through a super peer's
// tunnel (a tunnel-mapped address) or goes to a relay address of the connection.
inline bool is_relayed_path(const SocketAddr& a, const SocketAddr& remote,
                            const RelayContext& ctx) {
  return is_tunnel_mapped(a) || is_relay_address(a, remote, ctx);
}

}  // namespace tavrine_p2p::endpoint
