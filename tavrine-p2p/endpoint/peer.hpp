// The per-peer record of a wanted peer: its connections, establishment schedule, candidate dial
// table and signalling scope, each behind a lock of its own, so that the datapath, the dial and
// handshake tasks and the endpoint driver work on different peers (and different parts of one
// peer) without the endpoint state lock.
//
// Locks: "peer signalling scope", "peer connections", "peer schedule", "peer dials", "peer grace",
// "peer deferred closes". Only "peer connections" nests (over "peer dials" and "peer grace"). The
// endpoint state lock, when needed, is taken and released before any of them. A record whose last
// reference goes removes the peer from the endpoint state (unless a newer record replaced it);
// never release a record reference while holding the endpoint state lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/poison_mutex.hpp"
#include "quorel-proto/ring.hpp"
#include "tavrine-p2p-proto/establish.hpp"
#include "tavrine-p2p/endpoint/close_reason.hpp"
#include "tavrine-p2p/endpoint/dial.hpp"
#include "tavrine-p2p/endpoint/endpoint.hpp"
#include "tavrine-p2p/endpoint/path_state.hpp"

namespace tavrine_p2p::endpoint {

// The peer's dial backoff: failures carry the dial's error text, the tag is the candidate kind.
using PeerDials = dial::DialBackoff<std::string>;
using PeerDialEntry = dial::DialBackoffEntry<std::string>;

// A relayed claim that the peer's process restarted, or that the relay address a connection runs
// to is gone, against a connection that still looked alive: it stands until the connection
// proves the peer there (a packet that decrypts), or the probe window proves the claim.
// How long a claim waits for the old process to show itself: the longest an idle live peer
// takes to send a keep-alive or answer one of ours. That is one keep-alive interval, postponed
// by up to an eighth of it and a step of the keep-alive grid, rounded up to the grid (6.5 s),
// and a round trip.
inline constexpr Duration kRestartProbeWindow = std::chrono::seconds(7);

struct RestartClaim {
  Instant at{};
  std::uint64_t frames = 0;  // frames received on the connection when the claim came
  // The claim is the peer's offer no longer naming the relay address this connection runs to
  // (its tunnel closed), not a restart. While it stands the connection does not count as open,
  // so that the peer's new addresses are dialled at once.
  bool relay_gone = false;
};

struct PeerConnectionEntry {
  std::uint64_t stable_id = 0;
  Instant at{};
  WatchedConnection connection;
  std::uint64_t seq = 0;
  std::uint8_t kind = 0;  // CandidateKind, or kAcceptedKind
  std::uint8_t close_marker = kCloseMarkerOpen;
  std::optional<RestartClaim> restart_claim;
  // When the path selection looks at this connection again to fail over from a direct path
  // that died (none with a single path).
  std::optional<Instant> failover_check;
  // When the close the node chose for it goes out (set with the close marker).
  Instant close_due{};
};

struct ClosedConnection {
  std::uint64_t stable_id = 0;
  std::uint8_t kind = 0;
  ConnectionCloseReason reason;
  std::uint8_t close_marker = kCloseMarkerOpen;
};

// How often a peer's path selection is weighed again while nothing else moves it, and how long
// a peer no longer wanted keeps a connection opened less than that ago.
inline constexpr Duration kRefresh = std::chrono::seconds(5);

// When a peer's periodic path re-evaluation after the one at `last` is due: on the grid of the
// clock that the idle failover looks of every connection fall on (`kIdleFailoverPoll`), so that
// the driver wakes for all peers' re-evaluations a couple of times a second instead of at each
// peer's own phase (peers met 50 ms apart woke it every 50 ms). It comes at most 50 ms before
// the interval and less than 450 ms after it.
Instant periodic_reevaluation_at(Instant last);

struct PeerConnections {
  std::optional<std::uint64_t> selected;
  quorel_proto::Ring<ClosedConnection> recently_closed;  // at most 4
  std::vector<runtime::Waker> connection_waiters;
  std::vector<runtime::Waker> close_waiters;
  std::vector<Instant> settle_deadlines;
  std::optional<Instant> last_reevaluation;
  tavrine_p2p_proto::establish::EstablishRecord establish;
  std::map<std::uint64_t, PeerConnectionEntry> entries;
  std::uint64_t next_seq = 0;
  runtime::Waker arrival;

  void insert(const WatchedConnection& c, std::uint8_t kind, Instant now);
  void push_closed(ClosedConnection c);
  std::size_t open_count() const;
};

struct DeferredClose {
  Instant deadline{};
  WatchedConnection connection;
  PeerCloseReason reason = PeerCloseReason::LostRace;
};

class PeerRecord {
 public:
  PeerRecord(PeerEndpoint endpoint, const PubKey& pk, const PubKey& local, std::uint64_t id);
  PeerRecord(const PeerRecord&) = delete;
  PeerRecord& operator=(const PeerRecord&) = delete;
  ~PeerRecord();

  const PeerEndpoint& endpoint() const { return endpoint_; }
  const PubKey& pk() const { return pk_; }
  const PubKey& local_key() const { return local_; }
  std::uint64_t id() const { return id_; }

  base::PoisonMutex<std::optional<std::set<std::string>>> scope{"peer signalling scope"};
  base::PoisonMutex<PeerConnections> connections{"peer connections"};
  base::PoisonMutex<tavrine_p2p_proto::establish::EstablishTimer> schedule{"peer schedule"};
  base::PoisonMutex<PeerDials> dials{"peer dials"};
  base::PoisonMutex<std::optional<Instant>> grace{"peer grace"};
  base::PoisonMutex<std::vector<DeferredClose>> deferred{"peer deferred closes"};
  std::atomic<std::uint64_t> connection_generation{0};
  std::atomic<std::uint64_t> holders{0};
  std::atomic<std::uint64_t> holds{0};
  std::atomic<std::uint64_t> selection_generation{0};

