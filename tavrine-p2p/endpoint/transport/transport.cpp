/*
 * Joins one real UDP socket and the open tunnel faces into a single QUIC socket. A receive
 * alternates between UDP and the faces' queues, working from a snapshot of the face list. A send
 * goes to UDP unless its destination is tunnel-mapped; then the address is resolved to a key, the
 * key to a face, and the datagram is queued there. Opening, retiring and looking up faces meet in
 * the shared state; retirement is the one step here that nests locks, registry first and address
 * map second, and new code must keep that order.
 */
#include "tavrine-p2p/endpoint/transport/transport.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "tavrine-p2p/endpoint/transport/locked.hpp"

namespace tavrine_p2p::endpoint::transport {
namespace {

constexpr std::string_view kLog = "tavrine_p2p::endpoint::transport";
// How often a receive asks the real socket again after it answered "nothing" without waiting.
constexpr int kEmptyReadyRetries = 4;

// Gives one peer one mapping key: flow info and scope id are zeroed and a mapped IPv6 address
// becomes plain IPv4. Without this, two spellings of the same peer would get two tunnel addresses.
SocketAddr canonical_peer(const SocketAddr& a) {
  if (a.ip.is_v4()) return a;
  SocketAddr out = a;
  out.flowinfo = 0;
  out.scope_id = 0;
  if (a.ip.v6().is_v4_mapped()) {
    const auto& o = a.ip.v6().octets;
    out.ip = base::Ipv4Addr{{o[12], o[13], o[14], o[15]}};
  }
  return out;
}

class TransportErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "transport"; }
  std::string message(int) const override {
    return "UDP interface binding refresh requires a UDP socket handle";
  }
  // Lets callers compare the error with std::errc::operation_not_supported without knowing this
  // private category.
  std::error_condition default_error_condition(int) const noexcept override {
    return std::make_error_condition(std::errc::operation_not_supported);
  }
};

std::error_code no_interface_handle() {
  // An std::error_code keeps only a pointer to its category and compares categories by address, so
  // there must be one object that outlives every code made from it.
  static const TransportErrorCategory category;
  return std::error_code(1, category);
}

}  // namespace

bool LogThrottle::allow(Instant now, std::uint64_t& suppressed) noexcept {
  const std::int64_t t = now.time_since_epoch().count();
  std::int64_t next = next_ns_.load(std::memory_order_relaxed);
  if (t < next ||
      !next_ns_.compare_exchange_strong(
          next,
          t + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(1)).count(),
          std::memory_order_relaxed)) {
    held_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  suppressed = held_.exchange(0, std::memory_order_relaxed);
  return true;
}

// ---- state ----------------------------------------------------------------------------------

TransportState::TransportState(std::optional<int> interface_fd,
                               std::shared_ptr<quorel::Runtime> runtime)
    : runtime_(std::move(runtime)),
      udp_interface_socket_("udp interface socket", interface_fd),
      tunnel_addrs_(runtime_->now()),
      face_registry_("face registry"),
      masque_relay_targets_("relay targets"),
      forwarding_shim_("forwarding shim"),
      cid_hook_("cid hook"),
      recv_waker_("transport recv waker") {}

TransportState::~TransportState() {
  // A destructor must not throw, so a poisoned lock is ignored. The descriptor is still present
  // only if close_udp_interface_socket has not run.
  auto g = udp_interface_socket_.lock_ignoring_poison();
  if (*g) ::close(**g);
}

std::unique_ptr<TransportSocket> TransportState::create(
    std::unique_ptr<quorel::RuntimeUdpSocket> inner, std::optional<int> interface_fd,
    std::shared_ptr<quorel::Runtime> runtime) {
  // The constructor is private, which rules out std::make_shared. The state must be owned by a
  // shared_ptr because open_tunnel_face calls shared_from_this.
  auto state =
      std::shared_ptr<TransportState>(new TransportState(interface_fd, std::move(runtime)));
  return std::make_unique<TransportSocket>(std::move(inner), std::move(state));
}

