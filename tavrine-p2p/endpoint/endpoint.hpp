// The peer endpoint: the counted shared handle through which the agent, the datapath, DNS and the
// status reach other nodes. It owns the node's QUIC endpoint (over the node's UDP socket), the
// super-peer drivers' handles and the wanted peers.
//
// Assembly (agent start): `bind_endpoint_socket`, build the TLS configurations and the QUIC
// endpoint over the bound socket, `PeerEndpoint::create`, `set_super_peers`, then
// `spawn_endpoint_driver` (a counted clone drives the endpoint until it is closed). Stop: `close`
// with code 0 and "shutting down", then await `shutdown` for at most 1 s.
//
// The handle `create` returns is not counted; every copy is. When the count falls from 1 to 0 the
// super peers are released and the driver ends. Any thread may call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quorel/endpoint.hpp"
#include "tavrine-p2p/endpoint/path_state.hpp"
#include "tavrine-p2p/endpoint/state.hpp"
#include "tavrine-p2p/endpoint/transport/transport.hpp"

namespace tavrine_p2p::endpoint {

class PeerRecord;

// A remote address as it leaves the endpoint: the address itself, or, for a tunnel-mapped one,
// the super peer and the peer's address behind that super peer's tunnel face.
struct BoundaryRemoteAddr {
  SocketAddr addr;  // the peer's real address (the given one when not relayed)
  std::optional<transport::MappedLive> relayed;
};

// What the datapath gets for a peer: its selected connection.
struct SelectedConnection {
  WatchedConnection connection;
  std::shared_ptr<PeerRecord> peer;
  std::uint64_t selection_generation = 0;
};

// Starts one super-peer driver: given its URL and the receiving end of its command channel,
// returns the handle the endpoint keeps for it.
using SuperPeerFactory = std::function<std::shared_ptr<SuperPeerHandle>(
    const SuperPeerUrl&, runtime::mpsc::Receiver<SuperPeerDriverEvent>)>;

class PeerEndpoint {
 public:
  struct Parts {
    tavrine_p2p_proto::node::NodeOpts opts;
    tls::node::NodeTlsConfigs tls;
    quorel::Endpoint quic;
    runtime::Handle runtime;
    std::vector<UdpInterfaceBinding> bindings;
    std::uint16_t bound_port = 0;
    UdpSocketMode mode = UdpSocketMode::DualStack;
    int udp_duplicate_fd = -1;  // owned from here on
    // Optional: without them the socket is never re-pinned and the host candidates are only
    // what `set_host_candidates` gives.
    std::shared_ptr<transport::TransportState> transport = nullptr;
    std::optional<underlay::UnderlayReceiver> underlay = std::nullopt;
    portmapping::PortmappingState portmapping = portmapping::Off{};
  };
  // The shared record with an uncounted handle to it.
  static PeerEndpoint create(Parts parts);

  // A counted clone.
  PeerEndpoint(const PeerEndpoint& other);
  PeerEndpoint(PeerEndpoint&& other) noexcept = default;
  PeerEndpoint& operator=(const PeerEndpoint&) = delete;
  PeerEndpoint& operator=(PeerEndpoint&&) = delete;
  // Releases a counted handle (proceeds on a poisoned lock).
  ~PeerEndpoint();

  // Closes every connection with `code` and `reason`, releases the super peers and ends the
  // driver. Idempotent.
  void close(std::uint64_t code, std::span<const std::uint8_t> reason);
  // Resolves once the QUIC endpoint holds no connection.
  runtime::Task<void> shutdown() const;

  std::uint16_t local_port() const;
  UdpSocketMode socket_mode() const;
  // A new receiver of the interfaces the UDP socket is pinned to, per family; the value changes
  // when the socket is re-pinned after a primary interface change.
  runtime::watch::Receiver<InterfaceBindings> interface_binding_watch() const;
  bool has_udp_interface_bindings() const;
  tavrine_p2p_proto::node::NodeOpts node_opts() const;
  portmapping::PortmappingStatus port_mapping_status() const;
  // The channel super-peer drivers send their events on.
  StateEventSender event_sender() const;
  // Starts drivers for new URLs and releases those of removed ones; false once closed.
  bool set_super_peers(const std::vector<SuperPeerUrl>& urls, const SuperPeerFactory& factory);
  // Replaces the host candidates (the node's interface addresses with the bound port).
  void set_host_candidates(const std::set<SocketAddr>& hosts);
  // Replaces the networks whose addresses are never dialled as candidates (offers received from
  // here on leave them out); true when the list differs from the one before, order included.
  bool set_ignored_routes(std::vector<IpPrefix> routes);

  // Per-peer tables.
  std::shared_ptr<PeerRecord> add_peer(const PubKey& pk) const;
  std::shared_ptr<PeerRecord> find_peer(const PubKey& pk) const;
  bool is_peer_wanted(const PubKey& pk) const;
  Instant now() const;
  // The local candidates and relay targets the connections advertise and check paths against.
  std::shared_ptr<EndpointConnectivity> connectivity() const;
  std::shared_ptr<transport::TransportState> transport() const;
  // A QUIC remote address mapped back to the peer: a live tunnel mapping gives the peer's
  // address behind the face; an unknown tunnel-mapped address is logged and passed through.
  static BoundaryRemoteAddr map_boundary_remote_addr(transport::TransportState* transport,
                                                     const SocketAddr& addr);
  void record_connection(const PubKey& pk, const WatchedConnection& conn, std::uint8_t kind) const;
  // The wanted peers' connection with this stable id, open or marked; none when no peer has it.
  std::optional<WatchedConnection> find_connection(std::uint64_t stable_id) const;
  std::optional<SelectedConnection> peer_connection(const std::shared_ptr<PeerRecord>& peer) const;

  const std::shared_ptr<PeerEndpointInner>& inner() const { return inner_; }
  // A handle that shares the record without counting (the driver's own tasks use counted ones).
  explicit PeerEndpoint(std::shared_ptr<PeerEndpointInner> inner, bool counted)
      : inner_(std::move(inner)), counted_(counted) {}

 private:
  std::shared_ptr<PeerEndpointInner> inner_;
  bool counted_ = false;
};

// Spawns the endpoint task on `runtime`: a counted clone of `endpoint` drives it until it is
// closed, no counted handle is left, or the QUIC endpoint accepts no more attempts.
runtime::JoinHandle<void> spawn_endpoint_driver(const PeerEndpoint& endpoint);

}  // namespace tavrine_p2p::endpoint
