#include "tavrine-p2p/endpoint/path_state.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "quorel-proto/frame_stats.hpp"
#include "quorel-proto/ring.hpp"
#include "runtime/time.hpp"
#include "tavrine-p2p/endpoint/must_lock.hpp"
#include "tavrine-p2p/endpoint/path_ranking.hpp"
#include "tavrine-p2p/endpoint/path_relay.hpp"
#include "tavrine-p2p/endpoint/path_retirement.hpp"
#include "tavrine-p2p/endpoint/transport/transport.hpp"

namespace tavrine_p2p::endpoint {

namespace {

using ClosedFuture = decltype(std::declval<const quorel::Connection&>().closed());

// Receive progress of one path: the counter when it last moved, and when; and the same for the
// peer's datagrams on it.
struct PathRx {
  std::uint64_t counter = 0;
  std::optional<Instant> at;
  std::uint64_t datagrams = 0;
  bool datagrams_seen = false;
  std::optional<Instant> datagrams_at;  // none until the count moves after its first reading
};

struct PathBook {
  RelayContext relay;
  std::set<std::uint32_t> open_paths{0};
  std::optional<std::uint32_t> selected_path;
  std::optional<std::uint32_t> settled_relay_path;
  std::map<std::uint32_t, PathRx> rx;
  // When each path was first met, for the age of a redundant relayed path.
  std::map<std::uint32_t, Instant> first_seen;
  std::optional<quorel::PathEventStream> events;
  std::optional<ClosedFuture> closed;
  bool closed_seen = false;
  std::uint64_t rx_count = 0;
  Instant rx_at{};
  // The DATAGRAM frames the open paths had sent at the last failover look.
  std::uint64_t failover_tx = 0;
  // The paths' activity when a failover look last weighed them, and the first moment after the
  // last weighing at which time alone turns a path stale: until either moves, a look would
  // choose as the last one did.
  std::optional<quorel_proto::PathsActivity> weighed;
  std::optional<Instant> reweigh_at;
  // The connection driver's polls before `weighed` was last found current: while the count stays,
  // nothing was sent or received, and a look need not read the paths' activity again.
  std::uint64_t weighed_drives = 0;
  std::uint64_t selections = 0;
  std::uint64_t activity_reads = 0;
};

struct Reader {
  // Nearly always empty: a ring takes no storage until a datagram waits, where a deque took
  // about 600 bytes for each connection.
  quorel_proto::Ring<quorel::Bytes> early;
  std::optional<runtime::Notified> wait;
};

struct NatPoller {
  std::optional<quorel::BroadcastStream<quorel_proto::NatTraversalEvent>> updates;
  std::optional<runtime::Sleep> timer;
  std::optional<Instant> armed;
};

namespace nts = nat_traversal_state;

std::string_view abandon_reason_text(quorel_proto::PathAbandonReason::Kind k) {
  using K = quorel_proto::PathAbandonReason::Kind;
  switch (k) {
    case K::ApplicationClosed:
      return "closed by this node";
    case K::ValidationFailed:
      return "validation failed";
    case K::TimedOut:
      return "timed out";
    case K::UnusableAfterNetworkChange:
      return "unusable after a network change";
    case K::RemoteAbandoned:
      return "abandoned by the peer";
  }
  return "unknown";
}

}  // namespace

struct WatchedConnection::Inner {
  quorel::Connection conn;
  PubKey pk;
  SocketAddr remote;
  std::uint64_t id = 0;
  bool server = false;
  std::atomic<std::uint8_t> cell{0};
  std::atomic<bool> primed{false};
  base::PoisonMutex<PathBook> paths{"path state"};
  base::PoisonMutex<Reader> reader{"connection inflight"};
  std::shared_ptr<EndpointConnectivity> connectivity;
  std::shared_ptr<transport::TransportState> transport;
  base::PoisonMutex<ConnectivitySubscription> subscription{"endpoint connectivity state"};
  base::PoisonMutex<NatPoller> nat_poller{"nat traversal poller"};
  base::PoisonMutex<nts::NatTraversalState> nat{"nat traversal state"};
  std::shared_ptr<std::atomic<bool>> transport_retired = std::make_shared<std::atomic<bool>>(false);