TunnelFace TransportState::open_tunnel_face(const std::string& super_peer_url) {
  // Relaxed order is enough, as only uniqueness matters. Ids grow with each opening, and
  // faces_for_super_peer relies on that to find the newest face.
  const TunnelFaceId id{next_tunnel_face_id_.fetch_add(1, std::memory_order_relaxed)};
  auto face = std::make_shared<TunnelFaceShared>(id, super_peer_url);
  {
    auto w = locked(face_registry_.write());
    w->meta_by_id.emplace(id, super_peer_url);
    w->by_id.emplace(id, face);
    // The list is copied and swapped, never changed in place, because receive polls may be
    // iterating over the old one without a lock.
    auto next = std::make_shared<std::vector<std::shared_ptr<TunnelFaceShared>>>(*w->ordered);
    next->push_back(face);
    w->ordered = std::move(next);
  }
  // A parked receive worked from a snapshot without this face. The wake makes it poll again with
  // the new list.
  wake_receiver();
  return TunnelFace(shared_from_this(), std::move(face));
}

// Runs in three stages: take the face out of the registry and turn its live mappings into retired
// records, close both queues, then wake everyone who was waiting on them.
void TransportState::retire_tunnel_face(TunnelFaceShared& face) {
  std::optional<std::string> url;
  // The face leaves the registry and its mappings go to the retired records under the registry
  // lock both: a sender that no longer finds the face finds its address retired, not live.
  {
    auto registry = face_registry_.write_ignoring_poison();
    registry->by_id.erase(face.id);
    if (auto it = registry->meta_by_id.find(face.id); it != registry->meta_by_id.end())
      url = it->second;
    auto next = std::make_shared<std::vector<std::shared_ptr<TunnelFaceShared>>>();
    next->reserve(registry->ordered->size());
    for (const auto& f : *registry->ordered) {
      if (f.get() != &face) next->push_back(f);
    }
    registry->ordered = std::move(next);
    // No URL means the id is no longer registered, as on a second call, so there are no mappings
    // left to move.
    if (url) {
      auto w = tunnel_addrs_.inner().write_ignoring_poison();
      w->record_retired_face(face.id);
      w->retired_notes.erase(face.id);
      if (auto f = w->by_face.find(face.id); f != w->by_face.end()) {
        // The list is moved out first because erasing the entry invalidates the iterator and would
        // destroy the addresses about to be walked.
        const std::vector<TunnelMappedAddr> addrs = std::move(f->second);
        w->by_face.erase(f);
        for (const auto& a : addrs) {
          auto it = w->live_reverse.find(a);
          // A listed address may have no live entry any more; there is nothing to retire for it.
          if (it == w->live_reverse.end()) continue;
          // Holding the mapping here keeps its key readable after both map entries are erased.
          std::shared_ptr<TunnelMapping> m = std::move(it->second);
          w->live_reverse.erase(it);
          w->forward.erase(m->key);
          w->record_retired(a, RetiredTunnelAddr{*url, m->key.peer_addr, face.id});
        }
      }
    }
    registry->meta_by_id.erase(face.id);
  }

  // Wakers are only collected while the locks are held and are woken at the end, so a woken task
  // does not run into a lock still held here.
  runtime::Waker send_data;
  WaiterList send_space;
  WaiterList recv_space;
  runtime::Waker recv_data;
  if (auto g = face.send.lock(); g && !(*g)->closed) {
    (*g)->closed = true;
    (*g)->queue.clear();
    send_data = std::move((*g)->data_waker);
  }
  // Taken after the send queue is closed. A sender registers its waker and then looks at the queue
  // again, so it is either in this list or sees the closed flag itself.
  if (auto g = face.send_space_wakers.lock()) send_space.swap(**g);
  if (auto g = face.recv_space_wakers.lock()) recv_space.swap(**g);
  if (auto g = face.recv.lock(); g && !(*g)->closed) {
    (*g)->closed = true;
    (*g)->queue.clear();
    recv_data = std::move((*g)->data_waker);
  }
  send_data.wake();
  for (auto& w : send_space) w.wake();
  for (auto& w : recv_space) w.wake();
  recv_data.wake();
}

std::shared_ptr<const std::vector<std::shared_ptr<TunnelFaceShared>>>
TransportState::face_snapshot() {
  // Only the pointer is copied under the lock. The caller can iterate freely while faces open and
  // retire, but may still meet a face that has just been closed.
  return locked(face_registry_.read())->ordered;
}