  // The endpoint driver converges a peer only when something of it moved: a wake of one of its
  // connections (they hold `pass_waker`, which sets `pass_wanted` and queues the record for the
  // driver), an offer of the peer, a change of its dial activity, or its own next deadline
  // (`pass_due`) passing. A connection's failover look (`failover_due`) alone is done without a
  // pass. The driver task alone touches the plain fields.
  std::shared_ptr<std::atomic<bool>> pass_wanted = std::make_shared<std::atomic<bool>>(true);
  runtime::Waker pass_waker;
  // Held by the connections whose failover look waits for the datapath's next datagram: a wake
  // sets `look_wanted` and queues the record for a look without a pass.
  std::shared_ptr<std::atomic<bool>> look_wanted = std::make_shared<std::atomic<bool>>(false);
  runtime::Waker look_waker;
  std::optional<Instant> pass_due;
  std::optional<Instant> failover_due;
  // The deadline this record is queued under in the driver's schedule.
  std::optional<Instant> pass_scheduled;
  std::uint64_t step_seen = 0;
  // Convergence passes run over this peer, failover looks without a pass, and the driver steps
  // that looked at the record at all.
  std::atomic<std::uint64_t> convergence_passes{0};
  std::atomic<std::uint64_t> failover_looks{0};
  std::atomic<std::uint64_t> driver_visits{0};
  // The last offer that fell due found no super peer to go through.
  bool offer_unsent = false;

  // Sets the super peers offers to this peer go through: none (the start) means all of them;
  // an empty set admits none.
  void set_signalling_scope(std::optional<std::set<std::string>> urls);
  std::optional<std::set<std::string>> scope_snapshot();

  // Every entry's connection, open or not.
  std::vector<WatchedConnection> all_connections();
  // Ready when a selected, open connection exists; else registers the task once.
  runtime::Poll<void> poll_selected(runtime::Context& cx);
  void register_waker(runtime::Context& cx);
  void set_arrival_waker(runtime::Context& cx);

  // Dial table.
  std::optional<dial::DialRetry> candidate_retry_at(const SocketAddr& c, Instant now);
  void mark_candidate(const SocketAddr& c, CandidateKind kind);
  void record_failure(const SocketAddr& c, CandidateKind kind, std::string reason);
  void clear_candidate(const SocketAddr& c);
  // As `clear_candidate`, on a poisoned lock too.
  void release_candidate(const SocketAddr& c);
  std::map<SocketAddr, PeerDialEntry> dial_snapshot();
  // A dial to one of the peer's candidates has started and not ended.
  bool dial_in_flight();
  void clear_dials();

  // The per-peer offer decision of the driver: 0 send, 1 refresh (spared when unchanged), 2 none.
  // `replaced`: a candidate the peer was offered is gone, so the next offer skips the spacing
  // after the last one.
  std::uint8_t offer_decision(Instant now, bool housekeeping, bool refresh_due,
                              bool in_dial_activity, bool replaced = false);
  void clear_forced();
  // Asks the establishment schedule for an offer as early as it allows.
  void request_offer(Instant now);
  // When the peer needs its next pass, and when one of its connections is next looked at for
  // failover (which needs no pass).
  struct Wakeups {
    std::optional<Instant> pass;
    std::optional<Instant> failover;
  };
  Wakeups next_wakeup();
  // Chooses the path again on each connection whose failover look is due by `due_by`, or with
  // `woken` (a datagram moved on a connection after its look found it idle) on each; the next
  // look is returned. An idle connection's look waits for `look_waker`, which must be set.
  std::optional<Instant> look_for_failover(Instant now, Instant due_by, bool woken);
  // When the establishment schedule next sends the peer an offer, and on which cadence: 0 the
  // interval while not connected, 1 the longer one while connected. None while it sends none
  // (the peer is not wanted, or a direct path needs no offers).
  struct NextOffer {
    Instant at{};
    std::uint8_t cadence = 0;
  };
  std::optional<NextOffer> next_offer();
  std::optional<tavrine_p2p_proto::establish::CandidateSnapshot> last_offered_candidates();
  void record_offer(Instant now, std::vector<SocketAddr> first, std::vector<SocketAddr> second);

 private:
  // Whether the peer has an open connection, and one with a direct path.
  struct Reach {
    bool direct = false;
    bool open = false;
  };
  Reach reach();

  PeerEndpoint endpoint_;
  PubKey pk_;
  PubKey local_;
  std::uint64_t id_;
};

// A reference that keeps a peer wanted: it counts in the record's holder count. The first holder
// (from zero) wakes the driver; the last one going (with no hold placed) does too.
class PeerHandle {
 public:
  explicit PeerHandle(std::shared_ptr<PeerRecord> record);
  PeerHandle(const PeerHandle& other) : PeerHandle(other.record_) {}
  PeerHandle(PeerHandle&& other) noexcept = default;
  PeerHandle& operator=(const PeerHandle&) = delete;
  PeerHandle& operator=(PeerHandle&&) = delete;
  ~PeerHandle();

  const std::shared_ptr<PeerRecord>& record() const { return record_; }

 private:
  std::shared_ptr<PeerRecord> record_;
};

// The datapath's lookup: the peer's selected connection, or pending with the task registered.
runtime::Poll<SelectedConnection> p2p_peer_connection_lookup(
    const std::shared_ptr<PeerRecord>& peer, runtime::Context& cx);

}  // namespace tavrine_p2p::endpoint