  explicit Inner(quorel::Connection c) : conn(std::move(c)) {}
};

namespace {

// The connection as its NAT-traversal state sees it; errors of the QUIC layer mapped.
class NatView final : public nts::NatTraversalConnection {
 public:
  explicit NatView(const WatchedConnection& c) : c_(c) {}
  std::uint64_t stable_id() const override { return c_.stable_id(); }
  PubKey remote_pk() const override { return c_.remote_pk(); }
  SocketAddr remote() const override { return c_.remote(); }
  std::optional<IpAddr> local_ip() const override {
    auto path = c_.connection().path(quorel_proto::PathId{0});
    if (!path) return std::nullopt;
    auto ip = path->local_ip();
    return ip ? *ip : std::nullopt;
  }
  bool is_server_side() const override { return c_.is_server_side(); }
  bool has_direct_path() const override { return c_.has_direct_path(); }
  std::size_t open_path_count() const override { return c_.open_path_count(); }
  nts::SettledRelayProxy settled_relay_proxy() const override { return c_.settled_relay_proxy(); }
  std::expected<std::pair<std::vector<SocketAddr>, std::vector<SocketAddr>>, nts::NatAddressError>
  nat_traversal_addresses() const override {
    auto local = conn().nat_local_addresses();
    if (!local) return std::unexpected(nts::map_address_error(local.error()));
    auto remote = conn().nat_remote_addresses();
    if (!remote && remote.error().kind == quorel_proto::NatExtensionError::Kind::WrongConnectionSide)
      remote = conn().nat_candidate_addresses();
    if (!remote) return std::unexpected(nts::map_address_error(remote.error()));
    return std::pair{std::move(*local), std::move(*remote)};
  }
  std::expected<std::vector<SocketAddr>, nts::NatAddressError> nat_local_addresses() const override {
    auto r = conn().nat_local_addresses();
    if (!r) return std::unexpected(nts::map_address_error(r.error()));
    return std::move(*r);
  }
  std::expected<std::vector<SocketAddr>, nts::NatAddressError> nat_candidate_addresses()
      const override {
    auto r = conn().nat_candidate_addresses();
    if (!r) return std::unexpected(nts::map_address_error(r.error()));
    return std::move(*r);
  }
  std::expected<void, nts::NatAddressError> add_nat_traversal_address(const SocketAddr& a) override {
    auto r = conn().add_nat_traversal_address(a);
    if (!r) return std::unexpected(nts::map_address_error(r.error()));
    return {};
  }
  std::expected<void, nts::NatAddressError> remove_nat_traversal_address(
      const SocketAddr& a) override {
    auto r = conn().remove_nat_traversal_address(a);
    if (!r) return std::unexpected(nts::map_address_error(r.error()));
    return {};
  }
  std::expected<std::vector<SocketAddr>, nts::NatRoundError> initiate_nat_traversal_round() override {
    auto r = conn().initiate_nat_traversal_round();
    if (!r) return std::unexpected(nts::map_round_error(r.error()));
    return std::move(*r);
  }

