#include "tavrine-p2p/endpoint/driver.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <utility>

#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "runtime/time.hpp"
#include "tavrine-p2p/endpoint/convergence.hpp"
#include "tavrine-p2p/endpoint/incoming.hpp"
#include "tavrine-p2p/endpoint/peer.hpp"

namespace tavrine_p2p::endpoint {

// What the driver's wakers share: the task's own waker, whether a wake asked for a pass over
// every peer, and the peers whose connections woke it for a pass or for a failover look.
struct DriverWakes {
  enum Want : std::size_t { kPass, kLook };
  std::mutex mutex;
  runtime::Waker task;
  std::atomic<bool> all{true};
  std::array<std::vector<std::weak_ptr<PeerRecord>>, 2> woken;

  void set_task(const runtime::Waker& w) {
    std::lock_guard lock(mutex);
    if (!task.will_wake(w)) task = w;
  }
  void wake() {
    runtime::Waker w;
    {
      std::lock_guard lock(mutex);
      w = task;
    }
    w.wake();
  }
  // Wants a pass over the peer or a look at its connections; `wanted` keeps it queued once.
  void want(Want what, const std::weak_ptr<PeerRecord>& peer, std::atomic<bool>& wanted) {
    std::lock_guard lock(mutex);
    if (!wanted.exchange(true)) woken[what].push_back(peer);
  }
  std::vector<std::weak_ptr<PeerRecord>> take_woken(Want what) {
    std::lock_guard lock(mutex);
    return std::exchange(woken[what], {});
  }
};

namespace {

// Held by a peer's connections: a wake wants a pass over that peer only, or (held by an idle
// connection, for its next datagram) a failover look at its connections.
class PeerWake final : public runtime::WakeTarget {
 public:
  PeerWake(DriverWakes::Want what, std::weak_ptr<PeerRecord> peer,
           std::shared_ptr<std::atomic<bool>> wanted, std::shared_ptr<DriverWakes> wakes)
      : what_(what), peer_(std::move(peer)), wanted_(std::move(wanted)), wakes_(std::move(wakes)) {}
  void wake() noexcept override {
    wakes_->want(what_, peer_, *wanted_);
    wakes_->wake();
  }

 private:
  DriverWakes::Want what_;
  std::weak_ptr<PeerRecord> peer_;
  std::shared_ptr<std::atomic<bool>> wanted_;
  std::shared_ptr<DriverWakes> wakes_;
};

// The endpoint state's driver waker: whoever wakes through it may have changed any peer.
class AllPassWake final : public runtime::WakeTarget {
 public:
  explicit AllPassWake(std::shared_ptr<DriverWakes> wakes) : wakes_(std::move(wakes)) {}
  void wake() noexcept override {
    wakes_->all.store(true);
    wakes_->wake();
  }

