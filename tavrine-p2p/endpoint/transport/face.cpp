/*
 * Moves datagrams between the QUIC side and a super-peer client through two bounded queues per
 * face, each with its state under its own lock. Taking from a queue wakes the producers waiting
 * for room in it, and delivering a datagram wakes the consumer. A full receive queue hands the
 * datagram back to its producer instead of dropping it. A retired face shows up as a closed flag,
 * which the queue operations check under the same lock as the contents.
 */
#include "tavrine-p2p/endpoint/transport/face.hpp"

#include <algorithm>
#include <cstring>

#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "tavrine-p2p/endpoint/transport/locked.hpp"
#include "tavrine-p2p/endpoint/transport/transport.hpp"

namespace tavrine_p2p::endpoint::transport {
namespace {

constexpr std::string_view kLog = "tavrine_p2p::endpoint::transport";

}  // namespace

TunnelFaceShared::TunnelFaceShared(TunnelFaceId id, std::string url)
    : id(id),
      super_peer_url(std::move(url)),
      send("tunnel send queue"),
      recv("tunnel recv queue"),
      send_space_wakers("tunnel send-space wakers"),
      recv_space_wakers("tunnel recv-space wakers") {}

void SendQueueState::push_segments(const SocketAddr& peer, std::span<const std::uint8_t> bytes,
                                   std::optional<std::size_t> segment_size, PayloadPool& pool) {
  // A segment size that is absent, zero or not below the total leaves one transmit, which also
  // covers empty input. Zero must not reach the loop, where the offset would never advance.
  if (segment_size && *segment_size > 0 && *segment_size < bytes.size()) {
    for (std::size_t off = 0; off < bytes.size(); off += *segment_size) {
      // The last segment takes what is left: 3000 bytes at segment size 1200 become 1200, 1200 and
      // 600.
      const std::size_t n = std::min(*segment_size, bytes.size() - off);
      queue.push_back(TunnelTransmit{peer, pool.copy(bytes.subspan(off, n)), 0});
    }
    return;
  }
  queue.push_back(TunnelTransmit{peer, pool.copy(bytes), 0});
}

void register_unique_waker(WaiterList& list, const runtime::Waker& waker) {
  for (const auto& w : list) {
    // A task that polls many times before it is woken keeps a single entry, so the list grows with
    // waiting tasks and not with polls.
    if (w.will_wake(waker)) return;
  }
  list.push_back(waker);
}

void wake_space_waiters(base::PoisonMutex<WaiterList>& list) {
  WaiterList taken;
  {
    auto g = list.lock();
    if (!g) return;
    // Swapping under the lock and waking after it lets a woken task register again at once without
    // meeting this list's lock.
    taken.swap(**g);
  }
  for (auto& w : taken) w.wake();
  // The list's storage goes back so that a busy face does not allocate per wake.
  taken.clear();
  // A task may have registered while the others were being woken. Its entry makes the list
  // non-empty, and the old storage is then dropped rather than swapped over it.
  if (auto g = list.lock(); g && (*g)->empty() && (*g)->capacity() < taken.capacity()) {
    (*g)->swap(taken);
  }
}

TunnelFace::~TunnelFace() {
  // A moved-from handle has null pointers, so only the handle that still owns the face retires it.
  if (state_ && face_) state_->retire_tunnel_face(*face_);
}

runtime::Poll<std::expected<std::optional<TunnelTransmit>, TunnelIoError>>
TunnelFace::poll_next_transmit(runtime::Context& cx) {
  using Out = std::expected<std::optional<TunnelTransmit>, TunnelIoError>;
  auto g = face_->send.lock();
  if (!g) return Out(std::unexpected(TunnelIoError{"tunnel send queue lock poisoned"}));
  SendQueueState& s = **g;
  if (!s.queue.empty()) {
    TunnelTransmit t = s.queue.pop_front();
    wake_space_waiters(face_->send_space_wakers);
    return Out(std::optional<TunnelTransmit>(std::move(t)));
  }
  if (!s.closed) {
    if (!s.data_waker.will_wake(cx.waker())) s.data_waker = cx.waker();
    return runtime::pending;
  }
  // An empty optional inside a successful result marks the end of the stream, distinct from the
  // error returned for a poisoned lock.
  return Out(std::optional<TunnelTransmit>());
}

DeliveryOutcome TunnelFace::deliver_datagram(TunnelRecvDatagram datagram) {
  // A dropped datagram is reported as accepted, so the caller goes on to the next one and does not
  // offer it again.
  if (state_->is_foreign_target(datagram.source, *face_)) {
    BASE_LOG_TRACE(kLog, "dropped MASQUE datagram from a foreign Super Peer relay target",
                   base::log::kv("face_id", face_->id.value),
                   base::log::kv("peer_addr", base::to_string(datagram.source)));
    return DeliveryOutcome{DeliveryKind::Accepted, std::nullopt};
  }
  {
    auto g = face_->recv.lock();
    if (!g) return DeliveryOutcome{DeliveryKind::FaceClosed, std::nullopt};
    RecvQueueState& s = **g;
    if (s.closed) return DeliveryOutcome{DeliveryKind::FaceClosed, std::nullopt};
    // This check keeps the precondition of push_back: with 128 queued, the next datagram goes back
    // to the caller untouched.
    if (s.queue.size() >= kFaceQueueCapacity) {
      return DeliveryOutcome{DeliveryKind::ReceiveQueueFull, std::move(datagram)};
    }
    s.queue.push_back(std::move(datagram));
    // Moving the waker out spends it, so the consumer stores a new one when it next finds the
    // queue empty. Without a stored waker, control falls through to the transport-wide wake below.
    if (runtime::Waker w = std::move(s.data_waker)) {
      w.wake();
      return DeliveryOutcome{};
    }
  }
  state_->wake_receiver();
  return DeliveryOutcome{};
}

// Offer the datagram once more after registering: room made between the refused delivery and this
// call woke nobody on this task's behalf.
void TunnelFace::register_waker(runtime::Context& cx) {
  auto g = face_->recv_space_wakers.lock();
  if (g) register_unique_waker(**g, cx.waker());
}

std::vector<SocketAddr> TunnelFace::take_retired_notes() {
  return state_->tunnel_addrs().take_retired_notes(face_->id);
}

runtime::Poll<std::size_t> tunnel_face_recv(TransportState& state, TunnelFaceShared& face,
                                            runtime::Context& cx,
                                            std::span<const std::span<std::uint8_t>> bufs,
                                            std::span<quorel::ReceiveMetadata> meta) {
  std::size_t taken = 0;
  {
    auto g = face.recv.lock();
    if (!g) {
      std::uint64_t suppressed = 0;
      if (state.recv_failed_log.allow(state.now(), suppressed)) {
        BASE_LOG_ERROR(kLog, "tunnel face recv failed", base::log::kv("face_id", face.id.value),
                       base::log::kv("error", "tunnel recv queue lock poisoned"),
                       base::log::kv("suppressed", suppressed));
      }
      return runtime::pending;
    }
    RecvQueueState& s = **g;
    const Instant now = state.now();
    const std::size_t n = std::min(bufs.size(), meta.size());
    while (taken < n && !s.queue.empty()) {
      TunnelRecvDatagram d = s.queue.pop_front();
      // A payload longer than its buffer is cut to the buffer's size, and the reported length is
      // that of the copied part.
      const std::size_t len = std::min(bufs[taken].size(), d.payload.size());
      if (len > 0) std::memcpy(bufs[taken].data(), d.payload.data(), len);
      const TunnelMappedAddr mapped = state.tunnel_addrs().map_peer(
          TunnelMappedKey{d.source, face.id}, face.super_peer_url, now);
      quorel::ReceiveMetadata& m = meta[taken];
      m.addr = mapped_socket_addr(mapped);
      m.len = len;
      m.stride = len;
      m.ecn = std::nullopt;
      m.dst_ip = std::nullopt;
      m.interface_index = std::nullopt;
      ++taken;
    }
    if (taken == 0) {
      if (!s.closed && !s.data_waker.will_wake(cx.waker())) s.data_waker = cx.waker();
      return runtime::pending;
    }
  }
  // Runs once per batch and after the receive lock is released, so a woken producer can deliver
  // straight away.
  wake_space_waiters(face.recv_space_wakers);
  return taken;
}

}  // namespace tavrine_p2p::endpoint::transport
