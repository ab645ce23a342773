#include "tavrine-p2p/endpoint/convergence.hpp"

#include <algorithm>
#include <tuple>
#include <vector>

#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "tavrine-p2p/endpoint/must_lock.hpp"

namespace tavrine_p2p::endpoint {

namespace {

constexpr std::string_view kLog = "tavrine_p2p::endpoint::convergence";
constexpr int kMaxPathPolls = 32;
constexpr Duration kStale = std::chrono::seconds(30);
constexpr Duration kDeferredClose = std::chrono::seconds(1);
constexpr Duration kRetryGrace = std::chrono::milliseconds(50);

using base::log::kv;

void close_with(const WatchedConnection& c, PeerCloseReason r) {
  c.close(close_code(r), wire_reason(r));
}

// Settles the restart claims against the peer's open connections: a packet that decrypted
// since the claim shows the old process alive and drops the claim; the probe window passing in
// silence proves it, and the claimed connection is returned, for the pass to close. (A newer
// connection proves nothing: one this node dialled may have reached the old process.)
std::vector<std::uint64_t> resolve_restart_claims(PeerConnections& t, const PubKey& pk,
                                                  Instant now) {
  std::vector<std::uint64_t> proven;
  for (auto& [id, e] : t.entries) {
    if (!e.restart_claim || e.close_marker != kCloseMarkerOpen) continue;
    const RestartClaim claim = *e.restart_claim;
    if (e.connection.frames_received() != claim.frames) {
      if (claim.relay_gone)
        BASE_LOG_DEBUG(kLog, "Relay address claim refuted; the connection still hears the peer",
                       kv("pk", pk.to_string()), kv("stable_id", id));
      else
        BASE_LOG_DEBUG(kLog, "Restart claim refuted; the connection still hears the peer",
                       kv("pk", pk.to_string()), kv("stable_id", id));
      e.restart_claim.reset();
      continue;
    }
    if (now < claim.at + kRestartProbeWindow) continue;
    if (claim.relay_gone)
      BASE_LOG_DEBUG(kLog,
                     "PeerAuthorization no longer names the relay address of this silent "
                     "connection; closing it",
                     kv("pk", pk.to_string()), kv("stable_id", id));
    else
      BASE_LOG_DEBUG(kLog,
                     "PeerAuthorization restarted; closing what was held for the process that is "
                     "gone",
                     kv("pk", pk.to_string()), kv("n", 1), kv("stable_id", id));
    e.restart_claim.reset();
    proven.push_back(id);
  }
  return proven;
}

}  // namespace

ConvergenceReport converge_peer_connections(const std::shared_ptr<PeerRecord>& peer,
                                            runtime::Context& cx, Instant now) {
  ConvergenceReport report;
  report.pk = peer->pk();
  peer->convergence_passes.fetch_add(1, std::memory_order_relaxed);
  std::vector<DeferredClose> new_closes;
  std::vector<std::uint64_t> withdrawn;  // race losers kept after all (their closes do not go)
  std::vector<runtime::Waker> wake;
  bool gave_up = false;
  {
    auto g = must_lock(peer->connections);
    std::vector<WatchedConnection> conns;
    for (const auto& [id, e] : g->entries) conns.push_back(e.connection);
    bool closed_any = false;
    bool tunnel_lost = false;
    // Path retirement closes a connection left without its tunnel itself; the table records why.
    auto note_transport_retired = [&](const WatchedConnection& c) {
      auto it = g->entries.find(c.stable_id());
      if (it != g->entries.end() && it->second.close_marker == kCloseMarkerOpen &&
          c.transport_retired())
        it->second.close_marker = static_cast<std::uint8_t>(PeerCloseReason::TransportRetired);
    };
    for (auto& c : conns) {
      for (int i = 0; i < kMaxPathPolls; ++i) {
        auto r = c.poll_path_events(cx, now);
        note_transport_retired(c);
        if (r == PathPoll::Idle) break;
        if (r == PathPoll::PathsChanged) {
          g->settle_deadlines = {now + std::chrono::milliseconds(250), now + std::chrono::seconds(1),
                                 now + std::chrono::seconds(4)};
          report.progressed = true;
          continue;
        }
        if (r == PathPoll::Progressed) {
          report.progressed = true;
          continue;
        }
        // Closed.
        auto err = c.connection().close_reason();
        auto reason = err ? close_reason_from_connection_error(*err)
                          : ConnectionCloseReason{ConnectionCloseReason::ClosedLocally{}};
        if (auto* cb = std::get_if<ConnectionCloseReason::ClosedByPeer>(&reason.v);
            cb && cb->reason == PeerCloseReason::NoPeerCommunication)
          gave_up = true;
        auto it = g->entries.find(c.stable_id());
        if (it != g->entries.end()) {
          const auto marker = it->second.close_marker;
          const auto kind = it->second.kind;
          g->entries.erase(it);
          peer->connection_generation.fetch_add(1);
          closed_any = true;
          BASE_LOG_TRACE(kLog, "peer connection closed", kv("pk", peer->pk().to_string()),
                         kv("stable_id", c.stable_id()), kv("end", reason.to_string()),
                         kv("local_reason", static_cast<int>(marker)));
          g->push_closed(ClosedConnection{c.stable_id(), kind, reason, marker});
          tunnel_lost = tunnel_lost ||
                        marker == static_cast<std::uint8_t>(PeerCloseReason::TransportRetired);
          if (g->selected == c.stable_id()) {
            g->selected.reset();
            peer->selection_generation.fetch_add(1);
          }
        }
        report.closed_cell = report.closed_cell || c.cell() != 0;
        break;
      }
    }
    // A race's loser whose close still waits stays once nothing it lost to is open: the peer may
    // have given up the winning dial after it reached us (its driver saw this connection first),
    // and closing the loser as well would leave both ends without a connection until an offer.
    if (closed_any && g->open_count() == 0) {
      for (auto& [id, e] : g->entries) {
        if (e.close_marker != static_cast<std::uint8_t>(PeerCloseReason::LostRace) ||
            e.close_due <= now)
          continue;
        e.close_marker = kCloseMarkerOpen;
        withdrawn.push_back(id);
        BASE_LOG_DEBUG(kLog, "Keeping a connection that lost its race; what it lost to has closed",
                       kv("pk", peer->pk().to_string()), kv("stable_id", id));
      }
    }
    // The connections whose paths this pass has weighed and left as they were: a failover look
    // due now would weigh the same paths again.
    std::vector<std::uint64_t> weighed;
    // The re-evaluation gate: due settle instants are used up, and the periodic run moves on.
    if (!g->entries.empty()) {
      const auto before = g->settle_deadlines.size();
      std::erase_if(g->settle_deadlines, [&](Instant d) { return d <= now; });
      const bool settled = g->settle_deadlines.size() != before;
      if (settled || !g->last_reevaluation ||
          now >= periodic_reevaluation_at(*g->last_reevaluation)) {
        g->last_reevaluation = now;
        BASE_LOG_DEBUG(kLog, "Re-evaluating path selection", kv("pk", peer->pk().to_string()),
                       kv("settled", settled));
        for (auto& [id, e] : g->entries) {
          if (e.close_marker != kCloseMarkerOpen) continue;
          e.connection.select_path(now);
          // The dialling side alone retires redundant relayed paths, so the two ends never
          // close each other's settled path.
          std::vector<std::uint32_t> retired;
          if (!e.connection.is_server_side()) {
            retired = e.connection.relayed_paths_to_retire(now);
            e.connection.retire_quic_paths(retired);
          }
          if (retired.empty()) weighed.push_back(id);
        }
      }
    }
    // A direct path that died must not hold the traffic until its idle timeout: a connection
    // that could fail over is looked at on its own schedule, between the re-evaluations.
    for (auto& [id, e] : g->entries) {
      if (e.close_marker != kCloseMarkerOpen) continue;
      const bool due = e.failover_check && *e.failover_check <= now;
      if (due && std::find(weighed.begin(), weighed.end(), id) == weighed.end())
        e.connection.select_path(now);
      if (due || !e.failover_check) e.failover_check = e.connection.failover_check_at(now, now);
    }
    auto candidates = [&] {
      std::vector<convergence_choice::ConnectionSummary> out;
      for (const auto& [id, e] : g->entries) {
        // While a restart claim stands, the connection gives way to the peer's new process.
        out.push_back({id, e.seq, e.kind, e.close_marker != kCloseMarkerOpen || e.restart_claim,
                       e.connection.is_server_side(), e.connection.has_direct_path(),
                       e.connection.all_paths_rx_stale(kStale, now)});
      }
      return out;
    };
    const auto restarted = resolve_restart_claims(*g, peer->pk(), now);
    auto mark = [&](std::uint64_t id, PeerCloseReason r) {
      auto it = g->entries.find(id);
      if (it == g->entries.end() || it->second.close_marker != kCloseMarkerOpen) return;
      it->second.close_marker = static_cast<std::uint8_t>(r);
      const bool busy = g->selected == id || it->second.connection.datagrams_received() > 0;
      it->second.close_due = busy ? now + kDeferredClose : now;
      new_closes.push_back(DeferredClose{it->second.close_due, it->second.connection, r});
    };
    for (auto id : restarted) mark(id, PeerCloseReason::PathsStale);
    for (const auto& c : candidates()) {
      if (!c.closing && c.rx_stale) mark(c.id, PeerCloseReason::PathsStale);
    }
    const bool local_greater = peer->local_key().bytes() > peer->pk().bytes();
    const auto summaries = candidates();
    const auto chosen =
        convergence_choice::choose_converged_connection(summaries, local_greater, g->selected);
    for (auto id : chosen.close_list) mark(id, PeerCloseReason::LostRace);
    std::optional<std::uint64_t> winner;
    if (chosen.found) winner = chosen.keeper;
    const bool dial_in_flight = peer->dial_in_flight();
    std::optional<Instant> grace;
    if (!g->selected && winner) {
      auto& w = g->entries.at(*winner);
      if (dial_in_flight && !w.connection.has_direct_path() && w.at + kRetryGrace > now)
        grace = w.at + kRetryGrace;
    }
    *must_lock(peer->grace) = grace;
    if (!grace) {
      std::optional<std::uint64_t> next = winner;
      if (next && g->entries.at(*next).close_marker != kCloseMarkerOpen) next.reset();
      if (next != g->selected) {
        g->selected = next;
        peer->selection_generation.fetch_add(1);
        if (next)
          BASE_LOG_TRACE(kLog, "tavrine-p2p selected this peer's connection",
                         kv("pk", peer->pk().to_string()), kv("stable_id", *next));
      }
      if (next) {
        for (auto& w : g->connection_waiters) wake.push_back(std::move(w));
        g->connection_waiters.clear();
      }
    }
    std::optional<Instant> refresh;
    for (const auto& [id, e] : g->entries) {
      if (e.close_marker == kCloseMarkerOpen && (!refresh || e.at + kRefresh < *refresh))
        refresh = e.at + kRefresh;
    }
    const bool wanted = peer->holders.load() > 0 || peer->holds.load() > 0;
    if (gave_up || (!wanted && !(refresh && *refresh > now))) {
      bool marked = false;
      for (auto& [id, e] : g->entries) {
        if (e.close_marker != kCloseMarkerOpen) continue;
        e.close_marker = static_cast<std::uint8_t>(PeerCloseReason::NoPeerCommunication);
        new_closes.push_back(DeferredClose{now, e.connection, PeerCloseReason::NoPeerCommunication});
        marked = true;
      }
      if (marked || gave_up) {
        g->establish.reset();
        peer->clear_dials();
        report.peer_state_dropped = true;
      }
      if (g->selected) {
        g->selected.reset();
        peer->selection_generation.fetch_add(1);
      }
    }
    if (closed_any || !new_closes.empty()) {
      for (auto& w : g->close_waiters) wake.push_back(std::move(w));
      g->close_waiters.clear();
    }
    for (const auto& [id, e] : g->entries) {
      if (e.close_marker != kCloseMarkerOpen) continue;
      if (e.restart_claim && e.restart_claim->relay_gone) continue;
      report.open_connection = true;
      // A connection under a restart claim does not stop dials to the peer's new process.
      if (!e.restart_claim && e.connection.has_direct_path()) report.direct_path = true;
    }
    if (tunnel_lost && !report.open_connection && !report.peer_state_dropped)
      report.redial = g->establish.snapshot_b();
  }
  for (auto& w : wake) w.wake();
  std::vector<DeferredClose> due;
  {
    auto g = must_lock(peer->deferred);
    // Before this pass's own closes: a loser kept above may have lost again since.
    std::erase_if(*g, [&](const DeferredClose& d) {
      return std::find(withdrawn.begin(), withdrawn.end(), d.connection.stable_id()) !=
             withdrawn.end();
    });
    for (auto& d : new_closes) g->push_back(std::move(d));
    for (auto it = g->begin(); it != g->end();) {
      if (it->deadline <= now) {
        due.push_back(std::move(*it));
        it = g->erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& d : due) close_with(d.connection, d.reason);
  return report;
}

void on_peer_authorization(const std::shared_ptr<PeerRecord>& peer, Instant now,
                           const std::vector<SocketAddr>& first, const std::vector<SocketAddr>& second,
                           bool restarted, bool first_heard) {
  bool answer = restarted || first_heard;
  std::vector<WatchedConnection> retire;
  std::vector<WatchedConnection> indirect;
  bool any_direct = false;
  std::vector<runtime::Waker> wake;
  {
    auto g = must_lock(peer->connections);
    if (restarted) {
      for (auto& [id, e] : g->entries) {
        if (e.close_marker != kCloseMarkerOpen) continue;
        // A super peer relays the offer's key unproven: only a connection that went quiet is
        // taken for the old process at once; one that still looked alive is put to the proof
        // (`resolve_restart_claims`).
        if (now - e.connection.last_rx_at(now) < kRestartQuietWindow) {
          if (!e.restart_claim) e.restart_claim = RestartClaim{now, e.connection.frames_received()};
          continue;
        }
        e.close_marker = static_cast<std::uint8_t>(PeerCloseReason::PathsStale);
        retire.push_back(e.connection);
      }
      if (!retire.empty()) {
        peer->clear_dials();
        BASE_LOG_DEBUG(kLog, "PeerAuthorization restarted; closing what was held for the process that is gone",
                       kv("pk", peer->pk().to_string()), kv("n", retire.size()));
      }
    }
    std::set<SocketAddr> set(second.begin(), second.end());
    if (set != g->establish.set_b) {
      const bool replaced = std::any_of(g->establish.set_b.begin(), g->establish.set_b.end(),
                                        [&](const SocketAddr& a) { return !set.contains(a); });
      g->establish.set_b = set;
      auto relay = g->establish.candidate_set_from_pair();
      for (auto& [id, e] : g->entries)
        e.connection.replace_relay_addrs(std::set<SocketAddr>(relay.begin(), relay.end()));
      // A peer that closed a tunnel (moving from HTTP/2 to HTTP/3, say) offers its new relay
      // address and no longer the old one. What ran only to the old one carries nothing now, yet
      // looks connected until its idle timeout and keeps the peer from being dialled: it is put
      // to the proof like a restart claim, and gives way meanwhile.
      const std::set<SocketAddr> named(first.begin(), first.end());
      std::size_t claimed = 0;
      for (auto& [id, e] : g->entries) {
        if (e.close_marker != kCloseMarkerOpen || e.restart_claim) continue;
        if (!e.connection.relayed_only_outside(named)) continue;
        e.restart_claim = RestartClaim{now, e.connection.frames_received(), true};
        ++claimed;
      }
      if (claimed != 0)
        BASE_LOG_DEBUG(kLog,
                       "PeerAuthorization no longer names the relay address of a connection; it "
                       "gives way until it hears the peer",
                       kv("pk", peer->pk().to_string()), kv("n", claimed));
      // Whatever went to the peer over the tunnel it left may be lost with it, our last offer
      // among it: unless a connection still carries the two, the peer hears from us at once.
      const bool held = std::any_of(g->entries.begin(), g->entries.end(), [](const auto& entry) {
        const auto& e = entry.second;
        return e.close_marker == kCloseMarkerOpen && !(e.restart_claim && e.restart_claim->relay_gone);
      });
      if (replaced && !held) answer = true;
    }
    g->establish.set_snapshot_b(tavrine_p2p_proto::establish::CandidateSnapshot{first, second, now});
    for (const auto& [id, e] : g->entries) {
      if (e.close_marker != kCloseMarkerOpen) continue;
      if (e.connection.has_direct_path())
        any_direct = true;
      else
        indirect.push_back(e.connection);
    }
    if (!retire.empty()) {
      for (auto& w : g->close_waiters) wake.push_back(std::move(w));
      g->close_waiters.clear();
    }
    // The peer may have heard none of our offers (a new process, or one that was not listening
    // yet), so what we last offered is no reason to spare the next one.
    if (answer) g->establish.set_snapshot_a(std::nullopt);
  }
  if (answer) {
    auto s = must_lock(peer->schedule);
    s->last_change.reset();
    s->forced = true;
    s->request_attempt(now, any_direct);
  }
  for (auto& w : wake) w.wake();
  for (const auto& c : retire) close_with(c, PeerCloseReason::PathsStale);
  // The peer's offer names where it can be reached now: a connection still without a direct path
  // probes those addresses, unless another connection of the peer is direct already.
  const std::set<SocketAddr> named(first.begin(), first.end());
  for (auto& c : indirect) c.on_offer_without_direct_path(now, named, any_direct);
}

}  // namespace tavrine_p2p::endpoint
