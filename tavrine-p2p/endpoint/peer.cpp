/*
 * Tracks one wanted peer and answers the driver's questions about it: is a connection usable,
 * should an offer go out now, and when is the next look due. Tasks that find no usable connection
 * leave a waker in the connection table and wait. Offer decisions read the connections first,
 * release that lock, then take the schedule lock, so the two are never held together. Handles only
 * move a holder count, and the next offer decision turns a change in it into starting or stopping
 * the schedule.
 */
#include "tavrine-p2p/endpoint/peer.hpp"

#include <algorithm>

#include "base/fatal.hpp"
#include "tavrine-p2p/endpoint/must_lock.hpp"

namespace tavrine_p2p::endpoint {

namespace {

namespace est = tavrine_p2p_proto::establish;

// A task polled several times before it is woken must stay one entry, or the list would grow with
// each poll.
void register_once(std::vector<runtime::Waker>& list, const runtime::Waker& w) {
  for (const auto& x : list) {
    if (x.will_wake(w)) return;
  }
  list.push_back(w);
}

// An empty value means no deadline, so it loses to a real one. Comparing the optionals directly
// would do the opposite, since an empty optional orders before any value.
std::optional<Instant> earliest(std::optional<Instant> a, std::optional<Instant> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

constexpr std::size_t kRecentlyClosed = 4;
// How much sooner than the interval a re-evaluation may come: enough for the driver's wake-up to
// run a little after its grid instant and the next one still to come a whole interval on.
constexpr Duration kReevaluationEarly = std::chrono::milliseconds(50);

}  // namespace

Instant periodic_reevaluation_at(Instant last) {
  // At or after: the grid instant after one tick sooner.
  return next_on_grid(last + kRefresh - kReevaluationEarly - Duration(1), kIdleFailoverPoll);
}

// ---- PeerConnections
// ------------------------------------------------------------------------------

void PeerConnections::insert(const WatchedConnection& c, std::uint8_t kind, Instant now) {
  // Inserting an id already in the table replaces the whole entry: it gets a new sequence number
  // and loses any restart claim, failover check or close marker.
  entries.insert_or_assign(c.stable_id(), PeerConnectionEntry{c.stable_id(), now, c, next_seq++,
                                                              kind, kCloseMarkerOpen});
  // Only the first connection starts this clock; later ones do not push the periodic re-evaluation
  // back.
  if (!last_reevaluation) last_reevaluation = now;
}

void PeerConnections::push_closed(ClosedConnection c) {
  recently_closed.push_back(std::move(c));
  while (recently_closed.size() > kRecentlyClosed) recently_closed.pop_front();
}

std::size_t PeerConnections::open_count() const {
  return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [](const auto& e) {
    return e.second.close_marker == kCloseMarkerOpen;
  }));
}

// ---- PeerRecord ---------------------------------------------------------------------------------

PeerRecord::PeerRecord(PeerEndpoint endpoint, const PubKey& pk, const PubKey& local,
                       std::uint64_t id)
    : endpoint_(std::move(endpoint)), pk_(pk), local_(local), id_(id) {}

PeerRecord::~PeerRecord() {
  auto g = endpoint_.inner()->lock_ignoring_poison();
  auto it = g->peers.find(pk_);
  // The key may already belong to a successor. If record 7 dies after record 8 was stored under
  // the same key, the ids differ and the successor stays.
  if (it == g->peers.end() || it->second.id != id_) return;
  g->remove_peer(pk_);
}

void PeerRecord::set_signalling_scope(std::optional<std::set<std::string>> urls) {
  *must_lock(scope) = std::move(urls);
}

std::optional<std::set<std::string>> PeerRecord::scope_snapshot() {
  return *must_lock(scope);
}

std::vector<WatchedConnection> PeerRecord::all_connections() {
  std::vector<WatchedConnection> out;
  auto g = must_lock(connections);
  // Copies go out so that the caller can work on the connections after the lock is released.
  for (const auto& [id, e] : g->entries) out.push_back(e.connection);
  return out;
}

runtime::Poll<void> PeerRecord::poll_selected(runtime::Context& cx) {
  auto g = must_lock(connections);
  // The selection is only an id and may outlive its entry, so the entry must still be found and be
  // open.
  if (g->selected) {
    auto it = g->entries.find(*g->selected);
    if (it != g->entries.end() && it->second.close_marker == kCloseMarkerOpen)
      return runtime::ready;
  }
  // Registering under the lock that covered the check keeps a selection made under it from
  // slipping in between unnoticed.
  register_once(g->connection_waiters, cx.waker());
  return runtime::pending;
}

