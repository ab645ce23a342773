// The one shared state of the peer endpoint behind the "endpoint state lock", and its shared core
// `PeerEndpointInner` with the entry points other tasks use to change it and wake the driver.
//
// Lock order: the endpoint state lock first; under it at most one per-peer lock of one peer.
// Nothing awaits while holding it; wakers are woken and QUIC connections closed after it is
// released. A poisoned lock ends the task with "endpoint state lock poisoned", except on the
// release paths named below.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/poison_mutex.hpp"
#include "quorel/endpoint.hpp"
#include "runtime/core.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"
#include "tavrine-p2p-proto/node/opts.hpp"
#include "tavrine-p2p-proto/signal_offer_book.hpp"
#include "tavrine-p2p/endpoint/bind.hpp"
#include "tavrine-p2p/endpoint/close_reason.hpp"
#include "tavrine-p2p/endpoint/connectivity.hpp"
#include "tavrine-p2p/endpoint/dial_queue.hpp"
#include "tavrine-p2p/endpoint/events.hpp"
#include "tavrine-p2p/endpoint/local_candidate_growth.hpp"
#include "tavrine-p2p/endpoint/portmapping.hpp"
#include "tavrine-p2p/endpoint/super_peer_set.hpp"
#include "tavrine-p2p/endpoint/transport/transport.hpp"
#include "tavrine-p2p/endpoint/types.hpp"
#include "tavrine-p2p/endpoint/underlay.hpp"
#include "tavrine-p2p/tls/node.hpp"

namespace tavrine_p2p::endpoint {

namespace transport {
class TransportState;
}

class PeerRecord;

struct PubKeyHasher {
  std::size_t operator()(const PubKey& k) const;
};

// A PeerAuthorization offer waiting for the driver to hand it to the peer's record.
struct QueuedAuthorizationOffer {
  std::vector<SocketAddr> first;
  std::vector<SocketAddr> relay;
  PubKey peer;
  bool restarted = false;
  // The first offer this node has from the peer: offers it sent the peer before may have gone
  // out before the peer could hear them.
  bool first_heard = false;
};

struct PeerTableEntry {
  std::weak_ptr<PeerRecord> record;
  std::uint64_t id = 0;
};

struct PeerEndpointState {
  // Configuration and handles.
  tavrine_p2p_proto::node::NodeOpts opts;
  PubKey own_key;
  tls::node::NodeTlsConfigs tls;
  runtime::Handle runtime;
  std::optional<quorel::Endpoint> quic;
  UdpSocketMode mode = UdpSocketMode::DualStack;
  std::uint16_t bound_port = 0;
  std::vector<UdpInterfaceBinding> bindings;
  // Publishes the pinned interface of each family whenever the socket is re-pinned.
  std::optional<runtime::watch::Sender<InterfaceBindings>> binding_watch;
  // The duplicate handle of the node's UDP socket; closed at the endpoint's close.
  int udp_duplicate_fd = -1;

  // The world outside the node: the transport re-pins the socket and holds the super peers' tunnel
  // faces, the underlay snapshots name the interfaces and primary routes, port mapping reports the
  // gateway's external address.
  std::shared_ptr<transport::TransportState> transport;
  std::optional<underlay::UnderlayReceiver> underlay;
  std::optional<underlay::UnderlaySnapshot> last_underlay;
  std::set<base::Ipv6Addr> temporary_ipv6;
  portmapping::PortmappingState portmapping = portmapping::Off{};
  std::optional<SocketAddr> external_address;

  // Super peers: one running client per URL (by URL text) with its command channel, and when the
  // set last changed.
  super_peer_set::SuperPeerSet<std::string, std::shared_ptr<SuperPeerHandle>, DriverEventSender>
      super_peers;
  runtime::mpsc::Receiver<StateEvent> events;
  StateEventSender events_tx;  // keeps the channel open while the state lives
  std::map<std::string, std::vector<SocketAddr>> relay_targets;
  std::set<std::string> advertised_super_peers;
  std::map<std::string, std::set<SocketAddr>> observed_addresses;
  std::map<std::string, IpAddr> observed_public_ips;

  // Networks whose addresses are never dialled as a peer's candidates (the networks'
  // peer-to-peer exclusions), in the order given.
  std::vector<IpPrefix> ignored_routes;

  // Peers and attempts.
  std::unordered_map<PubKey, PeerTableEntry, PubKeyHasher> peers;
  // Records added since the driver last looked: their first pass is due.
  std::vector<std::weak_ptr<PeerRecord>> fresh_peers;
  // Peers whose convergence reported an open connection, with or without a direct path.
  dial_pacing::PeerConnectivityRecords connectivity;
  std::deque<QueuedAuthorizationOffer> auth_offers;
  tavrine_p2p_proto::signal_offer_book::SignalOfferBook offer_book;
  // Pairs handed out by the queue sit in `attempts` until their connect starts, then in
  // `connects` until the dial ends.
  dial_pacing::DialsUnderWay under_way;
  dial_pacing::DialPacing dial_pacing;
  std::map<AttemptKey, runtime::JoinHandle<void>> dial_book;
  dial_queue::DialQueue dial_queue;
  // The super peers (by URL) whose relay a straight UDP dial of this node has reached since the
  // node's network last changed, with no such dial unanswered since. A peer's relay address at
  // one of them is not dialled through this node's own tunnel as well: UDP gets there, and the
  // tunnel's queue to the super peer, which every relayed path shares, would carry a second
  // handshake for nothing.
  std::set<std::string> relays_reached_straight;

