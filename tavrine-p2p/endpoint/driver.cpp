#include "tavrine-p2p/endpoint/driver.hpp"

#include <algorithm>

#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "runtime/time.hpp"
#include "tavrine-p2p/endpoint/convergence.hpp"
#include "tavrine-p2p/endpoint/incoming.hpp"
#include "tavrine-p2p/endpoint/peer.hpp"

namespace tavrine_p2p::endpoint {

namespace {

constexpr std::string_view kLog = "tavrine_p2p::endpoint::driver";
constexpr Duration kSettleWindow = std::chrono::milliseconds(500);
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
  BASE_LOG_TRACE(kLog, "Candidate dial completed", kv("pk", pk), kv("remote", base::to_string(remote)));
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
    : endpoint_(std::move(endpoint)), quic_(std::make_unique<quorel::Endpoint>(std::move(quic))) {
  accept_.emplace(quic_->accept());
}

PeerEndpointDriver::~PeerEndpointDriver() {
  std::optional<portmapping::Active> stopped;
  {
    auto g = endpoint_.inner()->lock_ignoring_poison();
    g->driver_stopped = true;
    stopped = portmapping::Portmapping::disable_with_text(g->portmapping, "endpoint driver stopped");
  }
  // The client stops as it goes, outside the lock.
  stopped.reset();
}

runtime::Poll<void> PeerEndpointDriver::step(runtime::Context& cx) {
  const auto& inner = endpoint_.inner();
  std::vector<std::shared_ptr<PeerRecord>> records;
  std::set<PubKey> dial_activity;
  std::deque<QueuedAuthorizationOffer> offers;
  bool housekeeping;
  bool refresh_due = true;
  std::optional<Instant> settle;
  Instant now;
  {
    auto g = inner->lock();
    now = g->now();
    g->candidate_growth.raise_deferred_if_due(now);
    housekeeping = g->host_candidates_changed || g->candidate_growth.raise_pending;
    g->host_candidates_changed = false;
    g->candidate_growth.raise_pending = false;
    if (g->super_peers.last_change && !g->has_non_host_candidates() &&
        now < *g->super_peers.last_change + kSettleWindow) {
      refresh_due = false;
      settle = *g->super_peers.last_change + kSettleWindow;
    }
    for (const auto& [pk, e] : g->peers) {
      if (auto r = e.record.lock()) records.push_back(std::move(r));
    }
    for (const auto& r : records) {
      if (g->has_dial_activity(r->pk())) dial_activity.insert(r->pk());
    }
    offers = std::move(g->auth_offers);
    g->auth_offers.clear();
    now = g->now();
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
  bool converged = false;
  std::vector<ConvergenceReport> reports;
  std::vector<std::pair<std::shared_ptr<PeerRecord>, std::uint8_t>> due;
  std::optional<Instant> peer_deadline;
  for (const auto& r : records) {
    auto rep = converge_peer_connections(r, cx, now);
    converged = converged || rep.progressed;
    reports.push_back(rep);
    auto d = r->offer_decision(now, housekeeping, refresh_due, dial_activity.contains(r->pk()));
    if (d != 2) due.emplace_back(r, d);
    peer_deadline = earliest(peer_deadline, r->next_wakeup());
  }

  std::optional<dial_queue::DispatchedDial> dial;
  bool progress = false;
  bool admissible = false;
  {
    auto g = inner->lock();
    if (g->closed) return runtime::ready;
    if (!g->driver_waker) g->driver_waker = cx.waker();
    for (const auto& rep : reports) {
      g->record_connectivity(rep.pk, rep.open_connection, rep.direct_path);
      if (rep.direct_path) g->give_up_direct(rep.pk);
      if (rep.peer_state_dropped) {
        g->dial_queue.remove_peer(rep.pk);
        g->dial_pacing.forget_peer(rep.pk);
        g->offer_book.forget_session_counter(rep.pk);
      }
      if (!rep.open_connection && rep.closed_cell) g->offer_book.mark_settled(rep.pk);
    }
    // Inside the settle window the peers' offer deadlines cannot act yet: wait for its end.
    g->driver_deadline = earliest(settle ? settle : peer_deadline, g->next_dial_wake());
    for (auto& [peer, decision] : due) {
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
      if (sent) {
        peer->record_offer(now, sent->first, sent->second);
      } else {
        BASE_LOG_DEBUG(kLog, "peer endpoint offer not sent", kv("pk", peer->pk().to_string()),
                       kv("error", "AddrNotAvailable: " + sent.error()));
      }
    }
    progress = g->handle_event(cx);
    progress = g->poll_external_address(cx) || progress;
    progress = g->poll_rebind(cx) || progress;
    progress = g->arm_driver_timer(cx) || progress;
    progress = progress || !g->auth_offers.empty();
    // A growth raised or host candidates changed by this step's events are due at once.
    progress = progress || g->candidate_growth.raise_pending || g->host_candidates_changed;
    if (g->handle_count == 0) return runtime::ready;
    dial = g->take_next_dial();
    admissible = g->has_admissible_dial();
  }
  due.clear();

  if (dial) {
    const SocketAddr candidate = dial->candidate.address;
    const CandidateKind kind = dial->candidate.kind;
    PeerEndpointCandidateAttempt attempt(dial->super_peer_addresses, candidate, dial->peer,
                                         endpoint_, kind);
    auto peer = find(dial->peer);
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