void TransportState::wake_receiver() {
  runtime::Waker w;
  {
    auto g = locked(recv_waker_.lock());
    // Moving the waker out empties the slot, so one parked poll is woken once; the next poll that
    // finds nothing fills it again. The wake itself happens outside the lock.
    w = std::move(*g);
  }
  w.wake();
}

MappedAddressLookup TransportState::lookup_mapped_address(const SocketAddr& addr) {
  const auto mapped = recognise_mapped(addr);
  if (!mapped) return MappedNotMapped{addr};
  // The steps run from live to retired to unknown. If the face is retired between resolving the
  // key and reading the registry, no URL is found and the lookup falls through to the retired
  // records, which retirement writes before it lets go of the registry lock.
  if (auto key = tunnel_addrs_.resolve_live(*mapped, now())) {
    std::optional<std::string> url;
    {
      auto r = locked(face_registry_.read());
      if (auto it = r->meta_by_id.find(key->face_id); it != r->meta_by_id.end()) url = it->second;
    }
    if (url) return MappedLive{std::move(*url), key->peer_addr, key->face_id, *mapped};
  }
  if (auto rec = tunnel_addrs_.lookup_retired(*mapped)) return MappedRetired{std::move(*rec)};
  return MappedUnknown{*mapped};
}

std::optional<SocketAddr> TransportState::faces_for_super_peer(const std::string& super_peer_url,
                                                               const SocketAddr& peer) {
  std::optional<TunnelFaceId> chosen;
  {
    auto r = locked(face_registry_.read());
    for (const auto& [id, url] : r->meta_by_id) {
      if (url != super_peer_url || !r->by_id.contains(id)) continue;
      // Ids rise with each opening, so the largest is the newest face: with faces 3 and 7 open to
      // the same super peer, 7 is chosen.
      if (!chosen || id.value > chosen->value) chosen = id;
    }
  }
  if (!chosen) return std::nullopt;
  const TunnelMappedAddr a =
      tunnel_addrs_.map_peer(TunnelMappedKey{canonical_peer(peer), *chosen}, super_peer_url, now());
  return mapped_socket_addr(a);
}

void TransportState::expire_tunnel_mappings(Instant now) {
  // The faces are copied out so that the registry lock is not held during the expiry work, which
  // would hold up opening and retiring.
  std::vector<std::pair<TunnelFaceId, std::string>> faces;
  {
    auto r = locked(face_registry_.read());
    faces.reserve(r->meta_by_id.size());
    for (const auto& [id, url] : r->meta_by_id) faces.emplace_back(id, url);
  }
  for (const auto& [id, url] : faces) tunnel_addrs_.expire_face(id, url, now);
}

bool TransportState::set_masque_relay_targets(const std::vector<SuperPeerAddresses>& records) {
  // Built before the lock is taken, so datagram paths reading the table wait only for the
  // comparison and the swap.
  MasqueRelayTargets next = MasqueRelayTargets::build(records);
  auto w = locked(masque_relay_targets_.write());
  // Comparing under the write lock makes check and replacement one step; of two callers bringing
  // the same new table, only one is told that it changed.
  if (*w == next) return false;
  *w = std::move(next);
  return true;
}

bool TransportState::is_foreign_target(const SocketAddr& peer, const TunnelFaceShared& face) {
  auto r = locked(masque_relay_targets_.read());
  // An empty table answers at once, sparing each tunnel datagram the address folding and map
  // search.
  return !r->empty() && r->is_foreign(peer, face.super_peer_url);
}

void TransportState::install_cid_hook(std::shared_ptr<NodePeerCidHook> hook) {
  // Declared before the guard and so destroyed after it: if this was the last reference, the old
  // hook's destructor runs with the lock already released.
  std::shared_ptr<NodePeerCidHook> old;
  auto g = locked(cid_hook_.lock());
  old = std::exchange(*g, std::move(hook));
}

std::shared_ptr<NodePeerCidHook> TransportState::cid_hook() {
  // The caller gets its own reference, so it can use the hook without the lock even if another one
  // is installed meanwhile.
  return *locked(cid_hook_.lock());
}