 private:
  quorel::Connection& conn() const { return const_cast<quorel::Connection&>(c_.connection()); }
  const WatchedConnection& c_;
};

// A path's QUIC remote as the peer's own address: through a tunnel mapping, the address behind
// the face and that face's super peer; any other address as it is. A mapping whose face has gone
// still names its super peer, so the paths that ran through a tunnel can be found after it ended.
struct PathRemote {
  SocketAddr addr;
  std::optional<std::string> masque_proxy;
  bool via_masque = false;
};

PathRemote path_remote(transport::TransportState* t, const SocketAddr& quic_remote) {
  if (!is_tunnel_mapped(quic_remote)) return {quic_remote, std::nullopt, false};
  if (t) {
    auto found = t->lookup_mapped_address(quic_remote);
    if (auto* live = std::get_if<transport::MappedLive>(&found))
      return {live->peer_addr, live->super_peer_url, true};
    if (auto* retired = std::get_if<transport::MappedRetired>(&found))
      return {retired->record.peer_addr, retired->record.super_peer_url, true};
  }
  return {quic_remote, std::nullopt, true};
}

std::set<SocketAddr> flatten(const std::vector<RelayTargetEntry>& targets) {
  std::set<SocketAddr> out;
  for (const auto& e : targets) out.insert(e.addrs.begin(), e.addrs.end());
  return out;
}

}  // namespace

bool is_relay_address(const SocketAddr& a, const SocketAddr& remote, const RelayContext& ctx) {
  for (const auto* set : {&ctx.relay_addrs, &ctx.relay_target_addrs}) {
    for (const auto& r : *set) {
      if (same_ip(r, a)) return true;
    }
  }
  return ctx.remote_is_relay && same_ip_port(a, remote) &&
         fold_ip(a.ip).is_v4() == fold_ip(remote.ip).is_v4();
}

namespace {

// A relayed path that received nothing for this long is stale: it neither wins the selection nor
// lets the others be retired.
constexpr Duration kRelayStale = std::chrono::seconds(12);

// Why the selection moved from `previous` to `chosen`, for the log line that says so; `lead` is
// what the chosen path gained on the previous one's adjusted RTT when speed decided.
std::string_view selection_move_reason(std::span<const path_ranking::PathCandidate> candidates,
                                       std::optional<std::uint32_t> previous, std::uint32_t chosen,
                                       Duration& lead) {
  if (!previous) return "first path";
  const path_ranking::PathCandidate* prev = nullptr;
  const path_ranking::PathCandidate* next = nullptr;
  for (const auto& c : candidates) {
    if (c.path_id == *previous) prev = &c;
    if (c.path_id == chosen) next = &c;
  }
  if (!prev || !next) return "previous path gone";
  if (prev->stale && !next->stale) return "previous path stale";
  if (prev->relayed && !next->relayed) return "direct path";
  lead = path_ranking::path_rank_key(*prev).adjusted_rtt -
         path_ranking::path_rank_key(*next).adjusted_rtt;
  return "faster path";
}

// How long a direct path may owe an acknowledgement before it counts as stale: three round trips
// with the peer's acknowledgement delay, and never less than 300 ms, so that a loss or a slow
// answer does not move the traffic, while a path that died does within a second.
Duration direct_stale_after(Duration rtt) {
  constexpr Duration kFloor = std::chrono::milliseconds(300);
  constexpr Duration kAckDelay = std::chrono::milliseconds(25);
  return std::max<Duration>(kFloor, 3 * (rtt + kAckDelay));
}

// One open path of a connection, by the peer's address behind it.
struct OpenPath {
  std::uint32_t id = 0;
  PathRemote remote;
  bool relayed = false;
  quorel_proto::PathBrief brief;
  std::optional<quorel::PathStatus> status;
};

// One path of the connection as the selection weighs it; none when the connection no longer has
// the path or the path has no remote address.
std::optional<OpenPath> build_path_candidate(const quorel::Connection& conn,
                                             transport::TransportState* transport,
                                             std::uint32_t id) {
  auto path = conn.path_brief(quorel_proto::PathId{id});
  if (!path || !path->remote) return std::nullopt;
  return OpenPath{id, path_remote(transport, *path->remote), false, path->brief, path->status};
}

// The paths are read with the path state released; its relay sets are looked at in place after.
std::vector<OpenPath> open_paths_of(const quorel::Connection& conn,
                                    transport::TransportState* transport, const SocketAddr& peer,
                                    base::PoisonMutex<PathBook>& book) {
  std::vector<std::uint32_t> open;
  {
    auto g = must_lock(book);
    open.assign(g->open_paths.begin(), g->open_paths.end());
  }
  std::vector<OpenPath> out;
  out.reserve(open.size());
  for (std::uint32_t id : open) {
    if (auto p = build_path_candidate(conn, transport, id)) out.push_back(std::move(*p));
  }
  auto g = must_lock(book);
  for (auto& p : out)
    p.relayed = p.remote.via_masque || is_relay_address(p.remote.addr, peer, g->relay);
  return out;
}

// One open relayed path as the relay settle weighs it.
struct RelayedPath {
  std::uint32_t id = 0;
  bool backup = false;
  std::uint64_t rtt_ms = 0;
  std::uint64_t rx = 0;
  std::optional<std::string> proxy;
};

std::vector<RelayedPath> relayed_paths_of(const std::vector<OpenPath>& open) {
  std::vector<RelayedPath> out;
  for (const auto& p : open) {
    if (!p.relayed) continue;
    out.push_back({p.id, p.status == quorel_proto::PathStatus::Backup,
                   static_cast<std::uint64_t>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(p.brief.rtt).count()),
                   p.brief.udp_rx_datagrams, p.remote.masque_proxy});
  }
  return out;
}

// The held path stays unless it became a backup while another relayed path carries traffic;
// otherwise the one carrying traffic before backups, then the lowest RTT, then the lowest id.
const RelayedPath* choose_settled_relay(const std::vector<RelayedPath>& relayed,
                                        std::optional<std::uint32_t> held) {
  const RelayedPath* pick = nullptr;
  if (held) {
    for (const auto& r : relayed) {
      if (r.id == *held) pick = &r;
    }
    if (pick && pick->backup &&
        std::any_of(relayed.begin(), relayed.end(), [](const RelayedPath& r) { return !r.backup; }))
      pick = nullptr;
  }
  if (pick) return pick;
  for (const auto& r : relayed) {
    if (!pick ||
        std::tie(r.backup, r.rtt_ms, r.id) < std::tie(pick->backup, pick->rtt_ms, pick->id))
      pick = &r;
  }
  return pick;
}

}  // namespace

std::uint64_t stable_id_of(const quorel::Connection& c) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(c.ref().shared().get()));
}

std::optional<PubKey> peer_identity(const quorel::Connection& c) {
  auto id = c.peer_identity();
  if (!id || id->certificates.empty()) return std::nullopt;
  auto key = tavrine_p2p_proto::identity::pub_key_from_trailing_bytes(id->certificates.front());
  if (!key) return std::nullopt;
  return *key;
}

WatchedConnection WatchedConnection::watch(quorel::Connection conn, const PubKey& pk,
                                           const SocketAddr& remote, RelayContext relay,
                                           Instant now,
                                           std::shared_ptr<EndpointConnectivity> connectivity,
                                           std::shared_ptr<transport::TransportState> transport) {
  auto inner = std::make_shared<Inner>(std::move(conn));
  inner->transport = std::move(transport);
  inner->pk = pk;
  inner->remote = remote;
  inner->id = stable_id_of(inner->conn);
  inner->server = inner->conn.is_server_side();
  {
    auto g = must_lock(inner->paths);
    g->relay = std::move(relay);
    g->events.emplace(inner->conn.path_events());
    g->closed.emplace(inner->conn.closed());
    g->rx_count = inner->conn.udp_rx_datagrams();
    g->rx_at = now;
  }
  must_lock(inner->nat_poller)->updates.emplace(inner->conn.nat_traversal_updates());
  if (connectivity) *must_lock(inner->subscription) = connectivity->subscribe();
  inner->connectivity = std::move(connectivity);
  WatchedConnection w(std::move(inner));
  (void)w.apply_connectivity(nullptr, now);  // seeds the NAT-traversal candidates
  return w;
}