  // Local candidates.
  std::set<SocketAddr> host_candidates;
  std::set<SocketAddr> last_offered;
  bool host_candidates_changed = false;
  // A growth was raised while a candidate of the last offer is gone.
  bool offered_candidate_replaced = false;
  local_candidate_growth::LocalCandidateGrowth candidate_growth;
  // What every connection takes its NAT-traversal candidates and relay targets from.
  std::shared_ptr<EndpointConnectivity> published = std::make_shared<EndpointConnectivity>();

  // Driver timer and flags.
  std::optional<runtime::Sleep> driver_sleep;
  std::optional<Instant> armed_deadline;
  std::optional<Instant> periodic_check;
  std::optional<Instant> portmapping_refresh;
  std::optional<Instant> driver_deadline;
  runtime::Waker driver_waker;
  // A wake found the driver's waker taken: the step under way owes every peer a pass.
  bool driver_wake_missed = false;
  std::uint64_t handle_count = 0;
  bool closed = false;
  bool driver_stopped = false;
  // An event other than a peer's offer was handled since the driver last looked.
  bool broad_event_handled = false;
  // A super peer whose offer queue was full has room again: the offers it refused may go.
  bool offer_room_returned = false;

  Instant now() const { return runtime.now(); }
  bool is_peer_wanted(const PubKey& pk) const;
  bool has_connection(const PubKey& pk) const { return connectivity.connected.contains(pk); }
  // A dial of `peer` is queued or under way.
  bool has_dial_activity(const PubKey& peer) const;
  // The peers with a dial queued or under way, sorted, without duplicates, whose first offer
  // waits out the establishment's hold-off. A queued dial that waits for the offer exchange
  // counts only once that exchange is due.
  std::vector<PubKey> peers_in_dial_activity() const;
  // Moves whenever the queue or the dials under way change (none while dials are under way). A
  // queued dial whose offer exchange comes due with time does not move it; it counts from the
  // next change on, at the latest when that dial is handed out.
  std::optional<std::uint64_t> dial_activity_mark() const;
  // The super peers with the relay-target addresses they advertised, in URL order.
  std::vector<dial_pacing::SuperPeerEntry> super_peer_list() const;
  std::set<SocketAddr> super_peer_addresses() const;
  // After the relay targets changed: queued candidates take their new kinds and the routes of
  // the relay dials under way are rebuilt.
  void refresh_relay_routes();
  // The peer's connection state as the convergence pass reported it.
  void record_connectivity(const PubKey& peer, bool open, bool direct);
  // The next queued dial that pacing and admission let go now.
  std::optional<dial_queue::DispatchedDial> take_next_dial();
  bool has_admissible_dial() const;
  // When a queued dial may go next (pacing, offer exchange, deferred candidate growth).
  std::optional<Instant> next_dial_wake() const;
  // Forgets an attempt in the three attempt tables and the dial book (without aborting), and
  // frees its route's pacing unless the peer is connected or `connected` says it just became so.
  void forget_attempt(const AttemptKey& key, bool connected = false);
  // Whether the dial of `key` goes through a super peer (a relay candidate or a tunnel).
  bool dial_is_relayed(const AttemptKey& key) const;
  // Aborts the peer's other running dials that the connection `adopted` has already beaten:
  // every one when it is a direct dial, the relayed ones when it is relayed.
  void give_up_outranked(const AttemptKey& adopted, bool relayed);
  // `forget_attempt`; true when dials are still queued. `unanswered`: the dial timed out.
  bool end_candidate_attempt(const AttemptKey& key, bool unanswered = false);
  // The outcome of a dial straight to `key.candidate` (nothing unless that is an address on a
  // super peer's relay IP): answered, the super peer joins the relays reached straight and the
  // queued dials through the tunnel to its relay addresses go; timed out while `key.peer` has no
  // connection, the super peer leaves them.
  void note_straight_relay_dial(const AttemptKey& key, bool answered);
  // Each address of `addrs` in the socket's form (IPv4 mapped for dual-stack); others skipped.
  std::vector<SocketAddr> candidate_addrs_for_family(const std::set<SocketAddr>& addrs) const;

