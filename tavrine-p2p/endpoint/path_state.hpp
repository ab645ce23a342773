// The endpoint's record of one QUIC connection to a peer: the connection with the peer's proven
// key, the address it was made or accepted on, which of its paths are open, which remote
// addresses count as relayed, when it last received, and the datagrams taken from it before its
// identity was checked.
//
// A `WatchedConnection` is a shared handle; copies refer to one record. Any thread may call the
// accessors. `poll_path_events` is called by the endpoint driver only (it registers the driver's
// waker with the connection's path events, its NAT-traversal updates and timer, the endpoint
// connectivity and its close). Locks: "path state" (leaf under the peer's "peer connections"
// lock), "early datagram" (leaf), "nat traversal poller" before "nat traversal state", and
// "endpoint connectivity state"; none of them is held while another connection's is taken.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/poison_mutex.hpp"
#include "quorel/connection.hpp"
#include "quorel/path.hpp"
#include "tavrine-p2p/endpoint/connectivity.hpp"
#include "tavrine-p2p/endpoint/types.hpp"

namespace tavrine_p2p::endpoint {

namespace transport {
class TransportState;
}
namespace path_retirement {
class QuicRetirementTarget;
}

// The outcome of one path-event poll of a connection.
enum class PathPoll : std::uint8_t { PathsChanged = 0, Progressed = 1, Closed = 2, Idle = 255 };

// How often the selection looks again at a connection it could fail over on: the datapath may
// send on a path that died at any time, and only a look finds it waiting for an answer. A
// connection whose datapath sent nothing since the last look is looked at less often: what it
// sends first is seen waiting within that time, and the stale limit (300 ms at least) then counts
// from the send, so a dead path still fails over within a second. Keep-alives and
// acknowledgements do not count: a dead path strands none of the datapath's packets while it
// carries only those, and in an idle mesh some connection sends one before nearly every look.
//
// The looks of all connections fall on one grid of the clock, the idle interval being a multiple
// of the busy one, so that the driver wakes for them a few times a second however many
// connections there are, instead of at each connection's own phase. A look taken early, with
// others due up to `looked_until`, goes to the grid instant after that: the next look then comes
// at most the driver's batch window later than the interval.
inline constexpr Duration kFailoverPoll = std::chrono::milliseconds(250);
inline constexpr Duration kIdleFailoverPoll = 2 * kFailoverPoll;

// Which remote addresses of a connection count as relayed.
struct RelayContext {
  std::set<SocketAddr> relay_addrs;
  std::set<SocketAddr> relay_target_addrs;
  bool remote_is_relay = false;
};

// The address is a relay address of the connection: in either set, or the connection's own
// remote address when that was a relay (compared after folding, same family, IP and port).
bool is_relay_address(const SocketAddr& a, const SocketAddr& remote, const RelayContext& ctx);

// One open path of a connection as the status shows it: a tunnel-mapped QUIC remote is shown as
// the peer's address behind the face, with the super peer that relays it.
struct PathSnapshot {
  std::uint32_t id = 0;
  SocketAddr remote_addr;
  std::optional<std::string> masque_proxy;
  bool via_masque = false;
  std::uint64_t rtt_ms = 0;
  quorel_proto::PathStatus local_status = quorel_proto::PathStatus::Available;
  quorel_proto::PathStats stats;
};

class WatchedConnection {
 public:
  // Starts watching `conn`, made or accepted on `remote`, proven to belong to `pk`.
  // With `connectivity`, the connection takes the node's local candidates and relay targets for
  // its NAT traversal from it (now, and at every path-event poll). With `transport`, paths to
  // tunnel-mapped addresses are followed back to the peer's address behind the tunnel face.
  static WatchedConnection watch(quorel::Connection conn, const PubKey& pk, const SocketAddr& remote,
                                 RelayContext relay, Instant now,
                                 std::shared_ptr<EndpointConnectivity> connectivity = nullptr,
                                 std::shared_ptr<transport::TransportState> transport = nullptr);

  const quorel::Connection& connection() const;
  std::uint64_t stable_id() const;
  const PubKey& remote_pk() const;
  const SocketAddr& remote() const;
  bool is_server_side() const;
  bool is_closed() const;

  // Some open path has a remote address that is neither tunnel-mapped nor a relay address.
  bool has_direct_path() const;
  // Every open path (there is at least one) is relayed and runs to a peer address outside
  // `named`, as a peer's tunnel address does once the peer has closed that tunnel and offers
  // another.
  bool relayed_only_outside(const std::set<SocketAddr>& named) const;
  // The open paths in ascending id order.
  std::vector<PathSnapshot> snapshot_paths() const;
  // The connection has received nothing for longer than `limit` (measured from the last
  // convergence pass that saw its receive counter move).
  bool all_paths_rx_stale(Duration limit, Instant now) const;
  // When the receive counter was last seen to move (the watch time at first).
  Instant last_rx_at(Instant now) const;
  std::uint64_t datagrams_received() const;
  // Frames received in packets that decrypted: only the peer that holds the keys moves it.
  std::uint64_t frames_received() const;
  std::uint8_t cell() const;

