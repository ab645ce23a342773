// The table of one peer's QUIC connections: it records and numbers them, remembers the selected
// one and the last closed ones, and carries the timing that decides when the paths of those
// connections are re-evaluated (250 ms, 1 s and 4 s after a path change, then every 5 s).
//
// The peer's record keeps it behind the "peer connections" lock; every operation here runs with
// that lock held by the caller. Lock order: "peer connections" before a connection's "path
// state" lock (taken inside the `PeerLink` calls), never two "path state" locks at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quorel-proto/ring.hpp"
#include "runtime/poll.hpp"
#include "tavrine-p2p-proto/establish.hpp"
#include "tavrine-p2p/endpoint/convergence_choice.hpp"
#include "tavrine-p2p/endpoint/peer_connection.hpp"

namespace tavrine_p2p::endpoint::peer_connections {

using convergence_choice::ConnectionSummary;
using peer_connection::ConnectionInflight;
using peer_connection::Duration;
using peer_connection::Instant;
using peer_connection::PeerConnectionRecord;
using peer_connection::PeerLink;
using peer_connection::RetireReason;
using peer_connection::SocketAddr;

inline constexpr Duration kPathRefreshInterval = std::chrono::seconds(5);
inline constexpr Duration kPathSelectionRetryDelay = std::chrono::milliseconds(50);
inline constexpr Duration kPeriodicReevaluation = std::chrono::seconds(5);
inline constexpr Duration kRxStaleLimit = std::chrono::seconds(30);
inline constexpr std::size_t kClosedRecordsKept = 4;

// When the paths of a peer's connections are re-evaluated.
struct ReevaluationGate {
  std::vector<Instant> settle;  // replaced by schedule_settle_reevaluations
  std::optional<Instant> last_run;

  enum class Answer { Skip, Settle, Periodic };
  // Settle when a settle instant is not after `now` (all such go); else periodic when there was
  // no run yet or 5 whole seconds have passed since the last; else skip. Always skip without
  // connections.
  Answer check(bool has_connections, Instant now);
};

// The record the driver builds once a connection of the table has ended.
struct ClosedConnectionRecord {
  std::uint64_t stable_id = 0;
  std::string end;  // how the connection ended
  std::optional<RetireReason> reason;
};

struct PeerConnectionEntry {
  Instant last_path_refresh;  // the recording time at first
  PeerConnectionRecord connection;
  std::shared_ptr<ConnectionInflight> inflight;
  std::uint64_t seq = 0;
  std::uint8_t kind = 0;  // 0 host dial, 1 relay dial, 2 accepted
  std::optional<RetireReason> retire_reason;
  bool closing() const { return retire_reason.has_value(); }
};

class PeerConnections {
 public:
  std::optional<std::uint64_t> selected;
  quorel_proto::Ring<ClosedConnectionRecord> closed_records;  // newest last, at most 4
  ReevaluationGate reevaluation_gate;
  std::optional<Instant> first_connection_at;
  std::uint64_t next_seq = 0;
  tavrine_p2p_proto::establish::EstablishRecord candidate_lists;
  std::unordered_map<std::uint64_t, PeerConnectionEntry> connections;
  std::vector<runtime::Waker> connection_waiters;
  std::vector<runtime::Waker> receive_waiters;

  // Records a connection with its kind (0 host, 1 relay, 2 accepted) at `now`; hands it the
  // peer's candidate list. A connection already recorded under the same id is replaced.
  void insert_connection(PeerConnectionRecord connection, std::uint8_t kind, Instant now);
  std::optional<PeerConnectionRecord> connection(std::uint64_t id) const;
  // Marks every entry not yet closing with `reason` and returns them for the caller to close;
  // clears the establishment record when it marked any.
  std::vector<PeerConnectionRecord> mark_all_closing(RetireReason reason);
  void push_closed_record(ClosedConnectionRecord record);
  // Hands the peer's candidate list again to every connection, closing ones included.
  void refresh_peer_addresses(Instant now);

  // The selected connection's entry when it is in the table and not closing.
  const PeerConnectionEntry* selected_open_entry() const;
  // Waiter lists keep one waker per task.
  static void add_waiter(std::vector<runtime::Waker>& list, const runtime::Waker& w);
  // Takes every waker of `list`, to be woken once the lock is released.
  static std::vector<runtime::Waker> take_waiters(std::vector<runtime::Waker>& list);
  // True (the waker stored) while `id` is in the table and not closing.
  bool poll_receive_wait(runtime::Context& cx, std::uint64_t id);
};

// One summary per entry, in map order, for the convergence rule.
std::vector<ConnectionSummary> converge_close_candidates(const PeerConnections& table, Instant now);

// The earliest last refresh + 5 s over the entries not closing.
std::optional<Instant> path_refresh_due(const PeerConnections& table);

// While nothing is selected and the keeper `id` has no direct path, the instant 50 ms after its
// last refresh (when that lies after `now`) before which it must not be selected; only when
// `armed`.
std::optional<Instant> path_selection_retry_due(const PeerConnections& table, std::uint64_t id,
                                                Instant now, bool armed);

// After a path event that calls for re-evaluation: settle runs at now + 250 ms, 1 s and 4 s.
void schedule_settle_reevaluations(Instant now, std::vector<Instant>& settle);

// Runs path selection on every connection when the gate says so, and hands the relayed paths
// made redundant on client-side connections to path retirement.
void reevaluate_path_selection(PeerConnections& table, Instant now);

}  // namespace tavrine_p2p::endpoint::peer_connections
