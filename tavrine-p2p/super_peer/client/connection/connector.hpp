// The connection steps behind the super-peer driver's seams: the HTTP/3 attempts, the HTTP/2
// connect and exchange (`SuperPeerConnector`), and the fixed-target tunnels (`FixedTargets`).
//
// Composition: the agent hands `production_connector` to every client through
// `ClientFactoryInputs::connector`, and a client with forwarding on gets `fixed_targets` for its
// URL. The HTTP/3 connection of an outcome is driven by a task of its own on the current runtime
// for as long as the path keeps it; everything else is polled by the driver.
#pragma once

#include <memory>

#include "tavrine-p2p/super_peer/client/connection/h2/connect.hpp"
#include "tavrine-p2p/super_peer/client/parts.hpp"

namespace tavrine_p2p::super_peer::client::connection {

// `h2_tls` is the shared super-peer TLS client configuration for "h2"; `underlay` the endpoint's
// underlay subscription (none: sockets stay unpinned).
std::shared_ptr<SuperPeerConnector> production_connector(
    std::shared_ptr<const tls::super_peer::SuperPeerTlsConfig> h2_tls, h2::connect::Underlay underlay);

// The forwarded-mode tunnels of the client of `url`.
std::unique_ptr<FixedTargets> fixed_targets(SuperPeerUrl url, std::shared_ptr<TransportState> transport);

}  // namespace tavrine_p2p::super_peer::client::connection