  // All local candidates: relay targets of advertised super peers, host candidates, observed
  // addresses, observed public IPs with the host ports; sorted, without duplicates.
  std::vector<SocketAddr> collect_local_candidates(const std::set<std::string>* scope) const;
  bool has_non_host_candidates() const;
  // All current local candidates, taken before a change of their sources.
  std::set<SocketAddr> candidate_snapshot() const;
  // After a change of the candidate sources: a candidate that neither `previous` nor the last
  // offer held raises a local candidate growth, which sends offers.
  void local_candidates_changed(const std::set<SocketAddr>& previous);
  // Publishes the local candidates and relay targets to the connections.
  void refresh_connectivity();
  // The two offer lists, or "no endpoint candidates available for SuperPeer signaling".
  std::expected<std::pair<std::vector<SocketAddr>, std::vector<SocketAddr>>, std::string>
  offer_candidates(const std::set<std::string>* scope) const;
  // Sends one offer to `peer` through the super peers of the scope (all when none).
  std::expected<std::pair<std::vector<SocketAddr>, std::vector<SocketAddr>>, std::string>
  dispatch_offer_signalling(const PubKey& peer, const std::set<std::string>* scope);
  std::optional<std::string> relay_target_owner(const SocketAddr& a) const;
  bool is_relay_target_ip(const SocketAddr& a) const;
  // Replaces the host candidates; true when the set changed.
  bool set_host_candidates(const std::set<SocketAddr>& hosts);
  // Host candidates from the last underlay snapshot, the socket's bindings and the port-mapping
  // external address; on a change the connections hear of the network change. True when the
  // host candidates or the temporary IPv6 addresses changed.
  bool refresh_host_candidates();
  // Follows the port-mapping external address; true when it made progress.
  bool poll_external_address(runtime::Context& cx);
  // Asks a running port-mapping client for a mapping; a request that fails switches mapping off
  // and forgets its external address.
  void request_port_mapping();
  // Takes new underlay snapshots: re-pins the socket when the primary interfaces changed and
  // refreshes the host candidates. True when it made progress.
  bool poll_rebind(runtime::Context& cx);

  // Drains up to 138 events; true when the budget ran out.
  bool handle_event(runtime::Context& cx);
  void handle_signal_offer(const SuperPeerUrl& url, StateEvent::SignalOffer offer);
  // Queues dials to the peer's candidates `first` (`relay`: those on a super peer's relay IP),
  // giving up what runs to candidates no longer named.
  void arm_outgoing_attempts(const PubKey& src, const std::vector<SocketAddr>& first,
                             const std::vector<SocketAddr>& relay);
  // Arms the driver sleep for the earliest deadline; true when it fired. Due, it also retires
  // idle tunnel mappings (every 30 s) and asks port mapping for a mapping (every 20 to 26 s).
  bool arm_driver_timer(runtime::Context& cx);
  // The driver's waker, taken by whoever wakes the driver; none from a wake until the end of the
  // step it began, and a wake then is owed to that step's end, as `arm_driver_waker` reports.
  runtime::Waker take_driver_waker();
  // Gives the waker back; true when a wake found it taken since it was last given back.
  bool arm_driver_waker(const runtime::Waker& waker);
  // Aborts the running dials of `peer` (the peer's connection is direct).
  void give_up_direct(const PubKey& peer);
  // Aborts the running dials of `peer` whose candidate `named` does not hold.
  void abort_unnamed(const PubKey& peer, const std::set<SocketAddr>& named);
  // Stores a started dial's abort handle unless the dial is already over.
  void record_dial_abort(const AttemptKey& key, runtime::JoinHandle<void> handle);
  // Everything the state holds for a peer whose record went.
  void remove_peer(const PubKey& pk);
};

// The tunnel-mapped socket address by which `addr`, an address on a super peer's relay IP, is
// reached through that super peer's newest tunnel face, with `addr` itself; none when no single
// super peer owns the IP, when `addr` is that super peer's own relay address for this node, or
// when the super peer has no live face.
std::optional<std::pair<SocketAddr, SocketAddr>> resolve_transport_addr(const PeerEndpointState& s,
                                                                        const SocketAddr& addr);

// What `PeerEndpointInner::connect_candidate` hands back.
struct CandidateConnect {
  std::variant<quorel::Connecting, std::pair<quorel::Connection, quorel::ZeroRttAcceptance>> v;
};

class PeerEndpointInner {
 public:
  explicit PeerEndpointInner(PeerEndpointState state)
      : state_("endpoint state", std::move(state)) {}

  using Guard = base::PoisonMutex<PeerEndpointState>::Guard;
  // Ends the task with "endpoint state lock poisoned" when poisoned.
  Guard lock();
  Guard lock_ignoring_poison() { return state_.lock_ignoring_poison(); }

  void wake_driver();
  void end_candidate_attempt(const AttemptKey& key, bool unanswered = false);
  // For drops: enters a poisoned lock.
  void end_candidate_attempt_on_drop(const AttemptKey& key);
  // True when the adopted connection is indirect.
  // `complete`: the handshake is done, so the connection stays and outranks later dials.
  bool on_connection_adopted(const AttemptKey& key, bool relayed, bool complete);
  // A host candidate's dial opens with a short-lived first datagram (see quorel's NAT traversal
  // openers): the peer's NAT, should it take unasked packets in, sees none of this node's
  // before the peer's own dial left it.
  std::expected<CandidateConnect, PeerEndpointError> connect_candidate(const AttemptKey& key,
                                                                       CandidateKind kind);

 private:
  base::PoisonMutex<PeerEndpointState> state_;
};

}  // namespace tavrine_p2p::endpoint
