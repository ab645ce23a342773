/*
 * Implements the handle through which the rest of the program reaches the endpoint state shared
 * with the driver task. Methods lock that state briefly, copy or move out what they need, and
 * leave wakes and the release of handles until the lock is gone, because the driver takes the same
 * lock in its step. Setting `closed` or dropping the last counted handle makes that step finish.
 * Peers sit in the table as weak references, and each record guards its connections with a lock of
 * its own, taken here only while the state lock is free.
 */
#include "tavrine-p2p/endpoint/endpoint.hpp"

#include <unistd.h>

#include <atomic>
#include <map>
#include <set>

#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "tavrine-p2p/endpoint/must_lock.hpp"
#include "tavrine-p2p/endpoint/peer.hpp"

namespace tavrine_p2p::endpoint {

namespace {

constexpr std::string_view kLog = "tavrine_p2p::endpoint::peer";
// Ids start at 1 and are drawn without a lock; a record that loses the race in add_peer() uses one
// up, so gaps are normal.
std::atomic<std::uint64_t> g_record_ids{1};

}  // namespace

PeerEndpoint PeerEndpoint::create(Parts parts) {
  auto [tx, rx] = runtime::mpsc::unbounded_channel<StateEvent>();
  PeerEndpointState s{
      .opts = std::move(parts.opts),
      .tls = std::move(parts.tls),
      .runtime = std::move(parts.runtime),
      .events = std::move(rx),
      .events_tx = std::move(tx),
  };
  // Read from the state's own options, since `parts.opts` has been moved from by now.
  s.own_key = s.opts.id.pk;
  s.quic.emplace(std::move(parts.quic));
  s.mode = parts.mode;
  s.bound_port = parts.bound_port;
  s.bindings = std::move(parts.bindings);
  // Keeps the sending half only; interface_binding_watch() subscribes a new receiver from it for
  // each caller.
  s.binding_watch.emplace(runtime::watch::channel<InterfaceBindings>(InterfaceBindings{}).first);
  s.udp_duplicate_fd = parts.udp_duplicate_fd;
  s.transport = std::move(parts.transport);
  s.underlay = std::move(parts.underlay);
  s.portmapping = std::move(parts.portmapping);
  // The first handle is uncounted: destroying it leaves `handle_count` alone. Copies made from it
  // are counted.
  return PeerEndpoint(std::make_shared<PeerEndpointInner>(std::move(s)), false);
}

// A copy is counted even when its source is not. It takes the state lock, so a handle must not be
// copied while that lock is held.
PeerEndpoint::PeerEndpoint(const PeerEndpoint& other) : inner_(other.inner_), counted_(true) {
  auto g = inner_->lock();
  g->handle_count += 1;
}

// Uncounted handles and those without a state leave at once. The last counted one also releases
// the super-peer handles and wakes the driver, whose step ends on a count of zero.
PeerEndpoint::~PeerEndpoint() {
  if (!inner_ || !counted_) return;
  std::map<std::string, std::shared_ptr<SuperPeerHandle>> released;
  runtime::Waker w;
  {
    auto g = inner_->lock_ignoring_poison();
    // Keeps the unsigned-style countdown from going below zero.
    if (g->handle_count == 0) return;
    g->handle_count -= 1;
    if (g->handle_count == 0) {
      // Moved into a local declared before the guard, so the handles' destructors run after the
      // state is unlocked.
      released = std::move(g->super_peers.handles);
      g->super_peers.handles.clear();
      w = g->take_driver_waker();
    }
  }
  released.clear();
  if (w) w.wake();
}

// Marks the state closed before anything is torn down, so the driver's next step ends and a
// super-peer set applied later sees it as stopped. `code` must fit a QUIC variable-length integer,
// that is, be below 2^62.
void PeerEndpoint::close(std::uint64_t code, std::span<const std::uint8_t> reason) {
  std::map<std::string, std::shared_ptr<SuperPeerHandle>> released;
  std::map<std::string, DriverEventSender> senders;
  runtime::Waker w;
  std::optional<quorel::Endpoint> quic;
  int fd = -1;
  {
    auto g = inner_->lock();
    g->closed = true;
    released = std::move(g->super_peers.handles);
    g->super_peers.handles.clear();
    senders = std::move(g->super_peers.senders);
    g->super_peers.senders.clear();
    // Dials still queued are dropped; those already running are not touched here.
    g->dial_queue.clear();
    w = g->take_driver_waker();
    quic.emplace(*g->quic);
    // Leaves -1 behind, so a second close() finds no descriptor and cannot close a number the
    // system has since reused.
    fd = std::exchange(g->udp_duplicate_fd, -1);
  }
  released.clear();
  senders.clear();
  if (w) w.wake();
  if (fd >= 0) ::close(fd);
  quic->close(quorel::VarInt::from_u64(code).value(), reason);
}

// Waits for the QUIC endpoint to become idle but closes nothing itself. The lock is released
// before the wait, as other tasks need the state meanwhile.
runtime::Task<void> PeerEndpoint::shutdown() const {
  // These references keep the super peers alive for the length of the wait, even if close()
  // empties the map during it. If close() came first, the map is empty and nothing is held.
  std::vector<std::shared_ptr<SuperPeerHandle>> held;
  std::optional<quorel::Endpoint> quic;
  {
    auto g = inner_->lock();
    for (const auto& [url, h] : g->super_peers.handles) held.push_back(h);
    quic.emplace(*g->quic);
  }
  auto idle = quic->wait_idle();  // named: a temporary awaited in place is destroyed twice
  co_await idle;
}

std::shared_ptr<EndpointConnectivity> PeerEndpoint::connectivity() const {
  return inner_->lock()->published;
}

std::shared_ptr<transport::TransportState> PeerEndpoint::transport() const {
  return inner_->lock()->transport;
}

// Turns a tunnel's mapped address into the peer address behind it, together with the live mapping.
// Without a transport, or for an ordinary address, the input comes back unchanged with no mapping.
// It takes no lock, so the caller must keep `transport` alive during the call, as the driver does
// with a shared pointer.
BoundaryRemoteAddr PeerEndpoint::map_boundary_remote_addr(transport::TransportState* transport,
                                                          const SocketAddr& addr) {
  if (!transport || !is_tunnel_mapped(addr)) return {addr, std::nullopt};
  auto found = transport->lookup_mapped_address(addr);
  if (auto* live = std::get_if<transport::MappedLive>(&found)) return {live->peer_addr, *live};
  // A retired mapping is known to have gone with its face; only a never-seen one is a surprise.
  if (std::holds_alternative<transport::MappedRetired>(found)) return {addr, std::nullopt};
  BASE_LOG_WARN("tavrine_p2p::endpoint",
                "unknown tunnel mapped address at endpoint boundary; exposing raw remote address",
                base::log::kv("remote_addr", base::to_string(addr)));
  return {addr, std::nullopt};
}

std::uint16_t PeerEndpoint::local_port() const { return inner_->lock()->bound_port; }
UdpSocketMode PeerEndpoint::socket_mode() const { return inner_->lock()->mode; }
runtime::watch::Receiver<InterfaceBindings> PeerEndpoint::interface_binding_watch() const {
  return inner_->lock()->binding_watch->subscribe();
}
bool PeerEndpoint::has_udp_interface_bindings() const { return !inner_->lock()->bindings.empty(); }
tavrine_p2p_proto::node::NodeOpts PeerEndpoint::node_opts() const { return inner_->lock()->opts; }

portmapping::PortmappingStatus PeerEndpoint::port_mapping_status() const {
  auto g = inner_->lock();
  return portmapping::status_of(g->portmapping, g->external_address);
}
StateEventSender PeerEndpoint::event_sender() const { return inner_->lock()->events_tx; }
Instant PeerEndpoint::now() const { return inner_->lock()->now(); }

namespace {

// The endpoint state as the super-peer set changes it, for one `apply` under the state lock. The
// driver's waker is only taken here; it is woken once the lock is released.
struct SuperPeerSetHost {
  // All four members are references to the caller's locals or locked state, so the host must not
  // outlive that one call.
  PeerEndpointState& s;
  const std::map<std::string, SuperPeerUrl>& urls;
  const SuperPeerFactory& factory;
  runtime::Waker& wake;