std::optional<PathPoll> WatchedConnection::apply_connectivity(runtime::Context* cx, Instant now) {
  if (!inner_->connectivity) return std::nullopt;
  ConnectivityChanges changes;
  {
    auto sub = must_lock(inner_->subscription);
    changes = inner_->connectivity->poll_changes(*sub, cx);
  }
  if (changes.empty()) return std::nullopt;
  NatView view(*this);
  if (changes.local_addrs) {
    auto g = must_lock(inner_->nat);
    g->local_addrs = *changes.local_addrs;
    g->sync_local_candidates(view);
  }
  if (changes.relay_targets) {
    {
      auto g = must_lock(inner_->nat);
      g->relay_targets = *changes.relay_targets;
      g->sync_local_candidates(view);
    }
    replace_relay_target_addrs(flatten(*changes.relay_targets));
  }
  (void)now;
  if (!changes.relay_targets && changes.retired_super_peers.empty()) return PathPoll::Progressed;
  retire_paths(changes.relay_targets ? &*changes.relay_targets : nullptr,
               changes.retired_super_peers);
  return PathPoll::PathsChanged;
}

path_retirement::QuicRetirementTarget WatchedConnection::retirement_target() const {
  namespace pr = path_retirement;
  return pr::QuicRetirementTarget(
      inner_->conn, stable_id(), remote_pk().to_string(),
      [self = *this] {
        std::vector<pr::PathRecord> records;
        for (auto& snap : self.snapshot_paths()) {
          const bool resolved = snap.via_masque && snap.masque_proxy.has_value();
          records.push_back({std::move(snap.masque_proxy), snap.remote_addr, snap.id, resolved});
        }
        return records;
      },
      inner_->transport_retired);
}

void WatchedConnection::retire_quic_paths(std::span<const std::uint32_t> path_ids) {
  if (path_ids.empty()) return;
  namespace pr = path_retirement;
  std::vector<pr::PathRetirementAction> actions;
  actions.reserve(path_ids.size());
  for (std::uint32_t id : path_ids) actions.push_back(pr::RetirePathById{id});
  auto target = retirement_target();
  pr::retire_quic_paths(target, actions);
}

void WatchedConnection::retire_paths(const std::vector<RelayTargetEntry>* relay_targets,
                                     const std::vector<std::string>& retired_super_peers) {
  namespace pr = path_retirement;
  auto target = retirement_target();
  if (relay_targets) {
    std::vector<pr::SuperPeerAddresses> owners;
    owners.reserve(relay_targets->size());
    for (const auto& e : *relay_targets) owners.push_back({e.super_peer, e.addrs});
    pr::retire_quic_paths(target, pr::path_retirement_candidates(target, owners));
  }
  for (const auto& url : retired_super_peers)
    pr::retire_quic_paths(target, pr::path_addresses_match(target, url));
}

bool WatchedConnection::transport_retired() const { return inner_->transport_retired->load(); }

const quorel::Connection& WatchedConnection::connection() const { return inner_->conn; }
std::uint64_t WatchedConnection::stable_id() const { return inner_->id; }
const PubKey& WatchedConnection::remote_pk() const { return inner_->pk; }
const SocketAddr& WatchedConnection::remote() const { return inner_->remote; }
bool WatchedConnection::is_server_side() const { return inner_->server; }
bool WatchedConnection::is_closed() const { return inner_->conn.close_reason().has_value(); }
std::uint8_t WatchedConnection::cell() const { return inner_->cell.load(); }

std::vector<SocketAddr> WatchedConnection::open_path_remotes() const {
  // Read with the path state released: the QUIC connection takes its own lock.
  std::vector<std::uint32_t> open;
  {
    auto g = must_lock(inner_->paths);
    open.assign(g->open_paths.begin(), g->open_paths.end());
  }
  std::vector<SocketAddr> remotes;
  remotes.reserve(open.size());
  for (std::uint32_t id : open) {
    std::optional<SocketAddr> remote = inner_->conn.path_remote(quorel_proto::PathId{id});
    if (!remote && id == 0) remote = inner_->conn.remote_address();
    if (remote) remotes.push_back(*remote);
  }
  return remotes;
}

bool WatchedConnection::has_direct_path() const {
  // Its relay sets are looked at in place.
  const std::vector<SocketAddr> remotes = open_path_remotes();
  auto g = must_lock(inner_->paths);
  return std::any_of(remotes.begin(), remotes.end(), [&](const SocketAddr& r) {
    return !is_relayed_path(r, inner_->remote, g->relay);
  });
}