void PeerRecord::register_waker(runtime::Context& cx) {
  auto g = must_lock(connections);
  register_once(g->connection_waiters, cx.waker());
}

void PeerRecord::set_arrival_waker(runtime::Context& cx) {
  auto g = must_lock(connections);
  // There is one slot here, not a list: a different task replaces the one stored before.
  if (!g->arrival || !g->arrival.will_wake(cx.waker())) g->arrival = cx.waker();
}

std::optional<dial::DialRetry> PeerRecord::candidate_retry_at(const SocketAddr& c, Instant now) {
  return must_lock(dials)->retry_at(c, now);
}

void PeerRecord::mark_candidate(const SocketAddr& c, CandidateKind kind) {
  must_lock(dials)->mark(c, static_cast<std::uint8_t>(kind));
}

void PeerRecord::record_failure(const SocketAddr& c, CandidateKind kind, std::string reason) {
  const Instant now = endpoint_.now();
  dial::record_candidate_dial_failure(*must_lock(dials), c, static_cast<std::uint8_t>(kind), now,
                                      std::move(reason));
}

void PeerRecord::clear_candidate(const SocketAddr& c) {
  must_lock(dials)->clear(c);
}

void PeerRecord::release_candidate(const SocketAddr& c) {
  dials.lock_ignoring_poison()->clear(c);
}

std::map<SocketAddr, PeerDialEntry> PeerRecord::dial_snapshot() {
  auto g = must_lock(dials);
  return {g->entries().begin(), g->entries().end()};
}

bool PeerRecord::dial_in_flight() {
  auto g = must_lock(dials);
  // An entry alone does not mean a running dial; only its mark does.
  return std::any_of(g->entries().begin(), g->entries().end(),
                     [](const auto& e) { return e.second.marked; });
}

void PeerRecord::clear_dials() {
  *must_lock(dials) = PeerDials{};
}

PeerRecord::Reach PeerRecord::reach() {
  Reach r;
  auto g = must_lock(connections);
  for (const auto& [id, e] : g->entries) {
    // A connection being closed counts for nothing, even if it still has a direct path. So
    // `direct` implies `open`, but not the reverse.
    if (e.close_marker != kCloseMarkerOpen) continue;
    r.open = true;
    if (e.connection.has_direct_path()) r.direct = true;
  }
  return r;
}

std::uint8_t PeerRecord::offer_decision(Instant now, bool housekeeping, bool refresh_due,
                                        bool in_dial_activity, bool replaced) {
  const auto [direct, open] = reach();
  auto g = must_lock(schedule);
  const bool wanted = holders.load() > 0;
  // Acts only when wantedness flips. Losing the last holder drops both pending attempt and
  // deadline, so no old offer fires later.
  if (wanted != g->enabled) {
    g->enabled = wanted;
    if (!wanted) {
      g->pending.reset();
      g->deadline.reset();
      g->armed_on_enable = false;
      g->mode = est::kModeStopped;
    } else {
      g->armed_on_enable = true;
    }
  }
  if (housekeeping) {
    if (replaced) g->last_change.reset();
    // Stays set across calls until `record_offer` or `clear_forced` resets it, so a request the
    // tick holds back is not lost.
    g->forced = true;
    g->request_attempt(now, direct);
  }
  if (!g->on_tick(now, direct, refresh_due, open, in_dial_activity, est::kEnableHoldOff)) return 2;
  // A forced offer over a direct path gives 1; forced with no direct path on an enabled schedule
  // gives 0, as does any unforced offer.
  return g->forced && (direct || !g->enabled) ? 1 : 0;
}

void PeerRecord::clear_forced() {
  must_lock(schedule)->forced = false;
}

void PeerRecord::request_offer(Instant now) {
  // Needs its own statement: as an argument below, it would take the connections lock with the
  // schedule lock already held.
  const bool direct = reach().direct;
  must_lock(schedule)->request_attempt(now, direct);
}

