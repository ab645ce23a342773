// The node's peer endpoint as the agent sees it: the endpoint over the agent's bound UDP socket
// (through the peer transport, under the node's QUIC endpoint), its driver, the host candidates
// kept from the underlay, and the datapath's reach into each peer's selected connection.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tavrine-agent/agent/components/components.hpp"
#include "tavrine-agent/agent/endpoint_bind.hpp"
#include "tavrine-p2p/endpoint/endpoint.hpp"
#include "tavrine-p2p/endpoint/transport/transport.hpp"
#include "tavrine-p2p/endpoint/underlay.hpp"

namespace tavrine_agent::agent::netif {

inline constexpr std::string_view kNoSuperPeerClient =
    "Super peers are not reachable: the super-peer client is not part of this build";
inline constexpr std::string_view kOneUdpSocket =
    "the peer endpoint runs on one UDP socket: name at most one address in udp_addrs";

// What a super-peer client is built over: the node's options and TLS configurations, its QUIC
// endpoint and transport (the client's tunnels become faces of it), the runtime, the channel
// on which the client reports to the endpoint, and the underlay, whose primary interface the
// client's TCP sockets are pinned to as the UDP socket is.
struct SuperPeerEnvironment {
  tavrine_p2p_proto::node::NodeOpts opts;
  tavrine_p2p::tls::node::NodeTlsConfigs tls;
  quorel::Endpoint quic;
  std::shared_ptr<tavrine_p2p::endpoint::transport::TransportState> transport;
  runtime::Handle runtime;
  tavrine_p2p::endpoint::StateEventSender events;
  tavrine_p2p::endpoint::UdpSocketMode mode = tavrine_p2p::endpoint::UdpSocketMode::DualStack;
  std::optional<tavrine_p2p::endpoint::underlay::UnderlayReceiver> underlay;
};
using SuperPeerClients =
    std::function<tavrine_p2p::endpoint::SuperPeerFactory(const SuperPeerEnvironment&)>;

struct P2pEndpointDeps {
  // Empty while this build has no super-peer client.
  SuperPeerClients super_peer_clients;
};

// Builds and starts the endpoint on the calling runtime. Errors: the text of the step that failed.
std::expected<std::shared_ptr<components::PeerEndpoint>, std::string> create_p2p_endpoint(
    const tavrine_p2p_proto::node::NodeOpts& opts, endpoint_bind::BoundUdpSocket socket,
    P2pEndpointDeps deps);

}  // namespace tavrine_agent::agent::netif