 private:
  std::shared_ptr<DriverWakes> wakes_;
};

constexpr std::string_view kLog = "tavrine_p2p::endpoint::driver";
constexpr Duration kSettleWindow = std::chrono::milliseconds(500);
// Failover looks due this soon are taken with the one due now: a look early does no harm, and
// the driver wakes for them a bounded number of times a second, however many peers have two
// paths.
constexpr Duration kFailoverBatch = std::chrono::milliseconds(100);
using base::log::kv;

std::optional<Instant> earliest(std::optional<Instant> a, std::optional<Instant> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Removes the candidate's entry from the peer's dial table when the dial task is dropped before
// it wrote its outcome (aborted, or dropped with the runtime).
struct DialGuard {
  SocketAddr remote;
  std::shared_ptr<PeerRecord> peer;
  bool armed = true;
  DialGuard(SocketAddr r, std::shared_ptr<PeerRecord> p) : remote(r), peer(std::move(p)) {}
  DialGuard(DialGuard&& o) noexcept : remote(o.remote), peer(std::move(o.peer)), armed(o.armed) {
    o.armed = false;
  }
  ~DialGuard() {
    if (armed && peer) peer->release_candidate(remote);
  }
};

runtime::Task<void> run_dial(PeerEndpointCandidateAttempt attempt, std::shared_ptr<PeerRecord> peer,
                             SocketAddr remote, DialGuard guard, CandidateKind kind) {
  const std::string pk = peer->pk().to_string();
  auto connecting = attempt.connect();
  if (!connecting) {
    guard.armed = false;
    BASE_LOG_DEBUG(kLog, "Candidate dial could not be started", kv("pk", pk),
                   kv("remote", base::to_string(remote)), kv("candidate_kind", to_string(kind)),
                   kv("error", connecting.error().debug()));
    peer->record_failure(remote, kind, connecting.error().to_string());
    co_return;
  }
  // Awaited as a named value: this compiler destroys a temporary awaited in place twice.
  auto wait = runtime::timeout(kCandidateDialDeadline, std::move(*connecting));
  auto outcome = co_await wait;
  guard.armed = false;
  if (!outcome) {
    wait.inner().end_unanswered();
    BASE_LOG_DEBUG(kLog, "Candidate dial handshake timed out", kv("pk", pk),
                   kv("remote", base::to_string(remote)), kv("candidate_kind", to_string(kind)));
    peer->record_failure(remote, kind, "timed out after 35s");
    co_return;
  }
  if (!*outcome) {
    BASE_LOG_DEBUG(kLog, "Candidate dial handshake failed", kv("pk", pk),
                   kv("remote", base::to_string(remote)), kv("candidate_kind", to_string(kind)),
                   kv("error", outcome->error().debug()));
    peer->record_failure(remote, kind, outcome->error().to_string());
    co_return;
  }
  BASE_LOG_TRACE(kLog, "Candidate dial completed", kv("pk", pk),
                 kv("remote", base::to_string(remote)));
  peer->clear_candidate(remote);
}

struct DriverTask {
  std::unique_ptr<PeerEndpointDriver> driver;
  runtime::Poll<void> poll(runtime::Context& cx) {
    auto r = driver->step(cx);
    if (r.is_ready()) driver.reset();
    return r;
  }
};

}  // namespace

runtime::Task<void> candidate_dial(PeerEndpointCandidateAttempt attempt,
                                   std::shared_ptr<PeerRecord> peer, SocketAddr remote,
                                   CandidateKind kind) {
  DialGuard guard(remote, peer);
  return run_dial(std::move(attempt), std::move(peer), remote, std::move(guard), kind);
}

PeerEndpointDriver::PeerEndpointDriver(PeerEndpoint endpoint, quorel::Endpoint quic)
    : endpoint_(std::move(endpoint)),
      quic_(std::make_unique<quorel::Endpoint>(std::move(quic))),
      wakes_(std::make_shared<DriverWakes>()),
      wake_all_(runtime::Waker::adopt(new AllPassWake(wakes_))) {
  accept_.emplace(quic_->accept());
}

PeerEndpointDriver::~PeerEndpointDriver() {
  std::optional<portmapping::Active> stopped;
  {
    auto g = endpoint_.inner()->lock_ignoring_poison();
    g->driver_stopped = true;
    stopped =
        portmapping::Portmapping::disable_with_text(g->portmapping, "endpoint driver stopped");
  }
  // The client stops as it goes, outside the lock.
  stopped.reset();
}

void PeerEndpointDriver::schedule(const std::shared_ptr<PeerRecord>& r) {
  const auto at = earliest(r->pass_due, r->failover_due);
  if (!at || at == r->pass_scheduled) return;
  r->pass_scheduled = at;
  schedule_.push_back({*at, r});
  std::push_heap(schedule_.begin(), schedule_.end(), due_later);
}

runtime::Poll<void> PeerEndpointDriver::step(runtime::Context& cx) {
  const auto& inner = endpoint_.inner();
  wakes_->set_task(cx.waker());
  const std::uint64_t step = ++steps_;
  // Every record this step looks at, held until the step ends: the last reference to a record
  // must never go under the endpoint state lock.
  std::vector<std::shared_ptr<PeerRecord>> records;
  std::vector<std::shared_ptr<PeerRecord>> dropped;
  // Whose failover look alone is due.
  std::vector<std::shared_ptr<PeerRecord>> looks;
  std::deque<QueuedAuthorizationOffer> offers;
  bool housekeeping;
  bool replaced;
  bool super_peer_added;
  bool offer_room;
  bool refresh_due = true;
  std::optional<Instant> settle;
  Instant now;
  bool all;
  std::size_t peer_count;
  auto woken = wakes_->take_woken(DriverWakes::kPass);
  auto looks_woken = wakes_->take_woken(DriverWakes::kLook);
  {
    auto g = inner->lock();
    now = g->now();
    g->candidate_growth.raise_deferred_if_due(now);
    housekeeping = g->host_candidates_changed || g->candidate_growth.raise_pending;
    replaced = std::exchange(g->offered_candidate_replaced, false);
    super_peer_added = std::exchange(g->super_peers.grew, false);
    offer_room = std::exchange(g->offer_room_returned, false);
    g->host_candidates_changed = false;
    g->candidate_growth.raise_pending = false;
    if (g->super_peers.last_change && now < *g->super_peers.last_change + kSettleWindow &&
        !g->has_non_host_candidates()) {
      refresh_due = false;
      settle = *g->super_peers.last_change + kSettleWindow;
    }
    now = g->now();
    // The end of the settle window lets every peer's offer go.
    const bool settle_ended = settling_ && !settle;
    settling_ = settle.has_value();
    all = wakes_->all.exchange(false) || housekeeping || settle_ended || super_peer_added ||
          offer_room;
    peer_count = g->peers.size();
    auto current = [&](const std::shared_ptr<PeerRecord>& r) {
      auto it = g->peers.find(r->pk());
      return it != g->peers.end() && !it->second.record.owner_before(r) &&
             !r.owner_before(it->second.record);
    };
    auto visit = [&](std::shared_ptr<PeerRecord> r) {
      if (!r || r->step_seen == step) return;
      if (!current(r)) {
        dropped.push_back(std::move(r));
        return;
      }
      r->step_seen = step;
      r->driver_visits.fetch_add(1, std::memory_order_relaxed);
      records.push_back(std::move(r));
    };
    auto visit_pk = [&](const PubKey& pk) {
      auto it = g->peers.find(pk);
      if (it != g->peers.end()) visit(it->second.record.lock());
    };
    for (const auto& w : std::exchange(g->fresh_peers, {})) visit(w.lock());
    // A wake whose flag a pass has cleared since was seen by that pass.
    for (const auto& w : woken) {
      auto r = w.lock();
      if (r && r->pass_wanted->load()) visit(std::move(r));
    }
    offers = std::move(g->auth_offers);
    g->auth_offers.clear();
    for (const auto& o : offers) visit_pk(o.peer);
    // A peer whose dial activity began or ended is looked at again.
    // Rebuilt only when it may have changed: an idle agent queues a dial for most of its peers.
    const auto mark = g->dial_activity_mark();
    if (!mark || mark != dial_activity_mark_) {
      auto dial_active = g->peers_in_dial_activity();
      std::vector<PubKey> moved;
      std::set_symmetric_difference(dial_active.begin(), dial_active.end(), dial_active_.begin(),
                                    dial_active_.end(), std::back_inserter(moved));
      for (const auto& pk : moved) visit_pk(pk);
      dial_active_ = std::move(dial_active);
    }
    dial_activity_mark_ = mark;
    // The peers whose own deadline came; those that only have a failover look due (now or
    // soon) get that look without a pass. A look due no earlier than the peer's pass is left to
    // that pass, which weighs the same paths.
    std::vector<Scheduled> later;
    while (!schedule_.empty() && schedule_.front().at <= now + kFailoverBatch) {
      std::pop_heap(schedule_.begin(), schedule_.end(), due_later);
      Scheduled e = std::move(schedule_.back());
      schedule_.pop_back();
      auto r = e.peer.lock();
      if (!r || r->pass_scheduled != e.at) {
        if (r) dropped.push_back(std::move(r));
        continue;
      }
      if (r->pass_due && *r->pass_due <= now) {
        r->pass_scheduled.reset();
        visit(std::move(r));
      } else if (r->failover_due && *r->failover_due <= now + kFailoverBatch &&
                 !(r->pass_due && *r->pass_due <= *r->failover_due)) {
        r->pass_scheduled.reset();
        looks.push_back(std::move(r));
      } else {
        later.push_back(std::move(e));
      }
    }
    for (auto& e : later) {
      schedule_.push_back(std::move(e));
      std::push_heap(schedule_.begin(), schedule_.end(), due_later);
    }
    if (all) {
      for (const auto& [pk, e] : g->peers) visit(e.record.lock());
    }
  }
  auto find = [&](const PubKey& pk) -> std::shared_ptr<PeerRecord> {
    for (const auto& r : records) {
      if (r->pk() == pk) return r;
    }
    return nullptr;
  };
  for (const auto& o : offers) {
    if (auto r = find(o.peer)) {
      on_peer_authorization(r, now, o.first, o.relay, o.restarted, o.first_heard);
    } else {
      BASE_LOG_TRACE(kLog, "Dropping signal offer for a peer that is not wanted",
                     kv("pk", o.peer.to_string()));
    }
  }
  // Marks the peer for a pass in a later step.
  auto want = [&](const std::shared_ptr<PeerRecord>& r) {
    wakes_->want(DriverWakes::kPass, r, *r->pass_wanted);
  };
  auto look = [&](const std::shared_ptr<PeerRecord>& r, bool woken) {
    // A look that is followed by a pass in this step is left to the pass, unless a datagram
    // moved on a connection since its look found it idle: the pass may weigh none of its paths.
    if (r->step_seen == step && !woken) return;
    if (!r->look_waker)
      r->look_waker =
          runtime::Waker::adopt(new PeerWake(DriverWakes::kLook, r, r->look_wanted, wakes_));
    r->failover_due = r->look_for_failover(now, now + kFailoverBatch, woken);
    schedule(r);
  };
  for (const auto& w : looks_woken) {
    auto r = w.lock();
    if (r && r->look_wanted->exchange(false)) look(r, true);
  }
  for (auto& r : looks) look(r, false);
  bool converged = false;
  std::vector<ConvergenceReport> reports;
  std::vector<std::pair<std::shared_ptr<PeerRecord>, std::uint8_t>> due;
  // A pass over one peer costs its connections' path state and timers: only the peers that moved
  // or whose own deadline came get one, unless something may have moved them all.
  for (const auto& r : records) {
    r->pass_wanted->store(false);
    if (!r->pass_waker)
      r->pass_waker =
          runtime::Waker::adopt(new PeerWake(DriverWakes::kPass, r, r->pass_wanted, wakes_));
    runtime::Context peer_cx(r->pass_waker);
    auto rep = converge_peer_connections(r, peer_cx, now);
    // What progressed is looked at again in the next step, as the wake below asks.
    if (rep.progressed) want(r);
    converged = converged || rep.progressed;
    reports.push_back(rep);
    // An offer that found no super peer, or only full queues, goes once one is added or has
    // room, not an establishment interval later: the node may learn no new address of its own
    // to set it off.
    if ((super_peer_added || offer_room) && std::exchange(r->offer_unsent, false))
      r->request_offer(now);
    const bool in_dial_activity =
        std::binary_search(dial_active_.begin(), dial_active_.end(), r->pk());
    auto d = r->offer_decision(now, housekeeping, refresh_due, in_dial_activity, replaced);
    if (d != 2) due.emplace_back(r, d);
    const auto wakeups = r->next_wakeup();
    r->pass_due = wakeups.pass;
    r->failover_due = wakeups.failover;
    schedule(r);
  }
  // Compacts the schedule once dropped entries outnumber the live ones.
  if (schedule_.size() > 2 * peer_count + 64) {
    std::erase_if(schedule_, [&](const Scheduled& e) {
      auto r = e.peer.lock();
      return !r || r->pass_scheduled != e.at;
    });
    std::make_heap(schedule_.begin(), schedule_.end(), due_later);
  }
  std::optional<Instant> peer_deadline;
  if (!schedule_.empty()) peer_deadline = schedule_.front().at;

  std::optional<dial_queue::DispatchedDial> dial;
  std::shared_ptr<PeerRecord> dial_peer;
  bool progress = false;
  bool admissible = false;
  {
    auto g = inner->lock();
    if (g->closed) return runtime::ready;
    // What woke the driver since this step began may have moved a peer the step has passed.
    const bool missed = g->arm_driver_waker(wake_all_);
    if (missed) wakes_->all.store(true);
    for (const auto& rep : reports) {
      g->record_connectivity(rep.pk, rep.open_connection, rep.direct_path);
      if (rep.direct_path) g->give_up_direct(rep.pk);
      if (rep.peer_state_dropped) {
        g->dial_queue.remove_peer(rep.pk);
        g->dial_pacing.forget_peer(rep.pk);
        g->offer_book.forget_session_counter(rep.pk);
      }
      if (!rep.open_connection && rep.closed_cell) g->offer_book.mark_settled(rep.pk);
      if (rep.redial && g->is_peer_wanted(rep.pk)) {
        BASE_LOG_DEBUG(kLog, "The tunnel of this peer's connection closed; dialling it again",
                       kv("pk", rep.pk.to_string()));
        g->arm_outgoing_attempts(rep.pk, rep.redial->first, rep.redial->second);
      }
    }
    // Inside the settle window the peers' offer deadlines cannot act yet: wait for its end.
    g->driver_deadline = earliest(settle ? settle : peer_deadline, g->next_dial_wake());
    for (auto& [peer, decision] : due) {
      // Sending or sparing an offer moves the peer's schedule: its next deadline is read again.
      want(peer);
      auto scope = peer->scope_snapshot();
      const std::set<std::string>* sp = scope ? &*scope : nullptr;
      if (decision == 1) {
        auto current = g->offer_candidates(sp);
        auto last = peer->last_offered_candidates();
        if (current && last && current->first == last->first && current->second == last->second) {
          BASE_LOG_TRACE(kLog, "peer endpoint offer spared: the candidate set it holds is current",
                         kv("pk", peer->pk().to_string()));
          peer->clear_forced();
          continue;
        }
      }
      auto sent = g->dispatch_offer_signalling(peer->pk(), sp);
      peer->offer_unsent = !sent;
      if (sent) {
        peer->record_offer(now, sent->first, sent->second);
      } else {
        BASE_LOG_DEBUG(kLog, "peer endpoint offer not sent", kv("pk", peer->pk().to_string()),
                       kv("error", "AddrNotAvailable: " + sent.error()));
      }
    }
    progress = g->handle_event(cx);
    bool moved = g->poll_external_address(cx);
    moved = g->poll_rebind(cx) || moved;
    progress = moved || progress;
    // The node's own addresses, super peers or relay targets moved: every peer is looked at.
    if (std::exchange(g->broad_event_handled, false) || moved) {
      wakes_->all.store(true);
      progress = true;
    }
    progress = g->arm_driver_timer(cx) || progress;
    progress = progress || missed || !g->auth_offers.empty();
    // A growth raised or host candidates changed by this step's events are due at once.
    progress = progress || g->candidate_growth.raise_pending || g->host_candidates_changed;
    if (g->handle_count == 0) return runtime::ready;
    dial = g->take_next_dial();
    if (dial) {
      auto it = g->peers.find(dial->peer);
      if (it != g->peers.end()) dial_peer = it->second.record.lock();
    }
    // With no dial taken no queued dial is admissible now: the scan is only worth it after one.
    admissible = dial && g->has_admissible_dial();
  }
  due.clear();

  if (dial) {
    const SocketAddr candidate = dial->candidate.address;
    const CandidateKind kind = dial->candidate.kind;
    PeerEndpointCandidateAttempt attempt(dial->super_peer_addresses, candidate, dial->peer,
                                         endpoint_, kind);
    const auto& peer = dial_peer;
    if (!peer) {
      BASE_LOG_TRACE(kLog, "Dropping candidate dial for a peer that is not wanted",
                     kv("pk", dial->peer.to_string()), kv("remote", base::to_string(candidate)));
    } else if (auto backoff = peer->candidate_retry_at(candidate, now)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(backoff->remaining);
      BASE_LOG_TRACE(kLog, "Skipping candidate dial; backing off after repeated failures",
                     kv("pk", dial->peer.to_string()), kv("remote", base::to_string(candidate)),
                     kv("failures", backoff->failures), kv("retry_in_ms", left.count()));
    } else {
      peer->mark_candidate(candidate, kind);
      const AttemptKey key = attempt.key();
      auto rt = inner->lock()->runtime;
      auto handle = rt.spawn(candidate_dial(std::move(attempt), peer, candidate, kind));
      auto g = inner->lock();
      g->record_dial_abort(key, std::move(handle));
    }
  }

  for (;;) {
    auto r = accept_->poll(cx);
    if (r.is_pending()) break;
    auto& incoming = r.value();
    if (!incoming) return runtime::ready;
    std::shared_ptr<transport::TransportState> transport;
    std::optional<runtime::Handle> rt;
    {
      auto g = inner->lock();
      transport = g->transport;
      rt = g->runtime;
    }
    // A peer that reaches this node through a tunnel face is known by the face's mapped address.
    const SocketAddr remote =
        PeerEndpoint::map_boundary_remote_addr(transport.get(), incoming->remote_address()).addr;
    rt->spawn(incoming_handshake(std::move(*incoming), remote, endpoint_)).detach();
  }
  if (dial || progress || admissible || converged) cx.waker().wake_by_ref();
  return runtime::pending;
}

runtime::JoinHandle<void> spawn_endpoint_driver(const PeerEndpoint& endpoint) {
  PeerEndpoint counted(endpoint);
  std::optional<quorel::Endpoint> quic;
  std::optional<runtime::Handle> rt;
  {
    auto g = endpoint.inner()->lock();
    quic.emplace(*g->quic);
    rt = g->runtime;
  }
  return rt->spawn(
      DriverTask{std::make_unique<PeerEndpointDriver>(std::move(counted), std::move(*quic))});
}

}  // namespace tavrine_p2p::endpoint