bool WatchedConnection::relayed_only_outside(const std::set<SocketAddr>& named) const {
  const std::vector<SocketAddr> remotes = open_path_remotes();
  if (remotes.empty()) return false;
  {
    auto g = must_lock(inner_->paths);
    for (const SocketAddr& r : remotes) {
      if (!is_relayed_path(r, inner_->remote, g->relay)) return false;
    }
  }
  return std::none_of(remotes.begin(), remotes.end(), [&](const SocketAddr& r) {
    const SocketAddr peer = path_remote(inner_->transport.get(), r).addr;
    return std::any_of(named.begin(), named.end(),
                       [&](const SocketAddr& n) { return same_ip_port(n, peer); });
  });
}

std::vector<PathSnapshot> WatchedConnection::snapshot_paths() const {
  std::set<std::uint32_t> open = must_lock(inner_->paths)->open_paths;
  std::vector<PathSnapshot> out;
  for (std::uint32_t id : open) {
    auto path = inner_->conn.path_snapshot(quorel_proto::PathId{id});
    if (!path || !path->remote) continue;
    auto r = path_remote(inner_->transport.get(), *path->remote);
    PathSnapshot snap;
    snap.id = id;
    snap.remote_addr = r.addr;
    snap.masque_proxy = std::move(r.masque_proxy);
    snap.via_masque = r.via_masque;
    snap.stats = std::move(path->stats);
    snap.rtt_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(snap.stats.rtt).count());
    snap.local_status = path->status;
    out.push_back(std::move(snap));
  }
  return out;
}

Instant WatchedConnection::last_rx_at(Instant now) const {
  const auto count = inner_->conn.udp_rx_datagrams();
  auto g = must_lock(inner_->paths);
  if (count != g->rx_count) {
    g->rx_count = count;
    g->rx_at = now;
  }
  return g->rx_at;
}

bool WatchedConnection::all_paths_rx_stale(Duration limit, Instant now) const {
  return now - last_rx_at(now) > limit;
}

std::uint64_t WatchedConnection::datagrams_received() const {
  return inner_->conn.stats().frame_rx.get(quorel_proto::FrameStats::DATAGRAM);
}

std::uint64_t WatchedConnection::frames_received() const {
  const auto rx = inner_->conn.stats().frame_rx;
  std::uint64_t n = 0;
  for (std::uint8_t c = 0; c < quorel_proto::FrameStats::kCount; ++c)
    n += rx.get(static_cast<quorel_proto::FrameStats::Counter>(c));
  return n;
}

