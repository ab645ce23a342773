// The record of one super-peer client, behind its "super peer state" lock, and the driver's own
// events. Every handle operation and every driver pass works on it under that lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "runtime/core.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/time.hpp"
#include "tavrine-p2p/endpoint/events.hpp"
#include "tavrine-p2p/endpoint/path_ranking.hpp"
#include "tavrine-p2p/super_peer/client/parts.hpp"
#include "tavrine-p2p/super_peer/client/resolve.hpp"

namespace tavrine_p2p::super_peer::client {

using endpoint::OfferRequest;
using endpoint::StateEvent;
using endpoint::StateEventSender;
using EndpointDriverEvent = endpoint::SuperPeerDriverEvent;

// The driver's events that its own spawned operations send (the peer endpoint's replies come on
// the endpoint's channel as `EndpointDriverEvent`).
struct DriverEvent {
  struct ResolvedAddresses {
    std::vector<SocketAddr> addrs;
  };
  struct AdditionalPathOpened {
    SocketAddr addr;
    std::uint32_t path_id = 0;
  };
  struct AdditionalPathFailed {
    SocketAddr addr;
    std::string error;
  };
  struct ConnectRequestFailed {
    SuperPeerClientError error;
  };
  std::variant<ResolvedAddresses, AdditionalPathOpened, AdditionalPathFailed, ConnectRequestFailed>
      v;
};

enum class ControlPath : std::uint8_t { H2 = 0, H3 = 1, None = 2 };
enum class SuperPeerTransportKind { Http2, Http3 };

inline constexpr std::size_t kMaxOutgoingOffers = 100;

// Statistics of the HTTP/3 QUIC connection for the status.
struct H3ConnectionPathStats {
  std::uint32_t id = 0;
  SocketAddr remote_addr;
  bool via_masque = false;
  quorel_proto::PathStatus local_status = quorel_proto::PathStatus::Available;
  std::optional<quorel_proto::PathStatus> remote_status;
  std::optional<SocketAddr> observed_addr;
  std::uint64_t rtt_ms = 0;
  quorel_proto::PathStats stats;
};
struct H3ConnectionStats {
  bool server_side = false;
  std::vector<H3ConnectionPathStats> paths;
  std::optional<std::uint64_t> max_datagram_size;
};

struct SuperPeerStatus {
  std::optional<H3ConnectionStats> h3_connection;
  std::optional<std::string> h3_error;
  std::optional<std::string> h3_note;
  bool h3_signal_up = false;
  bool h3_tunnel_up = false;
  bool h3_connecting = false;
  std::optional<std::string> h2_error;
  std::optional<std::string> h2_note;
  bool h2_signal_up = false;
  bool h2_tunnel_up = false;
  bool h2_connecting = false;
  std::optional<std::uint16_t> advertised_h3_port;
  std::optional<SuperPeerTransportKind> transport;
};

// What `SuperPeerHandle::spawn` hands every client.
struct ClientResources {
  StateEventSender endpoint_events;
  runtime::Handle runtime;
  std::shared_ptr<SuperPeerConnector> connector;
  std::shared_ptr<TransportState> transport;
  std::shared_ptr<FailoverResolver> failover_resolver;  // may be null
  NodeSocketMode socket_mode = NodeSocketMode::DualStack;
  bool compressed_contexts_enabled = false;
  bool marking_enabled = false;
  bool quic_forwarding_enabled = false;
  // Forwarded-mode tunnels; null gives a client without them.
  std::unique_ptr<FixedTargets> fixed_target;
  // Resolution of connect addresses; null uses the system resolver (tests give a fake).
  std::shared_ptr<HostResolver> resolver;
};

struct SuperPeerState {
  SuperPeerState(SuperPeerUrl u, ClientResources r,
                 runtime::mpsc::Receiver<EndpointDriverEvent> endpoint_rx);

  // Identity
  SuperPeerUrl url;
  std::string authority;  // host:port, 443 when the URL has none
  std::string pk;         // the URL's text as logged

  // Handle bookkeeping
  std::uint32_t ref_count = 0;
  runtime::Waker driver_waker;

  // Resources
  StateEventSender endpoint_events;
  runtime::mpsc::UnboundedSender<DriverEvent> driver_events_tx;
  runtime::mpsc::Receiver<DriverEvent> driver_events_rx;
  runtime::mpsc::Receiver<EndpointDriverEvent> endpoint_driver_events_rx;
  runtime::Handle runtime;
  std::shared_ptr<SuperPeerConnector> connector;
  std::shared_ptr<TransportState> transport;
  std::shared_ptr<FailoverResolver> failover_resolver;
  std::shared_ptr<HostResolver> resolver;
  NodeSocketMode socket_mode;
  bool compressed_contexts_enabled;
  bool marking_enabled;
  bool quic_forwarding_enabled;