  void replace_relay_addrs(std::set<SocketAddr> addrs);
  // The relay-target addresses of the endpoint connectivity, flattened.
  void replace_relay_target_addrs(std::set<SocketAddr> addrs);
  std::size_t open_path_count() const;
  // Chooses the path that carries the traffic (Available; the others Backup): paths that answer
  // before stale ones, direct before relayed, then the lowest RTT, with 3 ms off for native IPv6
  // and 5 ms of hysteresis against the selected path. A relayed path is stale once it has
  // received nothing for 12 s; a direct one once what was sent on it has waited for its
  // acknowledgement for three round trips (300 ms at least), or it fell silent that long while
  // the peer's datagrams arrive on another path.
  void select_path(Instant now);
  // When the selection must look at the connection again so that a direct path that dies fails
  // over in time: none with a single open path; the moment a direct path waiting for an answer
  // turns stale, or a short poll (the datapath may send on a dead path at any time), longer while
  // the connection sends nothing. The polls fall on a grid of the clock that every connection
  // shares, at its first instant after `looked_until` (the latest moment the caller counts as
  // looked at).
  std::optional<Instant> failover_check_at(Instant now, Instant looked_until) const;
  // A failover look between passes: the selection and the next look's time, as `select_path`
  // and `failover_check_at` give them, unless nothing the selection weighs moved since the last
  // look (no datagram sent or received, none waiting for its acknowledgement, no path turned
  // stale): then no timer is set but the instant at which time alone turns a path stale, and
  // `park` is woken once the datapath sends or receives a datagram on the connection.
  std::optional<Instant> look_for_failover(Instant now, Instant looked_until,
                                           const runtime::Waker& park);
  // How many times the selection weighed the paths, and how many times a failover look read the
  // paths' activity from the connection, for tests.
  std::uint64_t path_selections() const;
  std::uint64_t activity_reads() const;
  std::optional<std::uint32_t> selected_path() const;
  // The relayed paths that may be closed: the connection settles on one relayed path (the one
  // carrying traffic before backups, then the lowest RTT) and the other relayed paths 2 s old or
  // more are redundant; none while the settled path has received nothing for more than 12 s.
  std::vector<std::uint32_t> relayed_paths_to_retire(Instant now);
  // The relayed path the connection would settle on now, by the super peer it runs through:
  // none when no relayed path is open, the super peer's URL text, or no text for a path to a
  // relay address outside any tunnel. The relay candidates it advertises follow it.
  nat_traversal_state::SettledRelayProxy settled_relay_proxy() const;
  // Closes the named paths; a close that fails is only logged.
  void retire_quic_paths(std::span<const std::uint32_t> path_ids);

  // A peer's offer arrived while this connection has no direct path: on the client side, a NAT
  // traversal round when the offer names an address the peer advertised. `suppress`: another
  // connection of the peer already has a direct path. True when a round was attempted.
  bool on_offer_without_direct_path(Instant now, const std::set<SocketAddr>& offer_candidates,
                                    bool suppress);
  // Restricts the relay candidates the connection advertises to these super peers' (URL texts).
  void register_connection_nat_traversal(const std::set<std::string>& relay_super_peers) const;
  // When this side last started a round, and when it saw the peer start one.
  std::pair<std::optional<Instant>, std::optional<Instant>> nat_traversal_times() const;
  // Closes the QUIC connection with an application code and reason.
  void close(std::uint64_t code, std::string_view reason) const;
  // Path retirement closed the connection because a super peer's tunnel it ran through ended.
  bool transport_retired() const;

  // One step of the connection's path events: Closed once the connection is closed (its close
  // registers the waker until then), PathsChanged when paths opened or went or new relay targets
  // were applied, Progressed for any other event, a candidate sync or a NAT-traversal round or
  // update, Idle when nothing is waiting.
  PathPoll poll_path_events(runtime::Context& cx, Instant now);

  // A datagram read before the identity check: it is the first the reader sees.
  void push_early_datagram(quorel::Bytes datagram);
  // Early datagrams first, then the connection's; ready with how many slots were filled.
  runtime::Poll<std::expected<std::size_t, quorel::ConnectionError>> poll_recv_datagrams(
      runtime::Context& cx, std::span<quorel::Bytes> slots);

  friend bool operator==(const WatchedConnection& a, const WatchedConnection& b) {
    return a.inner_ == b.inner_;
  }

 private:
  // The remote addresses of the open paths, in ascending path id order.
  std::vector<SocketAddr> open_path_remotes() const;
  struct Inner;
  explicit WatchedConnection(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  // What the endpoint connectivity changed since the last look, applied; none when nothing did.
  std::optional<PathPoll> apply_connectivity(runtime::Context* cx, Instant now);
  // Closes the paths that lead to another super peer's relay target (when new relay targets came)
  // and those through the super peers whose tunnels ended; the connection when none would remain.
  void retire_paths(const std::vector<RelayTargetEntry>* relay_targets,
                    const std::vector<std::string>& retired_super_peers);
  path_retirement::QuicRetirementTarget retirement_target() const;
  PathPoll poll_events(runtime::Context& cx);
  PathPoll poll_nat_traversal(runtime::Context& cx, Instant now);
  std::shared_ptr<Inner> inner_;
};

// The connection's stable identifier: the address of its shared record, stable while it lives.
std::uint64_t stable_id_of(const quorel::Connection& c);

// The peer key the TLS handshake proved: the last 32 bytes of the first raw public key, or none.
std::optional<PubKey> peer_identity(const quorel::Connection& c);

}  // namespace tavrine_p2p::endpoint