void TransportState::set_forwarding_shim(std::optional<ShimHandle> shim) {
  auto g = locked(forwarding_shim_.lock());
  *g = std::move(shim);
}

std::optional<ShimHandle> TransportState::forwarding_shim() {
  return *locked(forwarding_shim_.lock());
}

void TransportState::close_udp_interface_socket() {
  auto g = locked(udp_interface_socket_.lock());
  if (*g) ::close(**g);
  // Emptying the slot keeps the destructor from closing the descriptor a second time, when its
  // number may already belong to another file.
  g->reset();
}

std::expected<std::vector<windows::UdpInterfaceBinding>, std::error_code>
TransportState::rebind_udp_interface(windows::UdpSocketMode mode,
                                     const windows::PrimaryInterfaces& primary) {
  // The lock is held through the bind, so a concurrent close cannot pull the descriptor away in
  // the middle of it.
  auto g = locked(udp_interface_socket_.lock());
  if (!*g) return std::unexpected(no_interface_handle());
  return windows::bind_socket_to_primary_interface(**g, mode, primary);
}

std::string TransportState::debug() {
  const auto faces = face_snapshot();
  return fmt::format("TransportState {{ faces: {}, next_tunnel_face_id: {} }}", faces->size(),
                     next_tunnel_face_id_.load(std::memory_order_relaxed));
}

std::unique_ptr<TransportSocket> build_endpoint_transport(
    std::unique_ptr<quorel::RuntimeUdpSocket> bound, std::optional<int> interface_fd,
    std::shared_ptr<quorel::Runtime> runtime, bool quic_forwarding) {
  if (!quic_forwarding) {
    return TransportState::create(std::move(bound), interface_fd, std::move(runtime));
  }
  // The shim takes over the bound socket and stands in its place as the inner socket. Its handle
  // is stored before the transport is returned, so a caller never sees the slot empty while
  // forwarding is on.
  auto [shim, handle] = masque::forwarding::SocketShim::create(std::move(bound));
  auto socket = TransportState::create(std::move(shim), interface_fd, std::move(runtime));
  socket->state()->set_forwarding_shim(std::move(handle));
  return socket;
}

std::vector<windows::UdpInterfaceBinding> expected_udp_interface_bindings(
    const windows::PrimaryInterfaces& primary, windows::UdpSocketMode mode) {
  std::vector<windows::UdpInterfaceBinding> out;
  // Each family is left out only by the opposite single-family mode, so a dual-stack socket gets
  // both entries when both interfaces are present.
  if (mode != windows::UdpSocketMode::Ipv6Only && primary.ipv4) out.push_back(*primary.ipv4);
  if (mode != windows::UdpSocketMode::Ipv4Only && primary.ipv6) out.push_back(*primary.ipv6);
  windows::normalise_bindings(out);
  return out;
}

// ---- the socket -----------------------------------------------------------------------------

std::string TransportSocket::debug() const {
  return fmt::format("TransportSocket {{ udp_socket: {}, state: {}, poll_recv_counter: {} }}",
                     udp_socket_->debug(), state_->debug(), poll_recv_counter_);
}

std::unique_ptr<quorel::RuntimeUdpSender> TransportSocket::create_sender() {
  return std::make_unique<TransportSender>(udp_socket_->create_sender(), state_);
}

quorel::IoPoll<std::size_t> TransportSocket::poll_udp(runtime::Context& cx,
                                                      std::span<const std::span<std::uint8_t>> bufs,
                                                      std::span<quorel::ReceiveMetadata> meta,
                                                      bool& empty_ready) {
  empty_ready = false;
  // Pending, an error or real datagrams end the loop at once; only ready with zero datagrams is
  // tried again. The bound keeps a socket whose whole input is diverted from holding the driver
  // task here.
  for (int i = 0; i < kEmptyReadyRetries; ++i) {
    auto r = udp_socket_->poll_recv(cx, bufs, meta);
    if (r.is_pending() || !r.value() || *r.value() > 0) return r;
  }
  empty_ready = true;
  return std::expected<std::size_t, std::error_code>(0);
}

