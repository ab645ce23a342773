/*
 * Adapts a peer's shared record to the interfaces the datapath reads through. RecordPeerTables
 * looks up the selected connection and wraps it in a WatchedLink, while RecordSource drains
 * datagrams from the record itself and so is not tied to one connection. Waiting works by
 * registering wakers on the record. Activity holds are counted on the same record, and dropping
 * the last one can wake the endpoint driver.
 */
#include "tavrine-p2p/endpoint/peer_tables.hpp"

#include <algorithm>
#include <array>

#include "base/fatal.hpp"
#include "tavrine-p2p/endpoint/receiver.hpp"

namespace tavrine_p2p::endpoint {
namespace {

// The datapath reads and sends through the QUIC connection only; path choice stays with the
// endpoint's convergence pass, which owns the record. Redundant relayed paths are retired on the
// connection's own record, the same way the convergence pass retires them.
class WatchedLink final : public peer_connection::PeerLink {
 public:
  explicit WatchedLink(WatchedConnection c) : watched_(std::move(c)), quic_(watched_.connection()) {}
  std::uint64_t stable_id() const override { return watched_.stable_id(); }
  bool is_server_side() const override { return watched_.is_server_side(); }
  bool has_direct_path() const override { return watched_.has_direct_path(); }
  bool all_paths_rx_stale(Duration limit, Instant now) const override {
    return watched_.all_paths_rx_stale(limit, now);
  }
  // These three do nothing, so calls from the datapath cannot change the endpoint's choice of
  // path.
  void set_candidate_addresses(std::span<const SocketAddr>, Instant) override {}
  void refresh_candidate_addresses(std::span<const SocketAddr>, Instant) override {}
  void select_path(Instant) override {}
  std::vector<std::uint32_t> redundant_relayed_paths(Instant now) override {
    return watched_.relayed_paths_to_retire(now);
  }
  void retire_quic_paths(std::span<const std::uint32_t> path_ids) override {
    watched_.retire_quic_paths(path_ids);
  }
  quorel::Connection& quic() override { return quic_; }

 private:
  // Must stay declared before quic_, which is initialised from it; members are built in
  // declaration order.
  WatchedConnection watched_;
  quorel::Connection quic_;
};

class RecordSource final : public peer_connection::PeerDatagramSource {
 public:
  explicit RecordSource(const std::shared_ptr<PeerRecord>& record) : receiver_(record) {}
  std::optional<quorel::Bytes> poll_next(runtime::Context& cx) override {
    auto p = receiver_.poll_recv(cx);
    // An empty result means nothing is ready yet, not that the source has ended.
    if (p.is_pending()) return std::nullopt;
    return std::move(p.value());
  }
  std::size_t poll_batch(runtime::Context& cx, std::vector<quorel::Bytes>& out,
                         std::size_t max) override {
    // Datagrams are fetched in runs of at most 32. With max 70 and plenty queued, the loop asks
    // for 32, 32 and then 6, so out never grows by more than max.
    std::array<quorel::Bytes, 32> run;
    std::size_t taken = 0;
    while (taken < max) {
      auto p =
          receiver_.poll_recv_batch(cx, std::span(run).first(std::min(max - taken, run.size())));
      // Stops with what was taken so far: 32 datagrams, then 10, then pending returns 42. The zero
      // check also keeps an empty run from looping forever.
      if (p.is_pending() || p.value() == 0) break;
      for (std::size_t i = 0; i < p.value(); ++i) out.push_back(std::move(run[i]));
      taken += p.value();
    }
    return taken;
  }

 private:
  PeerDatagramReceiver receiver_;
};

// Keeps one entry per task, so a task that polls repeatedly before a close does not grow the list.
void register_waker_once(std::vector<runtime::Waker>& wakers, const runtime::Waker& w) {
  for (const auto& k : wakers)
    if (k.will_wake(w)) return;
  wakers.push_back(w);
}

}  // namespace

RecordPeerTables::RecordPeerTables(std::shared_ptr<PeerRecord> record) : record_(std::move(record)) {}

bool RecordPeerTables::poll_inflight(runtime::Context& cx) {
  return record_->poll_selected(cx).is_ready();
}

std::optional<peer_connection::PeerConnection> RecordPeerTables::peer_connection() {
  auto selected = record_->endpoint().peer_connection(record_);
  if (!selected) return std::nullopt;
  peer_connection::PeerConnectionRecord rec{selected->connection.remote(),
                                            std::make_shared<WatchedLink>(selected->connection)};
  // shared_from_this requires this object to be owned by a shared_ptr already; otherwise it throws
  // std::bad_weak_ptr.
  return peer_connection::PeerConnection(std::move(rec), shared_from_this(), inflight_);
}

void RecordPeerTables::register_waker(runtime::Context& cx) { record_->register_waker(cx); }

bool RecordPeerTables::poll_receive_wait(runtime::Context& cx, std::uint64_t id) {
  auto g = record_->connections.lock();
  if (!g) base::fatal("peer connections lock poisoned");
  auto it = (*g)->entries.find(id);
  // False means there is nothing to wait for: the connection is gone or its close has begun. The
  // check and the registration share one lock, so a close marked under that lock cannot slip
  // between them.
  if (it == (*g)->entries.end() || it->second.close_marker != kCloseMarkerOpen) return false;
  register_waker_once((*g)->close_waiters, cx.waker());
  return true;
}

std::unique_ptr<peer_connection::PeerDatagramSource> RecordPeerTables::new_receiver() {
  return std::make_unique<RecordSource>(record_);
}

std::optional<std::uint64_t> RecordPeerTables::selection_generation() const {
  return record_->selection_generation.load(std::memory_order_acquire);
}

namespace {
struct ActivityHoldToken {
  std::shared_ptr<PeerRecord> record;
  ~ActivityHoldToken() {
    // fetch_sub returns the count before the decrement, so 1 identifies the last hold. With two
    // holds, the first release sees 2 and stays quiet; the second sees 1 and wakes the driver,
    // provided holders is also 0.
    if (record->holds.fetch_sub(1, std::memory_order_acq_rel) == 1 && record->holders.load() == 0)
      record->endpoint().inner()->wake_driver();
  }
};
}  // namespace

std::shared_ptr<void> hold_peer_activity(std::shared_ptr<PeerRecord> record) {
  // Pairs with the decrement in the token's destructor. Copies of the returned pointer share one
  // token and so count as a single hold.
  record->holds.fetch_add(1, std::memory_order_acq_rel);
  return std::make_shared<ActivityHoldToken>(std::move(record));
}

}  // namespace tavrine_p2p::endpoint