  bool stopped() const { return s.closed; }
  std::set<SocketAddr> candidate_snapshot() const { return s.candidate_snapshot(); }
  void forget_super_peer_addresses(const std::string& url) {
    s.relay_targets.erase(url);
    s.advertised_super_peers.erase(url);
  }
  void forget_url(const std::string& url) {
    s.observed_addresses.erase(url);
    s.observed_public_ips.erase(url);
  }
  void connectivity_remove(std::string url) { s.published->apply_update(url); }
  // Gives the receiving end of a new channel to the client and returns the sending end. `url` must
  // be a key of the new set, since at() throws on any other. The factory runs under the state lock
  // and so must not call endpoint methods that take it.
  std::pair<std::shared_ptr<SuperPeerHandle>, DriverEventSender> spawn_client(
      const std::string& url) {
    auto [tx, rx] = runtime::mpsc::unbounded_channel<SuperPeerDriverEvent>();
    return {factory(urls.at(url), std::move(rx)), std::move(tx)};
  }
  Instant now() const { return s.now(); }
  void refresh_connectivity() { s.refresh_connectivity(); }
  void reconcile_candidates() { s.refresh_relay_routes(); }
  void local_candidates_changed(const std::set<SocketAddr>& before) {
    s.local_candidates_changed(before);
  }
  // Moves the waker into the caller's variable; set_super_peers() wakes it after unlocking.
  void wake_driver() { wake = s.take_driver_waker(); }
};

}  // namespace

bool PeerEndpoint::set_super_peers(const std::vector<SuperPeerUrl>& urls,
                                   const SuperPeerFactory& factory) {
  std::map<std::string, SuperPeerUrl> by_key;
  // emplace() keeps the first entry, so of two URLs with the same key the earlier one in the list
  // is used.
  for (const auto& u : urls) by_key.emplace(url_key(u), u);
  std::set<std::string> wanted;
  // Built from the map's keys, so every wanted key can be looked up in `by_key` when its client is
  // started.
  for (const auto& [key, u] : by_key) wanted.insert(key);
  runtime::Waker w;
  bool applied;
  {
    auto g = inner_->lock();
    SuperPeerSetHost host{*g, by_key, factory, w};
    applied = g->super_peers.apply(host, std::move(wanted));
  }
  if (w) w.wake();
  return applied;
}

void PeerEndpoint::set_host_candidates(const std::set<SocketAddr>& hosts) {
  bool changed;
  {
    auto g = inner_->lock();
    changed = g->set_host_candidates(hosts);
  }
  // An unchanged set costs the driver no wake.
  if (changed) inner_->wake_driver();
}

// Returns whether the list changed. The comparison depends on order: the same prefixes listed in
// another order count as a change.
bool PeerEndpoint::set_ignored_routes(std::vector<IpPrefix> routes) {
  auto g = inner_->lock();
  if (g->ignored_routes == routes) return false;
  g->ignored_routes = std::move(routes);
  return true;
}

// Returns null for an unknown peer and also for one whose record has expired, as the table does
// not keep records alive.
std::shared_ptr<PeerRecord> PeerEndpoint::find_peer(const PubKey& pk) const {
  auto g = inner_->lock();
  auto it = g->peers.find(pk);
  if (it == g->peers.end()) return nullptr;
  return it->second.record.lock();
}

bool PeerEndpoint::is_peer_wanted(const PubKey& pk) const { return inner_->lock()->is_peer_wanted(pk); }

// Returns the peer's live record or creates one. The lookup is done twice because the record is
// built with the state unlocked, and another caller may add the same peer in between; then that
// caller's record is returned and this one is discarded.
std::shared_ptr<PeerRecord> PeerEndpoint::add_peer(const PubKey& pk) const {
  if (auto r = find_peer(pk)) return r;
  PubKey local = inner_->lock()->own_key;
  auto fresh = std::make_shared<PeerRecord>(*this, pk, local, g_record_ids.fetch_add(1));
  std::shared_ptr<PeerRecord> existing;
  {
    auto g = inner_->lock();
    auto it = g->peers.find(pk);
    if (it != g->peers.end()) existing = it->second.record.lock();
    if (!existing) {
      // Also replaces an entry whose record has expired, giving the peer a new id.
      g->peers[pk] = PeerTableEntry{fresh, fresh->id()};
      // The driver's next step drains this list and gives the record a pass.
      g->fresh_peers.push_back(fresh);
    }
  }
  if (existing) return existing;  // `fresh` is released with the lock already gone
  return fresh;
}

// Searches every live peer in turn. The close marker is not looked at, so a closed connection is
// still found while its entry remains.
std::optional<WatchedConnection> PeerEndpoint::find_connection(std::uint64_t stable_id) const {
  // Declared outside the locked scope, so a record whose last reference is held here is not
  // destroyed under the state lock.
  std::vector<std::shared_ptr<PeerRecord>> records;
  {
    auto g = inner_->lock();
    for (const auto& [pk, e] : g->peers) {
      if (auto r = e.record.lock()) records.push_back(std::move(r));
    }
  }
  // The per-peer locks come after the state lock is released.
  for (const auto& r : records) {
    auto g = must_lock(r->connections);
    if (auto it = g->entries.find(stable_id); it != g->entries.end()) return it->second.connection;
  }
  return std::nullopt;
}

// Does nothing for a peer without a live record. The order matters: the connection is stored and
// its generation raised before the waiter and the driver are woken, so both find it in place.
void PeerEndpoint::record_connection(const PubKey& pk, const WatchedConnection& conn,
                                     std::uint8_t kind) const {
  auto peer = find_peer(pk);
  if (!peer) return;
  // Read first because now() takes the state lock, which would otherwise be requested while the
  // connections lock is held.
  const Instant t = now();
  runtime::Waker arrival;
  {
    auto g = must_lock(peer->connections);
    // Counted before the insert, so the new connection is not included. This case is only logged;
    // the connection is stored all the same.
    if (kind == kAcceptedKind && g->open_count() > 0) {
      BASE_LOG_DEBUG(kLog,
                     "PeerAuthorization opened a connection while it already had one; it is not "
                     "suppressing its dials",
                     base::log::kv("pk", pk.to_string()), base::log::kv("stable_id", conn.stable_id()),
                     base::log::kv("remote", base::to_string(conn.remote())),
                     base::log::kv("live", g->open_count()));
    }
    g->insert(conn, kind, t);
    BASE_LOG_TRACE(kLog, "recorded another connection for this peer",
                   base::log::kv("pk", pk.to_string()), base::log::kv("stable_id", conn.stable_id()),
                   base::log::kv("candidate_kind", static_cast<int>(kind)),
                   base::log::kv("remote", base::to_string(conn.remote())));
  }
  peer->connection_generation.fetch_add(1);
  // The connection advertises only the relay addresses of the super peers the peer may be
  // reached through.
  if (auto scope = peer->scope_snapshot()) conn.register_connection_nat_traversal(*scope);
  {
    // The waiter is taken out as it is woken, so one registration brings one wake.
    auto g = must_lock(peer->connections);
    arrival = std::move(g->arrival);
    g->arrival.reset();
    if (arrival) arrival.wake();
  }
  inner_->wake_driver();
}

// Returns nothing when no connection is selected, when the selected id has no entry, or when that
// entry is no longer marked open. `peer` must not be null.
std::optional<SelectedConnection> PeerEndpoint::peer_connection(
    const std::shared_ptr<PeerRecord>& peer) const {
  auto g = must_lock(peer->connections);
  if (!g->selected) return std::nullopt;
  auto it = g->entries.find(*g->selected);
  if (it == g->entries.end() || it->second.close_marker != kCloseMarkerOpen) return std::nullopt;
  // The generation is read under the same lock as the entry and tells the caller which selection
  // this result belongs to.
  return SelectedConnection{it->second.connection, peer, peer->selection_generation.load()};
}

}  // namespace tavrine_p2p::endpoint