  // Command queues
  std::deque<OfferRequest> outgoing_offers;
  // The endpoint was told the queue is full; it hears `StateEvent::OfferRoom` at half of it.
  bool offer_room_wanted = false;
  std::unique_ptr<FixedTargets> fixed_target;

  // Resolution and HTTP/3 race
  std::vector<SocketAddr> resolved_addrs;
  std::vector<std::unique_ptr<H3Attempt>> h3_race_legs;
  std::size_t h3_race_next = 0;
  bool h3_race_active = false;
  bool h3_race_early_data_used = false;

  // HTTP/3 path
  std::unique_ptr<KeepAlive> h3_conn;
  std::unique_ptr<KeepAlive> h3_request_sender;
  H3QuicHandle h3_quic_conn;
  std::unique_ptr<PathEventSubscription> h3_path_events;
  std::unique_ptr<masque::H3TunnelIo> h3_signal_stream;
  std::optional<std::uint64_t> signal_stream_id;
  struct H3SignalSend {
    std::unique_ptr<masque::H3TunnelIo> stream;
    base::Bytes bytes;
  };
  std::optional<H3SignalSend> h3_signal_send_fut;
  std::vector<std::uint8_t> h3_signal_buf;
  std::unique_ptr<MasqueTunnel> h3_masque;
  std::optional<TunnelFace> h3_face;
  bool signal_only_mode = false;
  std::set<std::uint32_t> h3_established_paths;
  std::map<std::uint32_t, quorel_proto::PathStatus> h3_path_status;
  std::set<SocketAddr> pending_additional_paths;
  std::optional<std::uint32_t> h3_selected_path;
  // The ranking's scratch, kept for its capacity: the ranking runs after every driver poll.
  std::vector<endpoint::path_ranking::PathCandidate> h3_path_candidates;
  std::map<std::uint32_t, std::unique_ptr<ObservedAddrSubscription>> observed_addr_streams;
  std::map<std::uint32_t, SocketAddr> observed_addrs;
  std::optional<SocketAddr> signal_observed_addr;

  // HTTP/2 path
  std::unique_ptr<H2HandshakeOp> h2_handshake_op;
  std::unique_ptr<H2ConnectionDriving> h2_conn;
  std::unique_ptr<masque::H2SendStream> h2_signal_send_stream;
  std::unique_ptr<masque::H2RecvStream> h2_signal_recv_stream;
  std::optional<std::uint64_t> h2_signal_stream_id;
  std::vector<std::uint8_t> h2_signal_buf;
  std::unique_ptr<MasqueTunnel> h2_masque;
  std::optional<TunnelFace> h2_face;
  std::optional<std::uint16_t> advertised_h3_port;
  std::optional<std::uint16_t> retry_port;
  // When the standing HTTP/2 path was installed: one that ends soon after counts as a failure.
  std::optional<Instant> h2_installed_at;

  // Shared by both paths
  std::optional<std::uint64_t> expected_signal_stream_id;
  ControlPath control_path = ControlPath::None;
  std::vector<StateEvent> endpoint_outbox;

  // Errors and status
  std::optional<SuperPeerClientError> last_error;
  std::optional<std::string> h3_error_text;
  std::optional<std::string> h3_transport_note;
  std::optional<std::string> h2_error_text;
  std::optional<std::string> transport_note;
  std::uint32_t connect_failures = 0;
  bool direct_h3_fallback = false;

  // Timers, in the order they fire.
  std::optional<Instant> connect_backoff_until;
  std::optional<Instant> h3_upgrade_retry_at;
  std::optional<Instant> dropped_h3_retry_at;
  std::optional<Instant> tunnel_limit_retry_at;
  std::optional<Instant> h3_next_leg_at;
  std::optional<Instant> additional_paths_retry_at;
  std::optional<Instant> path_status_refresh_at;
  std::optional<Instant> h3_connect_deadline;
  std::optional<Instant> h3_head_start_until;
  std::optional<Instant> h2_retry_at;
  std::optional<Instant> timer_deadline;
  std::optional<runtime::Sleep> timer;

  // Readiness tests.
  bool h3_ready() const {
    return (h3_conn || h3_masque) && (h3_signal_stream || h3_signal_send_fut);
  }
  bool h3_control_active() const {
    return control_path == ControlPath::H3 && h3_masque && h3_ready();
  }
  bool h2_ready() const { return h2_conn && h2_signal_send_stream && h2_signal_recv_stream; }
  bool h3_attempt_under_way() const { return h3_race_active || !h3_race_legs.empty(); }
  bool more_legs_remain() const {
    return h3_race_next < resolved_addrs.size() || !h3_race_legs.empty();
  }
  Instant now() const { return runtime.now(); }
  SuperPeerStatus read_status() const;
};

}  // namespace tavrine_p2p::super_peer::client
