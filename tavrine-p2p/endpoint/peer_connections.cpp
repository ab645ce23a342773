/*
 * Keeps one peer's connection table and works out from it when paths are refreshed, selected or
 * retired. Insertion files an entry under its stable id with a fresh sequence number; closing only
 * sets a retire reason, and the entry stays in the map, so the lookups and deadlines that need an
 * open connection test for it. Time is passed in as `now`, and functions that compute a deadline
 * return it for the caller to act on. Wakers are gathered in lists and handed back to the caller
 * rather than woken here.
 */
#include "tavrine-p2p/endpoint/peer_connections.hpp"

#include <algorithm>

#include "base/fatal.hpp"
#include "base/log/log.hpp"

namespace tavrine_p2p::endpoint::peer_connections {
namespace {

constexpr std::string_view kLog = "tavrine_p2p::endpoint::peer_connections";

Instant checked_add(Instant t, Duration d) {
  // Compared before adding, because the sum itself could overflow. The subtraction relies on d not
  // being negative, which holds for the constants passed below.
  if (t.time_since_epoch() > Instant::duration::max() - d) {
    base::fatal("overflow when adding duration to instant");
  }
  return t + d;
}

}  // namespace

ReevaluationGate::Answer ReevaluationGate::check(bool has_connections, Instant now) {
  // Leaves last_run alone, so the first check with a connection present still counts as a first
  // run.
  if (!has_connections) return Answer::Skip;
  const auto due = [&](Instant t) { return t <= now; };
  if (std::any_of(settle.begin(), settle.end(), due)) {
    std::erase_if(settle, due);
    // A settle run also restarts the periodic interval: after one at 8 s, the next periodic run is
    // due at 13 s.
    last_run = now;
    return Answer::Settle;
  }
  // An earlier `now` is ruled out before the subtraction. The cast drops fractions, so 4.9 s
  // counts as 4 and is skipped.
  if (!last_run || (now > *last_run && std::chrono::duration_cast<std::chrono::seconds>(
                                           now - *last_run) >= kPeriodicReevaluation)) {
    last_run = now;
    return Answer::Periodic;
  }
  return Answer::Skip;
}

void PeerConnections::insert_connection(PeerConnectionRecord connection, std::uint8_t kind,
                                        Instant now) {
  if (!first_connection_at) first_connection_at = now;
  const std::uint64_t seq = next_seq++;
  const std::vector<SocketAddr> candidates = candidate_lists.candidate_set_from_pair();
  connection.link->set_candidate_addresses(candidates, now);
  // Read before the record is moved from, as the order in which the call's arguments are evaluated
  // is not fixed.
  const std::uint64_t id = connection.stable_id();
  connections.insert_or_assign(
      id, PeerConnectionEntry{now, std::move(connection), std::make_shared<ConnectionInflight>(),
                              seq, kind, std::nullopt});
}

std::optional<PeerConnectionRecord> PeerConnections::connection(std::uint64_t id) const {
  auto it = connections.find(id);
  if (it == connections.end()) return std::nullopt;
  return it->second.connection;
}

// An entry already closing keeps its first reason and is not returned, so a second call does not
// hand it out for closing again.
std::vector<PeerConnectionRecord> PeerConnections::mark_all_closing(RetireReason reason) {
  std::vector<PeerConnectionRecord> out;
  for (auto& [id, e] : connections) {
    if (e.closing()) continue;
    e.retire_reason = reason;
    out.push_back(e.connection);
  }
  if (!out.empty()) candidate_lists.reset();
  return out;
}

void PeerConnections::push_closed_record(ClosedConnectionRecord record) {
  while (closed_records.size() >= kClosedRecordsKept) closed_records.pop_front();
  closed_records.push_back(std::move(record));
}

void PeerConnections::refresh_peer_addresses(Instant now) {
  const std::vector<SocketAddr> candidates = candidate_lists.candidate_set_from_pair();
  for (auto& [id, e] : connections) e.connection.link->refresh_candidate_addresses(candidates, now);
}

// The pointer refers into the map and is good only until that entry is erased or replaced, so use
// it while the lock is held.
const PeerConnectionEntry* PeerConnections::selected_open_entry() const {
  if (!selected) return nullptr;
  auto it = connections.find(*selected);
  if (it == connections.end() || it->second.closing()) return nullptr;
  return &it->second;
}

void PeerConnections::add_waiter(std::vector<runtime::Waker>& list, const runtime::Waker& w) {
  for (const runtime::Waker& stored : list) {
    if (stored.will_wake(w)) return;
  }
  list.push_back(w);
}

std::vector<runtime::Waker> PeerConnections::take_waiters(std::vector<runtime::Waker>& list) {
  return std::exchange(list, {});
}

// On false no waker is stored, so the caller must not go to sleep on that answer.
bool PeerConnections::poll_receive_wait(runtime::Context& cx, std::uint64_t id) {
  auto it = connections.find(id);
  if (it == connections.end() || it->second.closing()) return false;
  add_waiter(receive_waiters, cx.waker());
  return true;
}

std::vector<ConnectionSummary> converge_close_candidates(const PeerConnections& table,
                                                         Instant now) {
  std::vector<ConnectionSummary> out;
  out.reserve(std::max<std::size_t>(4, table.connections.size()));
  for (const auto& [id, e] : table.connections) {
    PeerLink& link = *e.connection.link;
    out.push_back(ConnectionSummary{id, e.seq, e.kind, e.closing(), link.is_server_side(),
                                    link.has_direct_path(),
                                    link.all_paths_rx_stale(kRxStaleLimit, now)});
  }
  return out;
}

// With refreshes at 3 s and 1 s the result is 6 s; once the second entry is closing, it becomes 8
// s.
std::optional<Instant> path_refresh_due(const PeerConnections& table) {
  std::optional<Instant> best;
  for (const auto& [id, e] : table.connections) {
    if (e.closing()) continue;
    const Instant t = checked_add(e.last_path_refresh, kPathRefreshInterval);
    if (!best || t < *best) best = t;
  }
  return best;
}

std::optional<Instant> path_selection_retry_due(const PeerConnections& table, std::uint64_t id,
                                                Instant now, bool armed) {
  if (!armed || table.selected) return std::nullopt;
  auto it = table.connections.find(id);
  if (it == table.connections.end() || it->second.connection.link->has_direct_path()) {
    return std::nullopt;
  }
  const Instant deadline = checked_add(it->second.last_path_refresh, kPathSelectionRetryDelay);
  // The deadline itself no longer holds back: after a refresh at 3.000 s, 3.049 s still yields
  // 3.050 s, while 3.050 s yields nothing.
  if (deadline > now) return deadline;
  return std::nullopt;
}

void schedule_settle_reevaluations(Instant now, std::vector<Instant>& settle) {
  // Assignment drops runs still pending from an earlier event: events at 0 s and 0.5 s leave only
  // 0.75 s, 1.5 s and 4.5 s.
  settle = {now + std::chrono::milliseconds(250), now + std::chrono::seconds(1),
            now + std::chrono::seconds(4)};
}

void reevaluate_path_selection(PeerConnections& table, Instant now) {
  // The check consumes due settle instants and updates last_run, so it is made once per pass and
  // its answer covers all connections.
  const auto answer = table.reevaluation_gate.check(!table.connections.empty(), now);
  if (answer == ReevaluationGate::Answer::Skip) return;
  BASE_LOG_DEBUG(kLog, "Re-evaluating path selection",
                 base::log::kv("connections", table.connections.size()),
                 base::log::kv("settled", answer == ReevaluationGate::Answer::Settle));
  for (auto& [id, e] : table.connections) {
    PeerLink& link = *e.connection.link;
    // Selection comes first, so redundancy is asked for after this pass's choice. A server-side
    // link still gets the retirement call, with an empty list.
    link.select_path(now);
    std::vector<std::uint32_t> requests;
    if (!link.is_server_side()) requests = link.redundant_relayed_paths(now);
    link.retire_quic_paths(requests);
  }
}

}  // namespace tavrine_p2p::endpoint::peer_connections