quorel::IoPoll<std::size_t> TransportSocket::poll_recv(
    runtime::Context& cx, std::span<const std::span<std::uint8_t>> bufs,
    std::span<quorel::ReceiveMetadata> meta) {
  using Out = std::expected<std::size_t, std::error_code>;
  const auto faces = state_->face_snapshot();
  // The parity picks the order. With faces A and B, an even poll tries UDP, A, B and an odd one B,
  // A, UDP, so steady UDP traffic cannot shut out the faces, nor the faces UDP.
  const std::uint64_t c = poll_recv_counter_++;
  bool udp_empty_ready = false;

  auto try_udp = [&]() -> std::optional<quorel::IoPoll<std::size_t>> {
    auto r = poll_udp(cx, bufs, meta, udp_empty_ready);
    // Errors and datagrams end the poll. Pending and empty answers both go on to the faces;
    // `udp_empty_ready` keeps the two apart for the end of the poll.
    if (r.is_ready() && (!r.value() || *r.value() > 0)) return r;
    return std::nullopt;
  };
  auto try_face = [&](TunnelFaceShared& f) -> std::optional<quorel::IoPoll<std::size_t>> {
    auto r = tunnel_face_recv(*state_, f, cx, bufs, meta);
    if (r.is_ready()) return quorel::IoPoll<std::size_t>(Out(r.value()));
    return std::nullopt;
  };

  if (c % 2 == 0) {
    if (auto r = try_udp()) return std::move(*r);
    for (const auto& f : *faces) {
      if (auto r = try_face(*f)) return std::move(*r);
    }
  } else {
    for (auto it = faces->rbegin(); it != faces->rend(); ++it) {
      if (auto r = try_face(**it)) return std::move(*r);
    }
    if (auto r = try_udp()) return std::move(*r);
  }
  {
    auto g = locked(state_->recv_waker_.lock());
    // The slot is written only when it would not already wake this task, which spares a waker copy
    // on repeated polls.
    if (!g->will_wake(cx.waker())) *g = cx.waker();
  }
  // The real socket kept answering "nothing" without registering a waker (it diverted what it
  // read): answering the same lets the endpoint poll again instead of stalling on UDP.
  if (udp_empty_ready) return Out(0);
  return runtime::pending;
}

// ---- the sender -----------------------------------------------------------------------------

std::string TransportSender::debug() const {
  return fmt::format("TransportSender {{ udp_sender: {}, state: {} }}", udp_sender_->debug(),
                     state_->debug());
}

quorel::IoPoll<void> TransportSender::poll_send(const quorel::Transmit& transmit,
                                                runtime::Context& cx) {
  // The destination alone decides the path; an ordinary address never touches the tunnel state.
  const auto mapped = recognise_mapped(transmit.destination);
  if (!mapped) return udp_sender_->poll_send(transmit, cx);
  return send_to_face(transmit, *mapped, cx);
}