PeerRecord::Wakeups PeerRecord::next_wakeup() {
  Wakeups out;
  {
    auto g = must_lock(schedule);
    // A pending attempt replaces the deadline even when the deadline is earlier; this is not a
    // minimum.
    out.pass = g->pending ? g->pending : g->deadline;
  }
  const bool unwanted = holders.load() == 0 && holds.load() == 0;
  {
    auto g = must_lock(connections);
    // Without connections, leftover settle deadlines and the re-evaluation clock must not wake the
    // driver.
    if (!g->entries.empty()) {
      for (auto d : g->settle_deadlines) out.pass = earliest(out.pass, d);
      for (const auto& [id, e] : g->entries) {
        // A claim made at 20 s asks for a pass at 27 s, when its probe window ends.
        if (e.restart_claim)
          out.pass = earliest(out.pass, e.restart_claim->at + kRestartProbeWindow);
        if (e.close_marker == kCloseMarkerOpen)
          out.failover = earliest(out.failover, e.failover_check);
      }
      if (g->last_reevaluation)
        out.pass = earliest(out.pass, periodic_reevaluation_at(*g->last_reevaluation));
    }
    // With neither holders nor holds, a connection opened at 12 s brings a pass at 17 s, when its
    // grace for being new is over.
    if (unwanted) {
      for (const auto& [id, e] : g->entries) {
        if (e.close_marker == kCloseMarkerOpen) out.pass = earliest(out.pass, e.at + kRefresh);
      }
    }
  }
  out.pass = earliest(out.pass, *must_lock(grace));
  {
    auto g = must_lock(deferred);
    for (const auto& d : *g) out.pass = earliest(out.pass, d.deadline);
  }
  return out;
}

std::optional<Instant> PeerRecord::look_for_failover(Instant now, Instant due_by, bool woken) {
  failover_looks.fetch_add(1, std::memory_order_relaxed);
  std::optional<Instant> next;
  auto g = must_lock(connections);
  for (auto& [id, e] : g->entries) {
    if (e.close_marker != kCloseMarkerOpen) continue;
    if (woken || (e.failover_check && *e.failover_check <= due_by))
      e.failover_check = e.connection.look_for_failover(now, due_by, look_waker);
    // Includes connections not looked at this time, so the result covers every open one.
    next = earliest(next, e.failover_check);
  }
  return next;
}

std::optional<PeerRecord::NextOffer> PeerRecord::next_offer() {
  const bool direct = reach().direct;
  auto g = must_lock(schedule);
  const auto at = g->pending ? g->pending : g->deadline;
  // Over a direct path the deadline only stops the schedule, unless an offer was asked for.
  if (!g->enabled || !at || (direct && !g->forced)) return std::nullopt;
  return NextOffer{*at, std::uint8_t(g->mode == est::kModeConnected ? 1 : 0)};
}

std::optional<est::CandidateSnapshot> PeerRecord::last_offered_candidates() {
  return must_lock(connections)->establish.snapshot_a();
}

void PeerRecord::record_offer(Instant now, std::vector<SocketAddr> first,
                              std::vector<SocketAddr> second) {
  {
    auto g = must_lock(schedule);
    g->last_change = now;
    // The request is now served, so later decisions are unforced until housekeeping asks again.
    g->forced = false;
  }
  auto g = must_lock(connections);
  std::set<SocketAddr> set(second.begin(), second.end());
  // Compared as sets: a reordered or repeated address is no change, and the connections keep their
  // relay addresses.
  if (set != g->establish.set_a) {
    g->establish.set_a = set;
    auto relay = g->establish.candidate_set_from_pair();
    for (auto& [id, e] : g->entries)
      e.connection.replace_relay_addrs(std::set<SocketAddr>(relay.begin(), relay.end()));
  }
  // Stored even when the set is unchanged, to keep the time and the first list current. `second`
  // is moved only here, after its last use.
  g->establish.set_snapshot_a(est::CandidateSnapshot{std::move(first), std::move(second), now});
}

// ---- PeerHandle ---------------------------------------------------------------------------------

PeerHandle::PeerHandle(std::shared_ptr<PeerRecord> record) : record_(std::move(record)) {
  if (record_->holders.fetch_add(1) == 0) record_->endpoint().inner()->wake_driver();
}

PeerHandle::~PeerHandle() {
  // A moved-from handle has no record and must not give back a count it no longer owns.
  if (!record_) return;
  // `fetch_sub` returns the old value, so 1 means this was the last holder.
  if (record_->holders.fetch_sub(1) == 1 && record_->holds.load() == 0)
    record_->endpoint().inner()->wake_driver();
}

runtime::Poll<SelectedConnection> p2p_peer_connection_lookup(
    const std::shared_ptr<PeerRecord>& peer, runtime::Context& cx) {
  for (int i = 0; i < 2; ++i) {
    if (peer->poll_selected(cx).is_ready()) {
      if (auto s = peer->endpoint().peer_connection(peer)) return std::move(*s);
    }
  }
  // If both rounds were ready but the take failed, no waker was stored, and the task would sleep
  // without one. After a pending round, `register_once` drops the duplicate.
  peer->register_waker(cx);
  return runtime::pending;
}

}  // namespace tavrine_p2p::endpoint
