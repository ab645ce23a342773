#include "tavrine-p2p/endpoint/path_state.hpp"

#include <atomic>
#include <utility>

#include "base/fatal.hpp"
#include "quorel-proto/frame_stats.hpp"

namespace tavrine_p2p::endpoint {

namespace {

using ClosedFuture = decltype(std::declval<const quorel::Connection&>().closed());

struct PathBook {
  RelayContext relay;
  std::set<std::uint32_t> open_paths{0};
  std::optional<quorel::PathEventStream> events;
  std::optional<ClosedFuture> closed;
  bool closed_seen = false;
  std::uint64_t rx_count = 0;
  Instant rx_at{};
};

struct Reader {
  std::deque<quorel::Bytes> early;
  std::optional<runtime::Notified> wait;
};

template <typename T>
auto must_lock(base::PoisonMutex<T>& m) {
  auto g = m.lock();
  if (!g) base::fatal(g.error().message());
  return std::move(*g);
}

}  // namespace

struct WatchedConnection::Inner {
  quorel::Connection conn;
  PubKey pk;
  SocketAddr remote;
  std::uint64_t id = 0;
  bool server = false;
  std::atomic<std::uint8_t> cell{0};
  base::PoisonMutex<PathBook> paths{"path state"};
  base::PoisonMutex<Reader> reader{"connection inflight"};

  explicit Inner(quorel::Connection c) : conn(std::move(c)) {}
};

bool is_relay_address(const SocketAddr& a, const SocketAddr& remote, const RelayContext& ctx) {
  for (const auto* set : {&ctx.relay_addrs, &ctx.relay_target_addrs}) {
    for (const auto& r : *set) {
      if (same_ip(r, a)) return true;
    }
  }
  return ctx.remote_is_relay && same_ip_port(a, remote) &&
         fold_ip(a.ip).is_v4() == fold_ip(remote.ip).is_v4();
}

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
                                           Instant now) {
  auto inner = std::make_shared<Inner>(std::move(conn));
  inner->pk = pk;
  inner->remote = remote;
  inner->id = stable_id_of(inner->conn);
  inner->server = inner->conn.is_server_side();
  {
    auto g = must_lock(inner->paths);
    g->relay = std::move(relay);
    g->events.emplace(inner->conn.path_events());
    g->closed.emplace(inner->conn.closed());
    g->rx_count = inner->conn.stats().udp_rx.datagrams;
    g->rx_at = now;
  }
  return WatchedConnection(std::move(inner));
}

const quorel::Connection& WatchedConnection::connection() const { return inner_->conn; }
std::uint64_t WatchedConnection::stable_id() const { return inner_->id; }
const PubKey& WatchedConnection::remote_pk() const { return inner_->pk; }
const SocketAddr& WatchedConnection::remote() const { return inner_->remote; }
bool WatchedConnection::is_server_side() const { return inner_->server; }
bool WatchedConnection::is_closed() const { return inner_->conn.close_reason().has_value(); }
std::uint8_t WatchedConnection::cell() const { return inner_->cell.load(); }

bool WatchedConnection::has_direct_path() const {
  RelayContext relay;
  std::set<std::uint32_t> open;
  {
    auto g = must_lock(inner_->paths);
    relay = g->relay;
    open = g->open_paths;
  }
  for (std::uint32_t id : open) {
    auto path = inner_->conn.path(quorel_proto::PathId{id});
    std::optional<SocketAddr> remote =
        path ? path->remote_address() : (id == 0 ? inner_->conn.remote_address() : std::nullopt);
    if (remote && !is_relay_address(*remote, inner_->remote, relay)) return true;
  }
  return false;
}

Instant WatchedConnection::last_rx_at(Instant now) const {
  auto count = inner_->conn.stats().udp_rx.datagrams;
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

void WatchedConnection::close(std::uint64_t code, std::string_view reason) const {
  inner_->conn.close(quorel::VarInt::from_u64_or_die(code),
                     std::span(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
}

void WatchedConnection::replace_relay_addrs(std::set<SocketAddr> addrs) {
  auto g = must_lock(inner_->paths);
  g->relay.relay_addrs = std::move(addrs);
}

PathPoll WatchedConnection::poll_path_events(runtime::Context& cx, Instant now) {
  (void)last_rx_at(now);
  auto g = must_lock(inner_->paths);
  if (g->closed_seen) return PathPoll::Closed;
  if (g->closed && g->closed->poll(cx).is_ready()) {
    g->closed_seen = true;
    return PathPoll::Closed;
  }
  auto r = g->events->poll_next(cx);
  if (r.is_pending()) return PathPoll::Idle;
  auto& item = r.value();
  if (!item) return PathPoll::Idle;  // the connection state is gone; its close reports the rest
  if (!*item) return PathPoll::PathsChanged;  // lost events: recompute everything
  const auto& ev = **item;
  if (auto* e = std::get_if<quorel_proto::PathEvent::Established>(&ev.v)) {
    g->open_paths.insert(e->id.value);
    return PathPoll::PathsChanged;
  }
  if (auto* e = std::get_if<quorel_proto::PathEvent::Abandoned>(&ev.v)) {
    g->open_paths.erase(e->id.value);
    return PathPoll::PathsChanged;
  }
  if (auto* e = std::get_if<quorel_proto::PathEvent::Discarded>(&ev.v)) {
    g->open_paths.erase(e->id.value);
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