quorel::IoPoll<void> TransportSender::send_to_face(const quorel::Transmit& transmit,
                                                   const TunnelMappedAddr& to,
                                                   runtime::Context& cx) {
  using Out = std::expected<void, std::error_code>;
  TransportState& st = *state_;
  const Instant now = st.now();
  std::uint64_t suppressed = 0;
  auto log_retired = [&](const RetiredTunnelAddr& rec) {
    BASE_LOG_TRACE(kLog, "retired tunnel mapped address, dropped transmit",
                   base::log::kv("destination", base::to_string(transmit.destination)),
                   base::log::kv("face_id", rec.face_id.value),
                   base::log::kv("peer_addr", base::to_string(rec.peer_addr)),
                   base::log::kv("super_peer_url", rec.super_peer_url));
  };

  const auto key = st.tunnel_addrs_.resolve_live(to, now);
  if (!key) {
    if (auto rec = st.tunnel_addrs_.lookup_retired(to)) {
      log_retired(*rec);
    } else if (st.unknown_log.allow(now, suppressed)) {
      BASE_LOG_ERROR(kLog, "unknown tunnel mapped address, dropped transmit",
                     base::log::kv("destination", base::to_string(transmit.destination)),
                     base::log::kv("suppressed", suppressed));
    }
    return Out();
  }

  // The shared pointer keeps the face alive once the registry lock is released; if it retires
  // after this, the closed flags below catch it.
  std::shared_ptr<TunnelFaceShared> face;
  {
    auto r = locked(st.face_registry_.read());
    if (auto it = r->by_id.find(key->face_id); it != r->by_id.end()) face = it->second;
  }
  if (!face) {
    // Retired since the lookup above: the face's addresses are retired records by now.
    if (auto rec = st.tunnel_addrs_.lookup_retired(to)) {
      log_retired(*rec);
      return Out();
    }
    if (st.inactive_log.allow(now, suppressed)) {
      BASE_LOG_ERROR(kLog, "inactive tunnel face for mapped address, dropped transmit",
                     base::log::kv("destination", base::to_string(transmit.destination)),
                     base::log::kv("face_id", key->face_id.value),
                     base::log::kv("suppressed", suppressed));
    }
    return Out();
  }
  // Checked for each transmit, since the table can be replaced while a mapping stays live.
  if (st.is_foreign_target(key->peer_addr, *face)) {
    BASE_LOG_TRACE(kLog, "dropped tunnel transmit to a foreign Super Peer relay target",
                   base::log::kv("destination", base::to_string(transmit.destination)),
                   base::log::kv("face_id", face->id.value),
                   base::log::kv("peer_addr", base::to_string(key->peer_addr)));
    return Out();
  }

  // Reports success although the datagram is dropped: QUIC then sees ordinary packet loss, which
  // it recovers from, instead of a socket error.
  auto fail = [&](std::string_view error) {
    if (st.send_failed_log.allow(now, suppressed)) {
      BASE_LOG_ERROR(kLog, "tunnel face send failed, dropped transmit",
                     base::log::kv("destination", base::to_string(transmit.destination)),
                     base::log::kv("face_id", face->id.value), base::log::kv("error", error),
                     base::log::kv("suppressed", suppressed));
    }
    return quorel::IoPoll<void>(Out());
  };

  const std::size_t len = transmit.contents.size();
  std::size_t n = 1;
  if (transmit.segment_size) {
    const std::size_t s = *transmit.segment_size;
    // Must come before the division below.
    if (s == 0) return fail("zero-sized tunnel transmit segment");
    if (s < len) {
      // Rounds up to count the short last segment: 3000 bytes in segments of 1200 give (3000 +
      // 1199) / 1200 = 3. A segment size at or above the length leaves n at 1.
      n = (len + s - 1) / s;
      // Such a transmit would not fit even an empty queue, so waiting for space would never end.
      if (n > kFaceQueueCapacity) return fail("tunnel transmit exceeds send queue capacity");
    }
  }

  // Runs with the send queue locked. Taking the waker out means the reader is woken once and has
  // to register again.
  auto push = [&](SendQueueState& q) {
    q.push_segments(key->peer_addr, transmit.contents, transmit.segment_size, *st.pool_);
    if (runtime::Waker w = std::move(q.data_waker)) w.wake();
  };
  {
    auto g = face->send.lock();
    if (!g) return fail("tunnel send queue lock poisoned");
    if ((*g)->closed) return Out();
    // A transmit goes in whole or not at all: with two places free, n = 2 is queued and n = 3
    // waits.
    if ((*g)->queue.size() + n <= kFaceQueueCapacity) {
      push(**g);
      return Out();
    }
  }
  {
    auto g = face->send_space_wakers.lock();
    if (!g) return fail("tunnel send-space wakers lock poisoned");
    // Registering before the second look closes a gap: space freed after the first look but before
    // registration would wake nobody, and this sender could sleep on a queue with room. If the
    // second look succeeds, the waker left behind costs at most an extra poll.
    register_unique_waker(**g, cx.waker());
  }
  auto g = face->send.lock();
  if (!g) return fail("tunnel send queue lock poisoned");
  // The face may have been retired between the two looks, with its waiters already taken, so
  // returning pending here could leave the sender asleep for good.
  if ((*g)->closed) return Out();
  if ((*g)->queue.size() + n <= kFaceQueueCapacity) {
    push(**g);
    return Out();
  }
  return runtime::pending;
}

}  // namespace tavrine_p2p::endpoint::transport