void WatchedConnection::close(std::uint64_t code, std::string_view reason) const {
  inner_->conn.close(quorel::VarInt::from_u64_or_die(code),
                     std::span(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
}

void WatchedConnection::replace_relay_addrs(std::set<SocketAddr> addrs) {
  auto g = must_lock(inner_->paths);
  g->relay.relay_addrs = std::move(addrs);
  // Which paths count as relayed may have changed: the next look weighs them again.
  g->weighed.reset();
}

std::optional<std::uint32_t> WatchedConnection::selected_path() const {
  return must_lock(inner_->paths)->selected_path;
}

void WatchedConnection::select_path(Instant now) {
  namespace pr = path_ranking;
  struct Built {
    pr::PathCandidate c;
    SocketAddr remote;
    std::uint64_t rx = 0;
    std::uint64_t datagrams = 0;
    std::optional<Instant> unanswered_since;
  };
  std::vector<Built> built;
  for (const auto& p :
       open_paths_of(inner_->conn, inner_->transport.get(), inner_->remote, inner_->paths)) {
    built.push_back({pr::PathCandidate{p.brief.rtt, p.id, p.relayed, p.remote.addr.ip, false},
                     p.remote.addr, p.brief.udp_rx_datagrams, p.brief.rx_datagram_frames,
                     p.brief.unanswered_since});
  }
  std::optional<std::uint32_t> previous, chosen;
  std::string_view move_reason;
  Duration rtt_lead{};
  {
    auto g = must_lock(inner_->paths);
    std::vector<pr::PathCandidate> candidates;
    candidates.reserve(built.size());
    for (auto& b : built) {
      auto& rec = g->rx[b.c.path_id];
      if (!rec.at || b.rx > rec.counter) {
        rec.counter = b.rx;
        rec.at = now;
      }
      if (rec.datagrams_seen && b.datagrams > rec.datagrams) rec.datagrams_at = now;
      rec.datagrams = b.datagrams;
      rec.datagrams_seen = true;
    }
    ++g->selections;
    g->reweigh_at.reset();
    auto turns_at = [&](Instant at) {
      if (at >= now && (!g->reweigh_at || at < *g->reweigh_at)) g->reweigh_at = at;
    };
    for (auto& b : built) {
      const PathRx& rec = g->rx[b.c.path_id];
      if (b.c.relayed) {
        b.c.stale = now - *rec.at > kRelayStale;
        turns_at(*rec.at + kRelayStale);
      } else {
        // A direct path is stale when what was sent on it waits too long for its
        // acknowledgement, or when it fell silent while the peer's datagrams arrive on another
        // path: the peer found it dead first.
        const Duration limit = direct_stale_after(b.c.rtt);
        const bool unanswered = b.unanswered_since && now - *b.unanswered_since > limit;
        const bool heard_elsewhere = std::any_of(built.begin(), built.end(), [&](const Built& o) {
          if (o.c.path_id == b.c.path_id) return false;
          const PathRx& other = g->rx[o.c.path_id];
          return other.datagrams_at && *other.datagrams_at > *rec.at;
        });
        const bool deserted = heard_elsewhere && now - *rec.at > limit;
        b.c.stale = unanswered || deserted;
        if (heard_elsewhere) turns_at(*rec.at + limit);
      }
      candidates.push_back(b.c);
    }
    previous = g->selected_path;
    chosen = pr::rank_paths(candidates, previous);
    if (!chosen) chosen = previous;
    if (chosen && std::none_of(candidates.begin(), candidates.end(),
                               [&](const auto& c) { return c.path_id == *chosen; }))
      chosen.reset();
    g->selected_path = chosen;
    if (chosen && chosen != previous)
      move_reason = selection_move_reason(candidates, previous, *chosen, rtt_lead);
  }
  constexpr std::string_view kLog = "tavrine_p2p::endpoint::path_state";
  if (chosen && chosen != previous) {
    const std::string prev = previous ? std::to_string(*previous) : std::string("none");
    BASE_LOG_DEBUG(kLog, "Path selection moved", base::log::kv("stable_id", stable_id()),
                   base::log::kv("remote_pk", remote_pk().to_string()),
                   base::log::kv("selected_path_id", *chosen), base::log::kv("previous", prev),
                   base::log::kv("reason", move_reason),
                   base::log::kv("rtt_lead_us",
                                 std::chrono::duration_cast<std::chrono::microseconds>(rtt_lead)
                                     .count()));
  }
  for (const auto& b : built) {
    const auto desired = chosen == b.c.path_id ? quorel_proto::PathStatus::Available
                                               : quorel_proto::PathStatus::Backup;
    // Read afresh, so that of two selections that overlap the later one's statuses stand; a
    // path that already has the wanted one gets no handle (a handle is made on the heap).
    auto status = inner_->conn.path_status(quorel_proto::PathId{b.c.path_id});
    if (!status || *status == desired) continue;
    auto path = inner_->conn.path(quorel_proto::PathId{b.c.path_id});
    if (!path) continue;
    auto r = path->set_status(desired);
    if (!r && r.error() != quorel_proto::SetPathStatusError::ClosedPath) {
      BASE_LOG_WARN(kLog, "Failed to update QUIC path status", base::log::kv("stable_id", stable_id()),
                    base::log::kv("remote_pk", remote_pk().to_string()),
                    base::log::kv("path_id", b.c.path_id),
                    base::log::kv("remote_addr", base::to_string(b.remote)),
                    base::log::kv("desired_status", quorel_proto::to_string(desired)));
    }
  }
}

std::optional<Instant> WatchedConnection::look_for_failover(Instant now, Instant looked_until,
                                                            const runtime::Waker& park) {
  // Something waits for its acknowledgement, or time alone may have turned a path stale: the
  // look weighs the paths whatever else moved.
  const auto must_weigh = [&](const PathBook& g, const quorel_proto::PathsActivity& activity) {
    return activity.unanswered || (g.reweigh_at && now >= *g.reweigh_at);
  };
  // Before the activity, so that a poll of the connection's driver after that reading shows here.
  const std::uint64_t drives = inner_->conn.drives();
  // Nothing moved: the connection waits for the datapath's next datagram, sent on a path that
  // may have died or received on another than the one chosen, or for the instant at which time
  // alone turns a path stale. A direct path whose keep-alives went unanswered meanwhile fails
  // over at that first datagram; until then it carries nothing to fail over.
  const auto idle = [&](const PathBook& g) -> std::optional<Instant> {
    if (!inner_->conn.watch_datagrams(drives, park))
      return next_on_grid(looked_until, kFailoverPoll);
    // On the idle grid, with the other connections' looks.
    if (g.reweigh_at) return next_on_grid(*g.reweigh_at - Duration(1), kIdleFailoverPoll);
    return std::nullopt;
  };
  {
    auto g = must_lock(inner_->paths);
    // The driver has not run since the activity was last read, so it stands: most looks at an
    // idle connection end here, without taking the connection's lock.
    if (g->weighed && g->weighed_drives == drives && !must_weigh(*g, *g->weighed)) return idle(*g);
  }
  const auto activity = inner_->conn.paths_activity();
  {
    auto g = must_lock(inner_->paths);
    ++g->activity_reads;
    // Nothing sent, received or waiting since the last weighing: the selection would come out
    // the same, and the connection still sends nothing.
    if (g->weighed == activity && !must_weigh(*g, activity)) {
      g->weighed_drives = drives;
      return idle(*g);
    }
  }
  select_path(now);
  const auto next = failover_check_at(now, looked_until);
  {
    auto g = must_lock(inner_->paths);
    g->weighed = activity;
    g->weighed_drives = drives;
  }
  return next;
}

std::uint64_t WatchedConnection::activity_reads() const {
  return must_lock(inner_->paths)->activity_reads;
}

std::uint64_t WatchedConnection::path_selections() const {
  return must_lock(inner_->paths)->selections;
}

std::optional<Instant> WatchedConnection::failover_check_at(Instant now,
                                                            Instant looked_until) const {
  const auto open =
      open_paths_of(inner_->conn, inner_->transport.get(), inner_->remote, inner_->paths);
  if (open.size() < 2) return std::nullopt;
  std::uint64_t tx = 0;
  for (const auto& p : open) tx += p.brief.tx_datagram_frames;
  const bool sent = std::exchange(must_lock(inner_->paths)->failover_tx, tx) != tx;
  Instant at = next_on_grid(looked_until, sent ? kFailoverPoll : kIdleFailoverPoll);
  for (const auto& p : open) {
    if (p.relayed || !p.brief.unanswered_since) continue;
    // Strictly later than the limit: that is when the path counts as stale.
    const Instant due =
        *p.brief.unanswered_since + direct_stale_after(p.brief.rtt) + std::chrono::nanoseconds(1);
    if (due > now) at = std::min(at, due);
  }
  return at;
}

std::vector<std::uint32_t> WatchedConnection::relayed_paths_to_retire(Instant now) {
  constexpr Duration kRedundantAge = std::chrono::seconds(2);
  const auto relayed = relayed_paths_of(
      open_paths_of(inner_->conn, inner_->transport.get(), inner_->remote, inner_->paths));
  auto g = must_lock(inner_->paths);
  for (const auto& r : relayed) g->first_seen.try_emplace(r.id, now);
  const RelayedPath* pick = choose_settled_relay(relayed, g->settled_relay_path);
  if (!pick) return {};
  if (g->settled_relay_path && *g->settled_relay_path != pick->id) {
    BASE_LOG_TRACE("tavrine_p2p::endpoint::path_state",
                   "Connection settles on another relayed path",
                   base::log::kv("from", *g->settled_relay_path), base::log::kv("to", pick->id));
  }
  g->settled_relay_path = pick->id;
  auto& rec = g->rx[pick->id];
  if (!rec.at || pick->rx > rec.counter) {
    rec.counter = pick->rx;
    rec.at = now;
  } else if (now - *rec.at > kRelayStale) {
    return {};  // nothing goes while the kept relay is itself silent
  }
  std::vector<std::uint32_t> out;
  for (const auto& r : relayed) {
    if (r.id != pick->id && now - g->first_seen[r.id] >= kRedundantAge) out.push_back(r.id);
  }
  return out;
}

nts::SettledRelayProxy WatchedConnection::settled_relay_proxy() const {
  const auto relayed = relayed_paths_of(
      open_paths_of(inner_->conn, inner_->transport.get(), inner_->remote, inner_->paths));
  const auto held = must_lock(inner_->paths)->settled_relay_path;
  const RelayedPath* pick = choose_settled_relay(relayed, held);
  if (!pick) return nts::NoSettledRelay{};
  if (!pick->proxy) return nts::SettledNoProxy{};
  return *pick->proxy;
}

void WatchedConnection::replace_relay_target_addrs(std::set<SocketAddr> addrs) {
  auto g = must_lock(inner_->paths);
  g->relay.relay_target_addrs = std::move(addrs);
  g->weighed.reset();
}

std::size_t WatchedConnection::open_path_count() const {
  return must_lock(inner_->paths)->open_paths.size();
}

bool WatchedConnection::on_offer_without_direct_path(Instant now,
                                                     const std::set<SocketAddr>& offer_candidates,
                                                     bool suppress) {
  (void)apply_connectivity(nullptr, now);
  NatView view(*this);
  auto g = must_lock(inner_->nat);
  return g->on_offer_without_direct_path(view, now, offer_candidates, suppress);
}

void WatchedConnection::register_connection_nat_traversal(
    const std::set<std::string>& relay_super_peers) const {
  NatView view(*this);
  auto g = must_lock(inner_->nat);
  g->resync_connection(view, relay_super_peers);
}

std::pair<std::optional<Instant>, std::optional<Instant>> WatchedConnection::nat_traversal_times()
    const {
  auto g = must_lock(inner_->nat);
  std::optional<Instant> local;
  if (g->last_round) local = g->last_round->at;
  return {local, g->remote_round_seen_at};
}

PathPoll WatchedConnection::poll_nat_traversal(runtime::Context& cx, Instant now) {
  NatView view(*this);
  auto poller = must_lock(inner_->nat_poller);
  {
    auto g = must_lock(inner_->nat);
    if (g->on_direct_path_lost(view, now)) return PathPoll::Progressed;
    const auto deadline = g->deferred_round_at;
    if (!deadline) {
      poller->timer.reset();
      poller->armed.reset();
    } else if (!poller->timer) {
      poller->timer.emplace(*deadline);
      poller->armed = deadline;
    } else if (poller->armed != deadline) {
      poller->timer->reset(*deadline);
      poller->armed = deadline;
    }
    if (poller->timer && poller->timer->poll(cx).is_ready()) {
      poller->timer.reset();
      poller->armed.reset();
      if (g->on_deferred_round(view, now)) return PathPoll::Progressed;
    }
  }
  if (!poller->updates) return PathPoll::Idle;
  auto r = poller->updates->poll_next(cx);
  if (r.is_pending()) return PathPoll::Idle;
  auto& item = r.value();
  if (!item) {
    poller->updates.reset();
    return PathPoll::Closed;
  }
  if (!*item) {
    BASE_LOG_WARN("tavrine_p2p::endpoint::path_state", "Lagged while observing QUIC NAT traversal updates",
                  base::log::kv("stable_id", stable_id()),
                  base::log::kv("remote_pk", remote_pk().to_string()),
                  base::log::kv("remote", base::to_string(remote())),
                  base::log::kv("skipped", item->error().missed));
    must_lock(inner_->nat)->on_update(view, now, true);
    return PathPoll::Progressed;
  }
  const auto& ev = **item;
  nts::NatTraversalState::on_address_event(
      view,
      ev.kind == quorel_proto::NatTraversalEvent::Kind::AddressAdded ? nts::AddressEvent::Added
                                                                    : nts::AddressEvent::Removed,
      ev.address);
  must_lock(inner_->nat)->on_update(view, now, false);
  return PathPoll::Progressed;
}

PathPoll WatchedConnection::poll_path_events(runtime::Context& cx, Instant now) {
  (void)last_rx_at(now);
  {
    auto g = must_lock(inner_->paths);
    if (g->closed_seen) return PathPoll::Closed;
    if (g->closed && g->closed->poll(cx).is_ready()) {
      g->closed_seen = true;
      return PathPoll::Closed;
    }
  }
  if (auto applied = apply_connectivity(&cx, now)) {
    if (*applied == PathPoll::PathsChanged) select_path(now);
    return *applied;
  }
  if (!inner_->primed.exchange(true)) {
    select_path(now);
    NatView view(*this);
    (void)must_lock(inner_->nat)->on_watch_start(view, now);
    return PathPoll::PathsChanged;
  }
  auto events = poll_events(cx);
  if (events == PathPoll::PathsChanged || events == PathPoll::Progressed) select_path(now);
  if (events != PathPoll::Idle) return events;
  return poll_nat_traversal(cx, now);
}

PathPoll WatchedConnection::poll_events(runtime::Context& cx) {
  auto g = must_lock(inner_->paths);
  auto r = g->events->poll_next(cx);
  if (r.is_pending()) return PathPoll::Idle;
  auto& item = r.value();
  if (!item) return PathPoll::Idle;  // the connection state is gone; its close reports the rest
  // Whatever the event, the next look weighs the paths again.
  g->weighed.reset();
  if (!*item) return PathPoll::PathsChanged;  // lost events: recompute everything
  const auto& ev = **item;
  if (auto* e = std::get_if<quorel_proto::PathEvent::Established>(&ev.v)) {
    g->open_paths.insert(e->id.value);
    return PathPoll::PathsChanged;
  }
  if (auto* e = std::get_if<quorel_proto::PathEvent::Abandoned>(&ev.v)) {
    g->open_paths.erase(e->id.value);
    if (g->selected_path == e->id.value) {
      BASE_LOG_DEBUG("tavrine_p2p::endpoint::path_state", "Selected path abandoned",
                     base::log::kv("stable_id", inner_->id),
                     base::log::kv("remote_pk", inner_->pk.to_string()),
                     base::log::kv("path_id", e->id.value),
                     base::log::kv("reason", abandon_reason_text(e->reason.kind)));
      g->selected_path.reset();
    }
    if (g->settled_relay_path == e->id.value) g->settled_relay_path.reset();
    return PathPoll::PathsChanged;
  }
  if (auto* e = std::get_if<quorel_proto::PathEvent::Discarded>(&ev.v)) {
    g->open_paths.erase(e->id.value);
    g->rx.erase(e->id.value);
    g->first_seen.erase(e->id.value);
    if (g->selected_path == e->id.value) g->selected_path.reset();
    if (g->settled_relay_path == e->id.value) g->settled_relay_path.reset();
    return PathPoll::PathsChanged;
  }
  return PathPoll::Progressed;
}

void WatchedConnection::push_early_datagram(quorel::Bytes datagram) {
  auto g = must_lock(inner_->reader);
  g->early.push_back(std::move(datagram));
}

runtime::Poll<std::expected<std::size_t, quorel::ConnectionError>>
WatchedConnection::poll_recv_datagrams(runtime::Context& cx, std::span<quorel::Bytes> slots) {
  using Out = std::expected<std::size_t, quorel::ConnectionError>;
  if (slots.empty()) return Out(0);
  auto g = must_lock(inner_->reader);
  std::size_t n = 0;
  while (n < slots.size() && !g->early.empty()) {
    slots[n++] = std::move(g->early.front());
    g->early.pop_front();
  }
  if (n > 0) return Out(n);
  if (!g->wait) g->wait.emplace(inner_->conn.ref()->shared.datagram_received.notified());
  return inner_->conn.poll_read_datagrams(cx, slots, *g->wait);
}

}  // namespace tavrine_p2p::endpoint
