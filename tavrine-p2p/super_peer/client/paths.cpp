// The paths of the HTTP/3 QUIC connection: one additional path per uncovered address family,
// the best path Available and the rest Backup, and the public addresses the paths and the
// /signal stream report for this node.
#include <algorithm>

#include "base/log/log.hpp"
#include "tavrine-p2p/endpoint/path_ranking.hpp"
#include "tavrine-p2p/super_peer/client/driver.hpp"

namespace tavrine_p2p::super_peer::client {

namespace {
constexpr std::string_view kLog = "tavrine_p2p::super_peer::client";
}  // namespace

using base::log::kv;
using quorel_proto::PathStatus;

namespace {

// Truncates to whole milliseconds, so 1900 microseconds gives 1; used for log fields, not for
// ranking.
std::uint64_t rtt_ms(Duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Waits for one path to open on a task of its own and reports back to the driver through its event
// channel. The parameters are taken by value so that the coroutine frame owns them after the
// caller has returned.
runtime::Task<void> open_additional_path_task(std::unique_ptr<OpenPathOp> op,
                                              runtime::mpsc::UnboundedSender<DriverEvent> tx,
                                              SocketAddr addr, std::uint32_t path_id) {
  // Adapts the operation to co_await. It borrows the pointer, which stays valid because op lives
  // in the coroutine frame across suspension.
  struct Await {
    OpenPathOp* op;
    runtime::Poll<std::expected<std::uint32_t, std::string>> poll(runtime::Context& cx) {
      return op->poll(cx);
    }
  };
  auto r = co_await Await{op.get()};
  // Success is reported under the id that open_path gave in advance, not the id inside r. Failure
  // is reported by address and error text.
  if (r) {
    (void)tx.send(DriverEvent{DriverEvent::AdditionalPathOpened{addr, path_id}});
  } else {
    (void)tx.send(DriverEvent{DriverEvent::AdditionalPathFailed{addr, r.error()}});
  }
}

}  // namespace

// Brings the per-path records in line with what the connection reports now. The set of established
// ids is corrected first, since the later steps treat it as the truth.
void SuperPeerDriver::sync_h3_paths() {
  if (!s_.h3_quic_conn) {
    s_.observed_addr_streams.clear();
    s_.observed_addrs.clear();
    s_.h3_established_paths.clear();
    s_.h3_path_events.reset();
    s_.h3_path_status.clear();
    return;
  }
  auto& conn = *s_.h3_quic_conn;
  std::erase_if(s_.h3_established_paths, [&](std::uint32_t id) { return !conn.path(id); });
  // Path 0 does not come from open_additional_paths, so it is recorded here as soon as the
  // connection has it.
  if (conn.path(0)) s_.h3_established_paths.insert(0);
  // This runs after every poll of the driver, relayed datagrams included: while the paths stay
  // as they are, it allocates nothing.
  const auto& live = s_.h3_established_paths;
  std::erase_if(s_.h3_path_status, [&](const auto& e) { return !live.contains(e.first); });
  std::erase_if(s_.observed_addr_streams, [&](const auto& e) { return !live.contains(e.first); });
  std::erase_if(s_.observed_addrs, [&](const auto& e) { return !live.contains(e.first); });
  // An address stops being pending once it is no longer among the resolved ones or an established
  // path reaches it. A stale entry would keep its address family marked as covered and block a new
  // path in open_additional_paths.
  if (!s_.pending_additional_paths.empty()) {
    auto established_to = [&](const SocketAddr& a) {
      return std::any_of(live.begin(), live.end(), [&](std::uint32_t id) {
        auto p = conn.path(id);
        return p && p->remote == a;
      });
    };
    std::erase_if(s_.pending_additional_paths, [&](const SocketAddr& a) {
      return std::find(s_.resolved_addrs.begin(), s_.resolved_addrs.end(), a) ==
                 s_.resolved_addrs.end() ||
             established_to(a);
    });
  }
  // Iterating the live set is sound because track_observed_address does not change it, and ids
  // that already have a stream return early.
  for (auto id : live) track_observed_address(id);
}

// Starts at most one path per address family that is not yet covered. With an established IPv4
// path and resolved addresses v4 A, v6 B and v6 C, only B is opened.
void SuperPeerDriver::open_additional_paths() {
  if (!s_.h3_quic_conn) return;
  auto& conn = *s_.h3_quic_conn;
  bool v4 = false, v6 = false;
  auto cover = [&](const SocketAddr& a) { (counts_as_ipv4(a) ? v4 : v6) = true; };
  for (auto id : s_.h3_established_paths) {
    if (auto p = conn.path(id)) cover(p->remote);
  }
  // Opens still in progress count as covered, so calling this again before they finish does not
  // start a second path for the family.
  for (const auto& a : s_.pending_additional_paths) cover(a);
  std::vector<SocketAddr> selected;
  for (const auto& a : s_.resolved_addrs) {
    // This is a reference to the family's flag: setting it below makes later addresses of the same
    // family skip within this loop.
    bool& covered = counts_as_ipv4(a) ? v4 : v6;
    if (covered) continue;
    covered = true;
    selected.push_back(a);
  }
  for (const auto& addr : selected) {
    auto r = conn.open_path(addr);
    // A rejected address is not added to the pending set, so its family stays open for a later
    // call. The other selected address is still tried.
    if (!r) {
      BASE_LOG_DEBUG(kLog,
                     "SuperPeer H3 additional QUIC path request rejected immediately; retrying later",
                     kv("pk", s_.pk), kv("addr", base::to_string(addr)), kv("error", r.error()));
      // Keeps the earliest retry time, so a further rejection cannot push back a retry that is
      // already scheduled.
      auto at = s_.now() + kAdditionalPathsRetry;
      if (!s_.additional_paths_retry_at || at < *s_.additional_paths_retry_at)
        s_.additional_paths_retry_at = at;
      continue;
    }
    s_.pending_additional_paths.insert(addr);
    auto [id, op] = std::move(*r);
    s_.runtime.spawn(open_additional_path_task(std::move(op), s_.driver_events_tx, addr, id));
    BASE_LOG_TRACE(kLog, "SuperPeer handshake: opening additional QUIC path for resolved address",
                   kv("pk", s_.pk), kv("addr", base::to_string(addr)),
                   kv("path_id", fmt::format("PathId({})", id)));
  }
}

// Chooses one path to be Available and asks for Backup on the rest, touching only those whose
// status differs.
void SuperPeerDriver::update_h3_path_status() {
  if (!s_.h3_quic_conn) {
    s_.h3_selected_path.reset();
    return;
  }
  auto& conn = *s_.h3_quic_conn;
  auto& candidates = s_.h3_path_candidates;
  // The vector is kept in the state and cleared, which preserves its capacity for the next run.
  candidates.clear();
  for (auto id : s_.h3_established_paths) {
    auto p = conn.path(id);
    if (!p) continue;
    candidates.push_back({p->rtt, id, false, p->remote.ip, false});
  }
  auto pick = endpoint::path_ranking::rank_paths(candidates, s_.h3_selected_path);
  // When the ranking returns no choice, the current selection stands, provided it is still a
  // candidate. If path 2 was selected and only path 0 remains without being picked, the selection
  // becomes empty and path 0 is set to Backup.
  auto sel = pick ? pick : s_.h3_selected_path;
  if (sel && std::none_of(candidates.begin(), candidates.end(),
                          [&](const auto& c) { return c.path_id == *sel; }))
    sel.reset();
  s_.h3_selected_path = sel;
  for (const auto& c : candidates) {
    auto desired = sel && c.path_id == *sel ? PathStatus::Available : PathStatus::Backup;
    // The path is looked up again for its current status, which the candidate does not carry. A
    // match skips the call and its log line, so repeated runs stay quiet.
    auto p = conn.path(c.path_id);
    if (!p || p->status == desired) continue;
    // A ClosedPath failure is passed over without a log; sync_h3_paths removes the id once the
    // connection no longer has the path.
    auto r = conn.set_path_status(c.path_id, desired);
    if (r) {
      BASE_LOG_TRACE(kLog, "Updated SuperPeer H3 QUIC path status", kv("pk", s_.pk),
                     kv("path_id", c.path_id), kv("rtt_ms", rtt_ms(c.rtt)),
                     kv("remote_ip", base::to_string(c.remote_ip)),
                     kv("current_status", quorel_proto::to_string(p->status)),
                     kv("desired_status", quorel_proto::to_string(desired)));
    } else if (r.error() == SetPathStatusFailure::MultipathNotNegotiated) {
      BASE_LOG_WARN(kLog, "Failed to update SuperPeer H3 QUIC path status", kv("pk", s_.pk),
                    kv("path_id", c.path_id), kv("rtt_ms", rtt_ms(c.rtt)),
                    kv("remote_ip", base::to_string(c.remote_ip)),
                    kv("desired_status", quorel_proto::to_string(desired)),
                    kv("error", "multipath not negotiated"));
    }
  }
}

// Holds at most one subscription per path, so it can be called repeatedly for the same id.
void SuperPeerDriver::track_observed_address(std::uint32_t path_id) {
  if (s_.observed_addr_streams.contains(path_id) || !s_.h3_quic_conn) return;
  if (!s_.h3_quic_conn->path(path_id)) return;
  auto sub = s_.h3_quic_conn->observed_address_stream(path_id);
  auto id_text = fmt::format("PathId({})", path_id);
  // Nothing is stored on this branch, so the next sync tries again for as long as the path is
  // live.
  if (!sub) {
    BASE_LOG_TRACE(kLog, "SuperPeer observed public address tracking unavailable for QUIC path",
                   kv("pk", s_.pk), kv("path_id", id_text), kv("error", "closed path"));
    return;
  }
  BASE_LOG_TRACE(kLog, "SuperPeer observed public address tracking started for QUIC path",
                 kv("pk", s_.pk), kv("path_id", id_text));
  s_.observed_addr_streams[path_id] = std::move(sub);
}

// Queues the full list on every call, without comparing it to the previous one. The set sorts and
// removes duplicates: if paths 0 and 1 report A and path 2 reports B, the event holds A and B.
// With no reports the list is empty.
void SuperPeerDriver::publish_observed_addresses() {
  std::set<SocketAddr> set;
  for (const auto& [id, a] : s_.observed_addrs) set.insert(a);
  s_.endpoint_outbox.push_back(
      StateEvent{s_.url, StateEvent::ObservedAddresses{{set.begin(), set.end()}}});
}

// The comparison includes the port but the event carries just the IP, so a change of port alone
// queues an event with the same IP. A missing address is passed on as an empty IP, replacing the
// earlier one.
void SuperPeerDriver::on_observed_address(std::optional<SocketAddr> addr) {
  if (addr == s_.signal_observed_addr) return;
  BASE_LOG_TRACE(kLog, "SuperPeer signal-reported observed address changed", kv("pk", s_.pk),
                 kv("observed_addr", addr ? base::to_string(*addr) : std::string("none")));
  s_.signal_observed_addr = addr;
  std::optional<base::IpAddr> ip;
  if (addr) ip = addr->ip;
  s_.endpoint_outbox.push_back(StateEvent{s_.url, StateEvent::ObservedPublicIp{ip}});
}

}  // namespace tavrine_p2p::super_peer::client
