/*
 * Drives packets from the TUN device to the connections of the overlay's peers, in passes of one
 * polled task. A pass first applies queued events, then sends what earlier passes left over, then
 * reads a bounded number of packets, classifies them and sends them in per-peer batches. Packets
 * of a peer without a connection wait in a bounded buffer; local answers (ICMP errors, DNS
 * refusals) are written back to the device. All of it works on one state behind a mutex that is
 * held for the whole pass. When a pass fails, the task resets the device, reports the error and
 * polls again, at a limited pace.
 */
#include "tavrine-agent/agent/netif/tun_device.hpp"

#include <algorithm>
#include <chrono>

#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "base/log/rate_limit.hpp"
#include "tavrine-agent/agent/control_packet.hpp"
#include "tavrine-agent/agent/dns_interceptor.hpp"
#include "tavrine-agent/agent/env.hpp"
#include "tavrine-agent/agent/netif/ipv4.hpp"
#include "tavrine-agent/agent/netif/ipv6.hpp"
#include "tunkit/async_device/windows.hpp"

namespace tavrine_agent::agent::netif {
namespace {

using base::log::kv;

constexpr std::string_view kLog = "tavrine_agent::agent::netif::tun_device";
// One budget for a pass, shared by send-queue sends, device reads and batch sends. A pass that
// reads 24 packets for 24 different peers uses 48 of it, so up to 112 queued sends can precede the
// reads without cutting the batches short.
constexpr std::uint32_t kIoLoopBound = 160;
// Most packets one pass reads from the device, oversized ones included; it also limits how many
// packets wait in the routed list before they are sent.
constexpr std::uint32_t kForwardLoopBound = 24;
constexpr std::uint32_t kIcmpv6ErrorsPerSecond = 50;
// Free bytes a connection's datagram queue must have for the device to be read on: a TSO read
// of the kernel is up to 64 KiB, and a pass reads up to the forward bound.
constexpr std::size_t kSendRoom = 256 * 1024;
// How long the reads wait for a connection to make that room. A connection that keeps up drains
// it well within; one that does not (a slow or relayed path, or a dead one) is read past from
// then on, its queue dropping its own oldest datagrams, so that it holds up no other peer.
constexpr base::Duration kStallBound = std::chrono::milliseconds(5);

std::uint64_t steady_nanos(Instant t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

base::Duration timeout() {
  return std::chrono::duration_cast<base::Duration>(env::communication_timeout());
}

// last + timeout, saturating at the end of the instant's range.
Instant deadline_after(Instant last) {
  // The room left is compared before anything is added, because last + t could overflow the
  // clock's signed count when last lies near the maximum.
  auto room = Instant::max() - last;
  auto t = timeout();
  return room <= t ? Instant::max() : last + t;
}

void report(TunDeviceDriverState& s, const PubKey& peer, NodePeerEvent event) {
  if (s.agent_events) s.agent_events->node_peer(peer, std::move(event));
}

void report_outgoing(TunDeviceDriverState& s, const PubKey& peer, bool active, Instant at) {
  components::OutgoingCommunication e;
  e.present = active;
  // The time goes out as zero when the peer turns inactive. The event is chosen by position, so
  // alternative 1 of NodePeerEvent must stay the outgoing-communication one.
  e.a = active ? steady_nanos(at) : 0;
  report(s, peer, NodePeerEvent(std::in_place_index<1>, e));
}

void count_sent(const OutboundPacket& p) {
  // Called after a send succeeded and before the packet is moved away, since the size is read from
  // it. Relaxed order is enough for a plain total that publishes no other data.
  if (p.route.traffic)
    p.route.traffic->tx_bytes.fetch_add(p.packet.size(), std::memory_order_relaxed);
}

// Writes a locally made answer to the device; the result, ready, pending or error, is dropped.
void write_discarding(TunDeviceDriverState& s, runtime::Context& cx,
                      std::span<const std::uint8_t> packet) {
  if (s.device) (void)s.device->poll_send(cx, packet);
}

// Announces what the connection carries now, so that the sender's path MTU really drops to a
// size that will pass (the interface MTU alone would leave it where it failed).
void too_large_answer(TunDeviceDriverState& s, runtime::Context& cx, const Bytes& packet,
                      const DatapathConnection* connection) {
  auto header = ipv4::decode(packet.span());
  if (!header || !s.device) return;
  // Starts from the device MTU and can only go down: with an MTU of 1400 and a connection limit of
  // 1200 the sender is told 1200; with no connection or no limit it is told 1400.
  std::size_t mtu = s.mtu;
  if (connection)
    if (auto limit = connection->max_datagram_size()) mtu = std::min(mtu, *limit);
  ipv4::IcmpBuffer buf;
  std::size_t n = ipv4::build_icmp_unreachable(
      packet.span(), *header, ipv4::kCodeFragmentationNeeded, static_cast<std::uint16_t>(mtu), buf);
  write_discarding(s, cx, {buf.data(), n});
}

enum class SendKind { Sent, NoConnection, Failed };
// Result of one send attempt. `failure`, `stable_id` and `connection` mean something for Failed
// alone; the connection comes along so that a too-large answer can ask it for its present limit.
struct PeerSendOutcome {
  SendKind kind = SendKind::Sent;
  DatagramFailure failure = DatagramFailure::ConnectionLost;
  std::uint64_t stable_id = 0;
  SharedConnection connection;  // Failed only
};

}  // namespace

// ---- handle -----------------------------------------------------------------------------------

// Enough idle buffers for the packets one pass can leave queued on connections and in buffers: a
// connection queues up to two of its 1 MiB datagram send buffers (about 1,600 full packets), and
// a pool that keeps fewer allocates again every time the queue fills past them.
constexpr std::size_t kIdleReadBuffers = 4096;
// A driver that read no packet and took no event for this long keeps only a few buffers and
// event slots: a burst (a mesh coming up sends to every peer at once and waits for their
// connections; the agent announces every peer at once) would otherwise stay pooled for good.
// Short, so that the stores go before the allocator's pages are given back.
constexpr base::Duration kTrimQuiet = std::chrono::seconds(3);
constexpr std::size_t kKeptIdleReadBuffers = 8;
constexpr std::size_t kKeptQueueSlots = 2;

// The pool's block size and the read size are the same `mtu`, which keeps `first(size)` on a
// leased buffer within its bounds. One buffer is leased up front, so a new reader already accounts
// for one allocated store, and it has to be leased before the pool pointer is moved into the
// result.
DeviceReader DeviceReader::create(SharedTunDevice device, std::size_t mtu) {
  auto pool = std::make_shared<PacketPool>(mtu, kIdleReadBuffers);
  auto lease = pool->lease();
  std::fill(lease.buffer().begin(), lease.buffer().end(), std::uint8_t{0});
  return DeviceReader{std::move(device), std::move(pool), std::move(lease), mtu};
}

// Each clone raises the shared count under the state lock and has to be matched by one `drop`; a
// clone that is never dropped keeps the count from reaching zero and the device from being cleared
// by it.
TunDeviceHandle TunDeviceHandle::clone() const {
  auto guard = state_->lock();
  if (!guard) base::fatal("clone");
  (*guard)->handle_count += 1;
  return TunDeviceHandle(state_);
}

// Gives up this handle's share. The last one clears the device and the peer tables. A handle
// without state returns at once, so a second call on the same handle changes nothing.
void TunDeviceHandle::drop() {
  if (!state_) return;
  {
    // The guard's scope ends before `state_` is reset: that reset may destroy the state together
    // with its mutex, which must be unlocked by then.
    auto guard = state_->lock();
    if (!guard) base::fatal("drop");
    auto& s = guard->get();
    if (s.handle_count > 0) {
      s.handle_count -= 1;
      if (s.handle_count == 0) TunDeviceDriver::clear_device(s);
    }
  }
  state_.reset();
}

std::expected<std::string, tunkit::IoError> tun_device_name(const TunDeviceHandle& handle) {
  auto guard = handle.state()->lock();
  if (!guard) base::fatal("name");
  auto& s = guard->get();
  if (!s.device)
    return std::unexpected(
        tunkit::IoError::with_text(tunkit::ErrorKind::NotFound, "No TUN device configured"));
  return s.device->name();
}

SharedTunDevice get_current_async_device(const SharedDriverState* state) {
  if (!state || !*state) return nullptr;
  auto guard = (*state)->lock();
  if (!guard) base::fatal("get_current_async_device");
  return (*guard)->device;
}

// True means the event channel took the packet, not that it was sent. The driver later appends it
// to its send queue, or ignores it when it is already closed.
bool send_tun_device_event(runtime::mpsc::UnboundedSender<components::TunDeviceEvent>& tx,
                           const PubKey& peer, Bytes packet, RouteContext route) {
  return tx
      .send(components::TunDeviceEvent(
          components::SendToPeer{std::move(route), std::move(packet), peer}))
      .has_value();
}

// ---- device defaults --------------------------------------------------------------------------

runtime::Poll<std::expected<std::size_t, IoError>> TunDevice::poll_recv(
    runtime::Context& cx, std::span<std::uint8_t> buf) {
  // Without an async device the answer is a ready NotFound error, not pending: nothing would ever
  // wake a task left waiting here.
  auto* d = async_device();
  if (!d)
    return std::expected<std::size_t, IoError>(
        std::unexpected(IoError::of(tunkit::ErrorKind::NotFound)));
  return d->poll_recv(cx, buf);
}

runtime::Poll<std::expected<std::size_t, IoError>> TunDevice::poll_send(
    runtime::Context& cx, std::span<const std::uint8_t> packet) {
  auto* d = async_device();
  if (!d)
    return std::expected<std::size_t, IoError>(
        std::unexpected(IoError::of(tunkit::ErrorKind::NotFound)));
  return d->poll_send(cx, packet);
}

std::expected<std::size_t, IoError> TunDevice::try_send(std::span<const std::uint8_t> packet) {
  auto* d = async_device();
  if (!d) return std::unexpected(IoError::of(tunkit::ErrorKind::NotFound));
  return d->device().try_send(packet);
}

TunDevice::Counters TunDevice::counters() {
  auto* d = async_device();
  if (!d) return {};
  return Counters{d->oversized_dropped(), d->write_failures()};
}

// Returns how many packets were taken, which may be fewer than given, so a caller goes on from
// that count. Without an async device just the front packet is tried: of five packets the result
// is 1 and four remain. An empty batch is ready with 0 and touches no device.
runtime::Poll<std::expected<std::size_t, IoError>> TunDevice::poll_send_batch(
    runtime::Context& cx, std::span<const std::span<const std::uint8_t>> packets) {
  using Out = std::expected<std::size_t, IoError>;
  if (packets.empty()) return Out(0);
  if (auto* d = async_device()) return d->poll_send_batch(cx, packets);
  auto r = poll_send(cx, packets.front());
  if (r.is_pending()) return runtime::pending;
  if (!r.value()) return Out(std::unexpected(r.value().error()));
  return Out(1);
}

// ---- per-peer buffering -----------------------------------------------------------------------

void buffer_outbound_while_connecting(TunDeviceDriverState& s, OutboundPacket packet) {
  // Holds packets for a peer that has no connection yet, limited by bytes and not by count. Newer
  // packets win: if the capacity were 3000 with two packets of 1400 queued, a third of 1400 would
  // push out the oldest (4200 is over, 2800 fits).
  auto& buf = s.outbound_buffers[packet.peer];
  std::size_t len = packet.packet.size();
  // Tested before the eviction loop, which would otherwise empty the whole queue for a packet that
  // cannot fit even then.
  if (len > kPeerBufferCapacity) {
    BASE_LOG_TRACE(kLog,
                   "Dropping outbound packet while waiting for a connection: packet exceeds "
                   "per-peer buffer capacity",
                   kv("pk", packet.peer.to_string()), kv("packet_bytes", len),
                   kv("cap_bytes", kPeerBufferCapacity));
    s.counters.dropped_packets += 1;
    return;
  }
  std::uint64_t dropped_packets = 0, dropped_bytes = 0;
  while (buf.queued_bytes + len > kPeerBufferCapacity && !buf.queue.empty()) {
    std::size_t n = buf.queue.front().packet.size();
    buf.queue.pop_front();
    // The subtraction stops at zero: an unsigned wrap would make the buffer look full for good.
    buf.queued_bytes = buf.queued_bytes > n ? buf.queued_bytes - n : 0;
    dropped_packets += 1;
    dropped_bytes += n;
  }
  s.counters.dropped_packets += dropped_packets;
  // Copied because the log line after the push still needs the key, and the packet has been moved
  // by then.
  PubKey peer = packet.peer;
  buf.queue.push_back(std::move(packet));
  buf.queued_bytes += len;
  BASE_LOG_TRACE(kLog, "Buffered outbound packet while waiting for a connection",
                 kv("pk", peer.to_string()), kv("packet_bytes", len),
                 kv("buffered_packets", buf.queue.size()), kv("buffered_bytes", buf.queued_bytes),
                 kv("dropped_packets", dropped_packets), kv("dropped_bytes", dropped_bytes));
}

// Undoes a pop from the front, so that the peer's packets keep their order. The capacity is not
// checked, since the packet was counted in the same buffer a moment before. The size is added
// before the move, while the packet still has it.
void requeue_buffered_front(TunDeviceDriverState& s, const PubKey& peer, OutboundPacket packet) {
  auto& buf = s.outbound_buffers[peer];
  buf.queued_bytes += packet.packet.size();
  buf.queue.push_front(std::move(packet));
}

// Hands a peer's whole buffer, oldest packet first, to the common send queue.
// `flush_waiting_buffers` calls it ahead of `flush_send_queue`, so these packets can leave in the
// same pass.
void queue_buffered_for_send(TunDeviceDriverState& s, const PubKey& peer) {
  auto it = s.outbound_buffers.find(peer);
  if (it == s.outbound_buffers.end()) return;
  // The buffer is moved out first, because the erase destroys the entry that `it` refers to.
  PeerOutboundBuffer buf = std::move(it->second);
  s.outbound_buffers.erase(it);
  BASE_LOG_TRACE(kLog, "Queueing buffered outbound packets for active connection send",
                 kv("pk", peer.to_string()), kv("buffered_packets", buf.queue.size()),
                 kv("buffered_bytes", buf.queued_bytes));
  for (auto& p : buf.queue) s.buffered_datagrams.push_back(std::move(p));
}

// Discards what waits for a peer and counts it as dropped; a peer with no buffer is left alone.
// Used when the peer is removed and when its outgoing traffic has timed out.
void drop_buffered_outbound(TunDeviceDriverState& s, const PubKey& peer, std::string_view reason) {
  auto it = s.outbound_buffers.find(peer);
  if (it == s.outbound_buffers.end()) return;
  BASE_LOG_TRACE(kLog, "Dropped buffered outbound packets while waiting for a connection",
                 kv("pk", peer.to_string()), kv("dropped_packets", it->second.queue.size()),
                 kv("dropped_bytes", it->second.queued_bytes), kv("reason", reason));
  s.counters.dropped_packets += it->second.queue.size();
  s.outbound_buffers.erase(it);
}

// Drops the packet only when the peer is gone. For a known peer it goes to the waiting buffer,
// where `flush_waiting_buffers` tries it again in a later pass, and it is not counted as dropped
// unless that buffer rejects or evicts something.
void drop_after_connection_loss(TunDeviceDriverState& s, const PubKey& peer,
                                std::uint64_t stable_id, OutboundPacket packet,
                                std::string_view reason) {
  BASE_LOG_TRACE(kLog, "{}", reason, kv("pk", peer.to_string()), kv("stable_id", stable_id));
  if (s.known_peers.contains(peer)) {
    buffer_outbound_while_connecting(s, std::move(packet));
    return;
  }
  BASE_LOG_TRACE(kLog, "Dropping packet after connection loss: peer removed",
                 kv("pk", peer.to_string()), kv("stable_id", stable_id));
  s.counters.dropped_packets += 1;
}

// ---- delivery ---------------------------------------------------------------------------------

namespace {

// Finds the connection to use for a peer. A cached one is checked on each use and forgotten once
// it is no longer current; then the endpoint is asked. A failed lookup is not cached, so the next
// packet asks again, and it gets `cx` so that the endpoint can wake this task when a connection
// appears.
SharedConnection cached_peer_connection(TunDeviceDriverState& s, runtime::Context& cx,
                                        const PubKey& peer) {
  auto cached = s.peer_connections.find(peer);
  if (cached != s.peer_connections.end()) {
    if (cached->second && cached->second->is_current()) return cached->second;
    s.peer_connections.erase(cached);
  }
  auto handles = s.peer_handles.find(peer);
  if (handles == s.peer_handles.end() || !handles->second.shared || !s.endpoint) return nullptr;
  SharedConnection c = s.endpoint->lookup_connection(*handles->second.shared, cx);
  if (c) s.peer_connections[peer] = c;
  return c;
}

PeerSendOutcome send_to_peer_connection(TunDeviceDriverState& s, runtime::Context& cx,
                                        const OutboundPacket& p) {
  SharedConnection c = cached_peer_connection(s, cx, p.peer);
  if (!c) return {SendKind::NoConnection};
  auto sent = c->send_datagram(p.packet);
  if (sent) return {SendKind::Sent};
  // Braced initializers are evaluated from left to right, so the id is read before `c` is moved
  // into the last member. Reordering the members of PeerSendOutcome would break this.
  return {SendKind::Failed, sent.error(), c->stable_id(), std::move(c)};
}

// Work done by one pass, passed through all its send steps. `io_ops` is held against the pass's
// budget, while `forwarded` decides whether a pass without a reader asks to run again.
struct PassCounters {
  std::uint32_t io_ops = 0;
  std::uint32_t forwarded = 0;
};

void flush_waiting_buffers(TunDeviceDriverState& s, runtime::Context& cx) {
  if (s.outbound_buffers.empty()) return;
  // The probes may move or erase buffers, so walk a snapshot of the keys. Rare: only while some
  // peer waits for its connection.
  std::vector<PubKey> keys;
  keys.reserve(s.outbound_buffers.size());
  for (auto& [k, _] : s.outbound_buffers) keys.push_back(k);
  for (const auto& key : keys) {
    auto it = s.outbound_buffers.find(key);
    if (it == s.outbound_buffers.end() || it->second.queue.empty()) continue;
    // One packet per peer serves as the probe. With three packets waiting, a successful first send
    // moves the other two to the send queue; without a connection the first goes back to the front
    // and all three keep waiting.
    OutboundPacket p = std::move(it->second.queue.front());
    it->second.queue.pop_front();
    std::size_t n = p.packet.size();
    it->second.queued_bytes = it->second.queued_bytes > n ? it->second.queued_bytes - n : 0;
    PeerSendOutcome out = send_to_peer_connection(s, cx, p);
    switch (out.kind) {
      case SendKind::Sent:
        count_sent(p);
        s.counters.sent_packets += 1;
        queue_buffered_for_send(s, key);
        break;
      case SendKind::NoConnection:
        requeue_buffered_front(s, key, std::move(p));
        break;
      case SendKind::Failed:
        // The probe goes back before the buffer is handed over, so that it is still first in line.
        // `flush_send_queue` then repeats the send and deals with the kind of failure: an ICMP
        // answer, a new wait or a drop.
        requeue_buffered_front(s, key, std::move(p));
        queue_buffered_for_send(s, key);
        break;
    }
  }
}

// False when it stopped at the I/O bound.
bool flush_send_queue(TunDeviceDriverState& s, runtime::Context& cx, PassCounters& c) {
  // Sends queued packets one by one, oldest first. `drive_transmit` empties this queue before it
  // reads the device, so packets left from an earlier pass are not overtaken by new ones.
  while (!s.buffered_datagrams.empty()) {
    if (c.io_ops >= kIoLoopBound) {
      BASE_LOG_TRACE(kLog,
                     "tun drive_transmit io loop bound hit while flushing buffered datagrams");
      return false;
    }
    OutboundPacket p = std::move(s.buffered_datagrams.front());
    s.buffered_datagrams.pop_front();
    PeerSendOutcome out = send_to_peer_connection(s, cx, p);
    c.io_ops += 1;
    switch (out.kind) {
      case SendKind::Sent:
        count_sent(p);
        c.forwarded += 1;
        s.counters.sent_packets += 1;
        BASE_LOG_TRACE(kLog, "Successfully forwarded buffered packet to Tavrine.");
        break;
      case SendKind::NoConnection:
        if (s.known_peers.contains(p.peer)) {
          buffer_outbound_while_connecting(s, std::move(p));
        } else {
          BASE_LOG_TRACE(kLog, "Dropping buffered packet: no poller for peer",
                         kv("pk", p.peer.to_string()));
          s.counters.dropped_packets += 1;
        }
        break;
      case SendKind::Failed:
        switch (out.failure) {
          case DatagramFailure::TooLarge:
            too_large_answer(s, cx, p.packet, out.connection.get());
            s.counters.dropped_packets += 1;
            break;
          case DatagramFailure::ConnectionLost: {
            // Copied because the call below moves `p` while also taking the peer by reference; a
            // reference into `p` would name a moved-from packet.
            PubKey peer = p.peer;
            drop_after_connection_loss(
                s, peer, out.stable_id, std::move(p),
                "Connection lost while flushing buffered packet; reporting connection closed");
            break;
          }
          case DatagramFailure::Unsupported:
            BASE_LOG_TRACE(kLog, "Failed to send buffered packet: {}", to_string(out.failure),
                           kv("error", to_string(out.failure)));
            s.counters.dropped_packets += 1;
            break;
        }
        break;
    }
  }
  return true;
}

// Fallback for a batch refused as too large: each packet is tried alone, so that just the ones
// over the limit are lost. With a limit of 1200, sizes 1000, 1400 and 1000 give two sends and one
// ICMP answer. The batch was charged to `io_ops` once already; these sends add nothing to it.
void single_sends(TunDeviceDriverState& s, runtime::Context& cx, PassCounters& c,
                  std::vector<OutboundPacket>& batch) {
  for (auto& p : batch) {
    PeerSendOutcome out = send_to_peer_connection(s, cx, p);
    switch (out.kind) {
      case SendKind::Sent:
        count_sent(p);
        c.forwarded += 1;
        s.counters.sent_packets += 1;
        break;
      case SendKind::NoConnection:
        if (s.known_peers.contains(p.peer)) {
          buffer_outbound_while_connecting(s, std::move(p));
        } else {
          BASE_LOG_TRACE(kLog, "No poller for peer, dropping packet", kv("pk", p.peer.to_string()));
          s.counters.dropped_packets += 1;
        }
        break;
      case SendKind::Failed:
        if (out.failure == DatagramFailure::TooLarge) {
          too_large_answer(s, cx, p.packet, out.connection.get());
          s.counters.dropped_packets += 1;
        } else if (out.failure == DatagramFailure::ConnectionLost) {
          PubKey peer = p.peer;
          drop_after_connection_loss(
              s, peer, out.stable_id, std::move(p),
              "Connection lost while sending packet from TUN; reporting connection closed");
        } else {
          BASE_LOG_TRACE(kLog, "Failed to send packet: {}", to_string(out.failure),
                         kv("error", to_string(out.failure)));
          s.counters.dropped_packets += 1;
        }
        break;
    }
  }
}

// After a batch: a connection left without room stops the reads, for a while (`may_read`),
// unless it is already known not to keep up.
void note_room(TunDeviceDriverState& s, runtime::Context& cx, const SharedConnection& conn) {
  // The null test comes first, so while one connection already holds up the reads no other is
  // asked for room here. Asking also stores this task's waker with the connection.
  if (s.congested || conn->poll_send_space(cx, kSendRoom)) return;
  // A slow connection has used up its wait already and is polled again by `may_read`. Stopping for
  // it once more would delay every other peer by the stall bound on each pass.
  if (std::find(s.slow.begin(), s.slow.end(), conn) != s.slow.end()) return;
  s.congested = conn;
  // Cleared so that `may_read` sets a full 5 ms at its next look, and no deadline from an earlier
  // stall is reused.
  s.stall_deadline.reset();
}

// False while the reads wait for the congested connection to make room (woken by it, or by the
// stall's timer). Past the bound the connection counts as slow and the reads go on; a slow one
// that has room again, or is no longer its peer's, may stop them again.
bool may_read(TunDeviceDriverState& s, runtime::Context& cx, Instant now) {
  // Runs even when nothing is congested: the poll both tests for room and renews the waker, and
  // dropping stale entries releases the connections they hold.
  std::erase_if(s.slow, [&](const SharedConnection& c) {
    return !c->is_current() || c->poll_send_space(cx, kSendRoom);
  });
  if (!s.congested) return true;
  if (!s.congested->is_current() || s.congested->poll_send_space(cx, kSendRoom)) {
    s.congested.reset();
    return true;
  }
  // Set at the first look and then left alone. If that is at 0 ms, a pass woken at 3 ms by
  // something else still waits, and one at 5 ms gives up; moving the deadline on each pass would
  // let frequent wake-ups stretch the stall without end.
  if (!s.stall_deadline) s.stall_deadline = now + kStallBound;
  if (now < *s.stall_deadline) {
    if (!s.stall_timer)
      s.stall_timer.emplace(s.runtime, *s.stall_deadline);
    else
      s.stall_timer->reset(*s.stall_deadline);
    if (s.stall_timer->poll(cx).is_pending()) return false;
  }
  BASE_LOG_DEBUG(kLog, "A connection cannot keep up; reading on past it",
                 kv("stable_id", s.congested->stable_id()));
  s.slow.push_back(std::move(s.congested));
  s.congested.reset();
  return true;
}

// False when it stopped at the I/O bound (the rest went to the send queue). Empties `routed`;
// a vector, so that a pass's packets reuse its storage (a deque would allocate blocks as it fills).
bool send_routed_batches(TunDeviceDriverState& s, runtime::Context& cx,
                         std::vector<OutboundPacket>& routed, PassCounters& c,
                         std::vector<OutboundPacket>& batch, std::vector<Bytes>& payloads) {
  // Splits the routed packets into runs for the same peer and hands each run to its connection in
  // one call. Only neighbours are joined: peers A, A, B, A make three batches of 2, 1 and 1, which
  // keeps the order of each peer's packets.
  std::size_t next = 0;
  // The pass's packets go with it (the vectors keep their room): a batch left in them would hold
  // its read buffers out of the pool until the next pass.
  struct Clear {
    std::vector<OutboundPacket>& routed;
    std::vector<OutboundPacket>& batch;
    std::vector<Bytes>& payloads;
    ~Clear() {
      routed.clear();
      batch.clear();
      payloads.clear();
    }
  } clear_on_exit{routed, batch, payloads};
  while (next < routed.size()) {
    if (c.io_ops >= kIoLoopBound) {
      BASE_LOG_TRACE(kLog, "tun drive_transmit io loop bound hit while sending routed datagrams");
      // The unsent rest goes to the send queue in order. The next pass flushes that queue before
      // it reads, so nothing is lost or overtaken.
      for (; next < routed.size(); ++next) s.buffered_datagrams.push_back(std::move(routed[next]));
      return false;
    }
    batch.clear();
    payloads.clear();
    // A copy, since the loop below moves the element this key belongs to.
    PubKey peer = routed[next].peer;
    while (next < routed.size() && routed[next].peer == peer) {
      // The packet is held twice for the moment: `payloads` is the contiguous span the send needs,
      // and `batch` keeps route and peer for the traffic count, the waiting buffer and the single
      // sends. The payload has to be copied before the packet is moved.
      payloads.push_back(routed[next].packet);
      batch.push_back(std::move(routed[next]));
      ++next;
    }
    c.io_ops += 1;
    SharedConnection conn = cached_peer_connection(s, cx, peer);
    if (!conn) {
      if (s.known_peers.contains(peer)) {
        for (auto& p : batch) buffer_outbound_while_connecting(s, std::move(p));
      } else {
        BASE_LOG_TRACE(kLog, "No poller for peer, dropping datagram batch",
                       kv("pk", peer.to_string()));
        s.counters.dropped_packets += batch.size();
      }
      continue;
    }
    auto sent = conn->send_datagram_batch(payloads);
    if (sent) {
      // Checked right after a successful send, when the queue is fullest; if it leaves too little
      // room, the next pass stops reading before the queue has to drop anything.
      note_room(s, cx, conn);
      for (auto& p : batch) count_sent(p);
      c.forwarded += static_cast<std::uint32_t>(batch.size());
      s.counters.sent_packets += batch.size();
      BASE_LOG_TRACE(kLog, "Forwarded datagram batch to Tavrine.", kv("count", batch.size()));
      continue;
    }
    switch (sent.error()) {
      case DatagramFailure::ConnectionLost:
        for (auto& p : batch)
          drop_after_connection_loss(
              s, peer, conn->stable_id(), std::move(p),
              "Connection lost while sending batch from TUN; reporting connection closed");
        break;
      case DatagramFailure::TooLarge:
        single_sends(s, cx, c, batch);
        break;
      case DatagramFailure::Unsupported:
        BASE_LOG_TRACE(kLog, "Dropping datagram batch: not carried by this connection",
                       kv("pk", peer.to_string()), kv("error", to_string(sent.error())));
        s.counters.dropped_packets += batch.size();
        break;
    }
  }
  return true;
}

}  // namespace

// The same work for a caller with a deque. The counters go in and come back out, so operations
// already spent count against the bound. The deque is empty afterwards; packets that did not go
// out are in the send queue or the waiting buffers, or were dropped and counted.
bool send_routed_batches(TunDeviceDriverState& s, runtime::Context& cx,
                         std::deque<OutboundPacket>& routed, std::uint32_t& io_ops,
                         std::uint32_t& forwarded) {
  std::vector<OutboundPacket> batch;
  std::vector<Bytes> payloads;
  std::vector<OutboundPacket> pending(std::make_move_iterator(routed.begin()),
                                      std::make_move_iterator(routed.end()));
  routed.clear();
  PassCounters c{io_ops, forwarded};
  bool finished = send_routed_batches(s, cx, pending, c, batch, payloads);
  io_ops = c.io_ops;
  forwarded = c.forwarded;
  return finished;
}

namespace {

// Answers an IPv6 packet the overlay does not carry at once, so that the application tries its
// next address instead of waiting for its own time-out; within a rate, as RFC 4443 bids.
void refuse_ipv6(TunDeviceDriverState& s, runtime::Context& cx, Instant now,
                 std::span<const std::uint8_t> packet) {
  // Packets that must not be answered are sorted out before the rate is looked at, so they use up
  // none of it.
  if (!s.device || !ipv6::may_answer_with_error(packet)) return;
  // A fixed window of one second that starts with the first answer attempt in it: the 51st within
  // that second stays silent, and the first one after it opens a new window. The last test also
  // opens a new window if `now` lies before the stored start.
  if (!s.icmpv6_window || now - *s.icmpv6_window >= std::chrono::seconds(1) ||
      now < *s.icmpv6_window) {
    s.icmpv6_window = now;
    s.icmpv6_in_window = 0;
  }
  if (s.icmpv6_in_window >= kIcmpv6ErrorsPerSecond) return;
  s.icmpv6_in_window += 1;
  ipv6::ErrorBuffer buf;
  std::size_t n = ipv6::build_unreachable(packet, ipv6::kCodeAdministrativelyProhibited, buf);
  write_discarding(s, cx, {buf.data(), n});
  s.counters.ipv6_refused += 1;
}

// A packet longer than the reader's buffer (something raised the interface MTU): counted and
// dropped, and its sender told the MTU when it asked not to be fragmented. `head` holds as much
// of the packet as the buffer took.
void oversized_read(TunDeviceDriverState& s, runtime::Context& cx,
                    std::span<const std::uint8_t> head) {
  s.counters.dropped_packets += 1;
  auto header = ipv4::decode(head);
  // The true length comes from bytes 2 and 3 of the IPv4 header, high byte first, because the
  // buffer holds just the start of the packet: 0x05 and 0xDC give 1280 + 220 = 1500. Without a
  // readable header the buffered size is logged instead.
  std::size_t total = header ? (std::size_t{head[2]} << 8 | head[3]) : head.size();
  BASE_LOG_WARN_LIMITED(kLog, "Dropped a packet from the TUN device that is larger than its MTU",
                        kv("packet_size", total), kv("mtu", s.mtu));
  if (!header || !ipv4::dont_fragment(head) || !ipv4::may_answer_with_icmp_error(head, *header))
    return;
  ipv4::IcmpBuffer buf;
  std::size_t n =
      ipv4::build_icmp_unreachable(head, *header, ipv4::kCodeFragmentationNeeded, s.mtu, buf);
  write_discarding(s, cx, {buf.data(), n});
}

// Looks at the write's result, unlike `write_discarding`, so that `host_unreachable_sent` counts
// the answers the device took. It uses `s.device` unchecked: `drive_transmit` returns before
// classifying anything when there is no device.
void answer_host_unreachable(TunDeviceDriverState& s, runtime::Context& cx,
                             std::span<const std::uint8_t> packet, ipv4::ParsedHeader header,
                             std::uint32_t src_addr, std::uint32_t dst_addr) {
  auto src = [&] { return ipv4::format_addr(src_addr); };
  auto dst = [&] { return ipv4::format_addr(dst_addr); };
  ipv4::IcmpBuffer buf;
  std::size_t n = ipv4::build_icmp_unreachable(packet, header, ipv4::kCodeHostUnreachable, 0, buf);
  auto r = s.device->poll_send(cx, {buf.data(), n});
  if (r.is_pending()) {
    BASE_LOG_TRACE(kLog,
                   "TUN device pending while sending ICMP Destination Unreachable response; ICMP "
                   "response dropped",
                   kv("src", src().view()), kv("dst", dst().view()));
  } else if (!r.value()) {
    BASE_LOG_DEBUG(kLog,
                   "Failed to send ICMP Destination Unreachable (Host Unreachable) response: {}",
                   r.value().error().to_string(), kv("error", r.value().error().to_string()),
                   kv("src", src().view()), kv("dst", dst().view()));
  } else {
    s.counters.host_unreachable_sent += 1;
    BASE_LOG_TRACE(kLog, "Sent ICMP Destination Unreachable (Host Unreachable) response",
                   kv("src", src().view()), kv("dst", dst().view()));
  }
}

// Decides where one packet read from the device goes.
void classify(TunDeviceDriverState& s, runtime::Context& cx, Instant now, Bytes packet,
              std::vector<OutboundPacket>& routed) {
  // The tests run in a fixed order and the first match ends it: undecodable, control traffic,
  // loopback, overlay route, client resource query, DNS service, and last the unreachable answer.
  // `p` points into the packet's store and is not to be used once `packet` has been moved into
  // `routed`.
  auto p = packet.span();
  auto header = ipv4::decode(p);
  if (!header) {
    if (header.error() == ipv4::DecodeError::NotIpv4) {
      BASE_LOG_DEBUG(kLog, "Received IPv6 packet (IPv6 is not supported, packet dropped)");
      refuse_ipv6(s, cx, now, p);
    } else {
      BASE_LOG_DEBUG(kLog, "Failed to decode IP packet: {}", ipv4::to_string(header.error()),
                     kv("error", ipv4::to_string(header.error())));
    }
    s.counters.dropped_packets += 1;
    return;
  }
  std::uint32_t src_addr = ipv4::source(p), dst_addr = ipv4::destination(p);
  // Formatted inside the log lines, whose arguments only an enabled line evaluates: with
  // logging off a packet pays for no address text.
  auto src = [&] { return ipv4::format_addr(src_addr); };
  auto dst = [&] { return ipv4::format_addr(dst_addr); };
  BASE_LOG_TRACE(kLog, "Received packet from TUN device.", kv("src", src().view()),
                 kv("dst", dst().view()), kv("payload_len", p.size()));
  // Comes before any routing, so that the node's own control traffic is not sent into the overlay,
  // whatever the route table says.
  if (control_packet::is_control_packet(p, header->header_len, s.control_port,
                                        control_packet::PortSide::Source)) {
    BASE_LOG_TRACE(kLog,
                   "Dropping Tavrine control plane packet: {} -> {} (control traffic filtered)",
                   src().view(), dst().view(), kv("src", src().view()), kv("dst", dst().view()));
    BASE_LOG_TRACE(kLog, "tun drive_transmit packet filtered control");
    s.counters.dropped_packets += 1;
    return;
  }
  // Source and destination are equal, so the packet goes back to the device unchanged. It counts
  // neither as sent nor as dropped.
  if (src_addr == dst_addr) {
    BASE_LOG_TRACE(kLog, "Loopback packet detected: {} -> {}, sending directly back to TUN device",
                   src().view(), dst().view(), kv("src", src().view()), kv("dst", dst().view()));
    write_discarding(s, cx, p);
    BASE_LOG_TRACE(kLog, "tun drive_transmit packet was loopback");
    return;
  }
  // The node's own DNS service address is never routed away, not even by an exit node's default
  // route: its queries are this node's to answer (or to hand to a resource's gateway).
  const bool to_dns_service =
      s.dns_addresses && s.dns_addresses->contains(components::Ipv4Addr::from_u32(dst_addr));
  if (!to_dns_service && s.firewall && s.outbound_routes) {
    // No route is not yet an error: the packet goes on to the DNS steps, and it is answered as
    // unreachable only when those do not take it either.
    auto route = s.firewall->evaluate_outbound(*s.outbound_routes, p, header->header_len, now);
    if (route) {
      // Within a pass a packet of the same peer and network as the one before it records
      // nothing new: two map lookups on the peer's key per packet saved.
      const bool recorded = !routed.empty() && routed.back().peer == route->peer &&
                            routed.back().route.network == route->network;
      // Has to come before the push below, which moves `route->network` away.
      if (!recorded) record_outgoing_communication(s, route->peer, route->network, now);
      routed.push_back(OutboundPacket{
          RouteContext{std::move(route->network), std::move(route->traffic), route->network_id},
          route->peer, std::move(packet)});
      BASE_LOG_TRACE(kLog, "tun drive_transmit packet routed to peer");
      return;
    }
  }
  // A query for a domain resource goes to the resource's gateway; the rest to the DNS service.
  if (s.client_dns_snapshot && s.client_dns_snapshot->interceptor && s.dns_addresses &&
      !s.client_dns_snapshot->client_resources.empty()) {
    using Local = DnsInterceptor::LocalOutcome::Kind;
    // Forward and Respond end the matter here; with any other outcome the original packet is
    // offered to the DNS service.
    auto out = s.client_dns_snapshot->interceptor->handle_local_query(
        *s.client_dns_snapshot, *s.dns_addresses, p, header->header_len, now);
    if (out.kind == Local::Forward) {
      // The gateway counts as a peer in use like any routed destination, so the query also keeps
      // its activity alive. The network is read before the reply context is moved.
      record_outgoing_communication(s, out.gateway, out.reply_context.network, now);
      routed.push_back(
          OutboundPacket{std::move(out.reply_context), out.gateway, Bytes(std::move(out.packet))});
      BASE_LOG_TRACE(kLog, "tun drive_transmit packet was a client resource query");
      return;
    }
    if (out.kind == Local::Respond) {
      write_discarding(s, cx, out.packet);
      return;
    }
  }
  if (s.dns_server && s.dns_addresses) {
    using Intake = components::DnsIntakeAnswer::Kind;
    // Submitted leaves the answer to the DNS service, and Refused brings a ready reply to write at
    // once. Any other kind means the packet was not taken and falls through to the unreachable
    // answer.
    auto answer = s.dns_server->intake_packet(*s.dns_addresses, p, header->header_len, s.device);
    if (answer.kind == Intake::Submitted) {
      BASE_LOG_TRACE(kLog, "tun drive_transmit packet was dns");
      return;
    }
    if (answer.kind == Intake::Refused) {
      write_discarding(s, cx, answer.reply);
      BASE_LOG_TRACE(kLog, "tun drive_transmit packet overloaded dns");
      return;
    }
  }
  BASE_LOG_DEBUG(kLog,
                 "No outbound route found for destination: {} -> {} (missing destination route "
                 "in routing table), sending ICMP Destination Unreachable (Host Unreachable)",
                 src().view(), dst().view(), kv("src", src().view()), kv("dst", dst().view()));
  s.counters.dropped_packets += 1;
  if (ipv4::may_answer_with_icmp_error(p, *header))
    answer_host_unreachable(s, cx, p, *header, src_addr, dst_addr);
  BASE_LOG_TRACE(kLog, "tun drive_transmit packet no_route handled");
}

}  // namespace

// ---- transmit pass ----------------------------------------------------------------------------

std::expected<TransmitOutcome, tunkit::IoError> drive_transmit(TunDeviceDriverState& s, Instant now,
                                                               runtime::Context& cx) {
  // The waiting buffers go first, because a peer whose connection has just appeared moves its
  // packets to the send queue, which is flushed next. New packets are read last and so follow the
  // older ones.
  flush_waiting_buffers(s, cx);
  PassCounters c;
  auto& routed = s.pass_routed;
  auto& batch = s.pass_batch;
  auto& payloads = s.pass_payloads;
  routed.clear();
  // At the bound the pass ends without reading and asks to be polled again; the rest of the queue
  // is then first in line.
  if (!flush_send_queue(s, cx, c)) return TransmitOutcome{true};
  if (!s.reader || !s.device) return TransmitOutcome{c.forwarded > 0};
  // Only the device reads pause. Events and queued sends were served above, and `may_read` has
  // left a waker with the connection and the stall timer, so no immediate new pass is wanted.
  if (!may_read(s, cx, now)) return TransmitOutcome{false};
  // One receive step per pass takes what the device already holds, up to the forward bound, so
  // that a burst leaves as per-peer batches (one wake of each connection, not one per packet).
  auto& reader = *s.reader;
  bool drained = false;
  std::optional<tunkit::IoError> failed;
  std::uint32_t read = 0;
  while (read < kForwardLoopBound && c.io_ops < kIoLoopBound) {
    // A buffer is normally in hand already, from `create` or from the end of the last read. A
    // pending read leaves it in place, so an idle pass leases nothing.
    if (!reader.buffer) reader.buffer = reader.pool->lease();
    auto r = reader.device->poll_recv(cx, reader.buffer.buffer().first(reader.size));
    if (r.is_pending()) {
      drained = true;
      break;
    }
    // The buffer was not frozen, so the next read reuses it. The packet still counts against both
    // bounds; a stream of oversized packets could otherwise keep the loop running.
    if (!r.value() && tunkit::async_device::is_buffer_too_small(r.value().error())) {
      c.io_ops += 1;
      read += 1;
      oversized_read(s, cx, reader.buffer.buffer().first(reader.size));
      continue;
    }
    if (!r.value()) {
      BASE_LOG_TRACE(kLog, "Recv error: {}", r.value().error().to_string());
      // Kept for later instead of returned here, so that the packets already read in this pass are
      // still sent before the error ends it.
      failed = r.value().error();
      break;
    }
    c.io_ops += 1;
    read += 1;
    // Limits the count to the buffer's size, because `freeze` ends the process when asked for more
    // than the store holds.
    std::size_t n = std::min(*r.value(), reader.size);
    // Moves the quiet period on: the buffers are trimmed only after a spell in which this was not
    // set.
    s.last_active = now;
    Bytes packet = reader.buffer.freeze(n);
    reader.buffer = reader.pool->lease();
    classify(s, cx, now, std::move(packet), routed);
  }
  BASE_LOG_TRACE(kLog, "tun drive_transmit after process loop routed={}", routed.size());
  bool finished = send_routed_batches(s, cx, routed, c, batch, payloads);
  if (failed) return std::unexpected(std::move(*failed));
  if (!finished) return TransmitOutcome{true};
  // A pending read has left a waker with the device, so the task may sleep: ten packets and then
  // pending give false. After 24 packets without a pending read no such waker exists, and the pass
  // has to ask for another one itself.
  if (drained) return TransmitOutcome{false};
  BASE_LOG_TRACE(kLog, "tun drive_transmit recv batch bound hit");
  return TransmitOutcome{true};
}

// ---- outgoing communication -------------------------------------------------------------------

std::optional<Instant> earliest_outgoing_deadline(const TunDeviceDriverState& s) {
  // Scans all peers, which is acceptable because it runs when a peer turns active or the timer has
  // fired, not for each packet. Inactive entries stay in the map and are skipped.
  std::optional<Instant> best;
  for (auto& [_, e] : s.outgoing_communication) {
    if (!e.active || !e.last) continue;
    Instant d = deadline_after(*e.last);
    if (!best || d < *best) best = d;
  }
  return best;
}

void record_outgoing_communication(TunDeviceDriverState& s, const PubKey& peer,
                                   const std::shared_ptr<const std::string>& network, Instant now) {
  // Notes that the peer is being sent to. It renews the activity time, takes the hold and sets the
  // timer when the peer was idle, and reports at most once per pass and per newly seen network.
  auto& entry = s.outgoing_communication[peer];
  bool was_active = entry.active;
  entry.last = now;
  entry.active = true;
  // The hold is taken on the change from idle to active and released by `expire_inactive`; packets
  // in between leave it alone.
  if (!was_active) {
    auto h = s.peer_handles.find(peer);
    if (h != s.peer_handles.end() && h->second.shared && s.endpoint)
      h->second.outgoing_hold = s.endpoint->hold_outgoing(h->second.shared);
    // Not done for later packets, so the deadline may be early. With a timeout of 60 s, activity
    // at 0 and at 50 lets the timer fire at 60; just 10 s have passed then, and the deadline is
    // worked out again as 110.
    s.outgoing_deadline = earliest_outgoing_deadline(s);
  }
  auto& nc = s.network_communication[peer];
  // `now` is read once per pass and so identifies it: an equal time means the same pass, and the
  // networks noted so far still count.
  const bool first_of_pass = nc.pass_time != now;
  if (first_of_pass) {
    nc.pass_time = now;
    nc.networks.clear();
  }
  bool new_network = false;
  if (network) {
    // The pointers are compared first, which settles the usual case of a shared name without
    // reading the text. Null names are never stored, so `known` can be dereferenced.
    new_network = std::none_of(nc.networks.begin(), nc.networks.end(), [&](const auto& known) {
      return known == network || *known == *network;
    });
    if (new_network) nc.networks.push_back(network);
  }
  if (!first_of_pass && !new_network) return;
  // A report travels through the agent driver to the worker: two task wake-ups for every pass of
  // sparse traffic. Once the worker counts the peer as active, the times go straight into its
  // record; the reports keep every change of the flag in order.
  if (was_active) {
    auto h = s.peer_handles.find(peer);
    if (h != s.peer_handles.end() && h->second.record &&
        note_outgoing(h->second.record, now, first_of_pass, new_network ? network.get() : nullptr))
      return;
  }
  // The flag goes out before the network, so the receiver of the events learns that the peer is
  // active before it hears on which network.
  if (first_of_pass) report_outgoing(s, peer, true, now);
  if (!new_network) return;
  components::OutgoingNetworkCommunication e;
  e.flag = true;
  e.a = steady_nanos(now);
  e.network = network;
  report(s, peer, NodePeerEvent(std::in_place_index<2>, std::move(e)));
}

namespace {

// Turns peers idle whose last packet is at least the timeout old. For each it releases the hold,
// discards the waiting packets and the noted networks, and reports the change.
void expire_inactive(TunDeviceDriverState& s, Instant expiry) {
  BASE_LOG_TRACE(kLog, "timeout", kv("timer", "PeerCommunicationCheck"));
  std::vector<PubKey> expired;
  for (auto& [peer, e] : s.outgoing_communication) {
    if (!e.active || !e.last) continue;
    // A last use after `expiry` counts as no time elapsed, which keeps the difference from going
    // negative.
    base::Duration elapsed = *e.last > expiry ? base::Duration::zero() : expiry - *e.last;
    if (elapsed < timeout()) continue;
    // The entry stays in the map with the flag cleared, so the next packet is seen as a change
    // from idle and takes a new hold.
    e.active = false;
    e.last.reset();
    expired.push_back(peer);
  }
  for (auto& peer : expired) {
    auto h = s.peer_handles.find(peer);
    if (h != s.peer_handles.end()) h->second.outgoing_hold.reset();
    drop_buffered_outbound(s, peer, "outgoing communication inactive");
    s.network_communication.erase(peer);
    report_outgoing(s, peer, false, expiry);
  }
  s.outgoing_deadline = earliest_outgoing_deadline(s);
}

// Trims the reader's pool and the event queue once the driver has been quiet for `kTrimQuiet`. The
// timer is set once per spell and moved on only when it fires, so that a busy stream costs no
// timer per pass.
void service_quiet_trim(TunDeviceDriverState& s, runtime::Context& cx) {
  // No activity since the last trim means there is nothing to give back, and an idle driver has no
  // timer that would wake it.
  if (!s.last_active) {
    s.trim_timer.reset();
    return;
  }
  if (!s.trim_timer) s.trim_timer.emplace(s.runtime, *s.last_active + kTrimQuiet);
  for (;;) {
    if (s.trim_timer->poll(cx).is_pending()) return;
    // The timer can be older than the last activity. Set at 10 s it fires at 13 s; if a packet
    // came at 12 s, it moves to 15 s, and the trim happens then if nothing else arrives.
    Instant due = *s.last_active + kTrimQuiet;
    if (s.runtime.now() < due) {
      // Going round the loop polls the timer again after the reset; without that poll no waker
      // would be registered for the new time.
      s.trim_timer->reset(due);
      continue;
    }
    if (s.reader) {
      const std::size_t pooled = s.reader->pool->stores_pooled();
      s.reader->pool->trim(kKeptIdleReadBuffers);
      // Signals a change only when stores really left the pool; those still viewed by packets stay
      // in it.
      if (s.memory_trim && s.reader->pool->stores_pooled() < pooled) s.memory_trim->note_change();
    }
    s.events.shrink_to(kKeptQueueSlots);
    // Empty between passes.
    s.pass_routed.shrink_to_fit();
    s.pass_batch.shrink_to_fit();
    s.pass_payloads.shrink_to_fit();
    // Marks this quiet spell as dealt with. The next packet or event sets it again, and with it a
    // new timer.
    s.last_active.reset();
    s.trim_timer.reset();
    return;
  }
}

// True when the timer completed.
bool service_timer(TunDeviceDriverState& s, runtime::Context& cx) {
  if (!s.outgoing_deadline) {
    s.armed_deadline.reset();
    return false;
  }
  Instant want = *s.outgoing_deadline;
  // The timer is reset only when the wanted deadline differs from the one it was armed for, so a
  // pass that changes nothing just polls it.
  if (!s.timer) {
    s.timer.emplace(s.runtime, want);
  } else if (s.armed_deadline != want) {
    s.timer->reset(want);
  }
  s.armed_deadline = want;
  if (s.timer->poll(cx).is_pending()) return false;
  Instant expiry = s.runtime.now();
  if (s.outgoing_deadline && *s.outgoing_deadline <= expiry) {
    // Cleared first; `expire_inactive` then stores the next deadline, or none when no peer is
    // active any more.
    s.outgoing_deadline.reset();
    expire_inactive(s, expiry);
  }
  // Forgetting the armed time forces a reset of the fired timer on the next pass, even if the new
  // deadline were equal. The true result makes that pass happen at once, since the new deadline is
  // not yet polled here.
  s.armed_deadline.reset();
  return true;
}

// Applies one event to the state, chosen at compile time by its type. Once closed, the driver
// ignores packets, new peers and new devices, so nothing refills what `clear_device` emptied,
// while removals and table updates still go through.
void handle_event(TunDeviceDriverState& s, components::TunDeviceEvent&& event) {
  std::visit(
      [&](auto&& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, components::SendToPeer>) {
          if (s.closed) return;
          s.buffered_datagrams.push_back(
              OutboundPacket{std::move(e.route), e.peer, std::move(e.packet)});
        } else if constexpr (std::is_same_v<T, components::RoutePeer>) {
          if (e.worker) {
            if (s.closed) return;
            // The worker learns the current device from its own update channel; the agent core
            // forwards `ForwardTunDevice` when it announces the worker.
            auto shared = e.worker->shared_handle();
            // A peer announced again keeps its handle and with it any hold taken; just the
            // activity record is replaced by the new worker's.
            auto h = s.peer_handles.find(e.peer);
            if (shared && h == s.peer_handles.end())
              h = s.peer_handles.emplace(e.peer, PeerHandles{std::move(shared), nullptr, {}}).first;
            if (h != s.peer_handles.end()) h->second.record = node_peer_record(*e.worker);
            s.outgoing_communication.try_emplace(e.peer);
            s.known_peers.insert(e.peer);
            return;
          }
          drop_buffered_outbound(s, e.peer, "node peer removed");
          // `outgoing_deadline` may still stem from this peer. That costs one early timer:
          // `expire_inactive` finds no entry for it and works out the next deadline from the
          // others.
          s.outgoing_communication.erase(e.peer);
          s.network_communication.erase(e.peer);
          s.peer_handles.erase(e.peer);
          s.peer_connections.erase(e.peer);
          // Packets of this peer may still be in the send queue. With neither a handle nor a known
          // key left, `flush_send_queue` finds no connection and drops them.
          s.known_peers.erase(e.peer);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const RouteTable>>) {
          s.outbound_routes = std::move(e);
        } else if constexpr (std::is_same_v<
                                 T, std::shared_ptr<const std::set<components::Ipv4Addr>>>) {
          s.dns_addresses = std::move(e);
        } else if constexpr (std::is_same_v<
                                 T, std::shared_ptr<const components::DnsInterceptorSnapshot>>) {
          s.client_dns_snapshot = std::move(e);
        } else if constexpr (std::is_same_v<T, components::SetTunDevice>) {
          if (s.closed) return;
          // The reader is rebuilt with the device, since it holds its own reference to it and a
          // pool of its own. Packets read from the old device keep their stores alive by
          // themselves.
          s.device = std::move(e.device);
          if (s.device)
            s.reader = DeviceReader::create(s.device, s.mtu);
          else
            s.reader.reset();
        } else if constexpr (std::is_same_v<T, components::ReleaseTunDevice>) {
          s.closed = true;
          TunDeviceDriver::clear_device(s);
        }
      },
      std::move(event));
}

}  // namespace

// ---- driver -----------------------------------------------------------------------------------

void TunDeviceDriver::clear_device(TunDeviceDriverState& s) {
  // Releases everything that refers to a device, a connection or a peer; dropping the peer handles
  // also ends the outgoing holds kept in them. It can run more than once: release, the last handle
  // and each poll of a closed driver call it.
  s.device.reset();
  s.congested.reset();
  s.slow.clear();
  s.reader.reset();
  s.last_active.reset();
  s.trim_timer.reset();
  s.known_peers.clear();
  s.peer_handles.clear();
  s.peer_connections.clear();
  s.buffered_datagrams.clear();
  s.outbound_buffers.clear();
  s.network_communication.clear();
}

runtime::Poll<std::expected<void, tunkit::IoError>> TunDeviceDriver::poll(
    const SharedDriverState& state, runtime::Context& cx) {
  BASE_LOG_TRACE(kLog, "TunDeviceDriver poll called");
  // Held until the pass returns, so handle clones, drops and device queries from other threads
  // wait for the pass to end, and code called from here must not lock the state again.
  auto guard = state->lock();
  if (!guard) base::fatal("poll");
  auto& s = guard->get();
  using Out = std::expected<void, tunkit::IoError>;
  if (s.closed) {
    clear_device(s);
    return Out{};
  }
  if (!s.waker) s.waker = cx.waker();
  bool took_events = false;
  for (;;) {
    // All waiting events are applied before any packet moves, so the pass works with the newest
    // routes, peers and device. The loop ends on pending, which leaves the waker for the next
    // event.
    auto r = s.events.poll_recv(cx);
    if (r.is_pending()) break;
    // An empty value means that the senders are gone: no event can arrive any more, so the driver
    // closes as if it had been released.
    if (!r.value()) {
      s.closed = true;
      clear_device(s);
      break;
    }
    handle_event(s, std::move(*r.value()));
    took_events = true;
  }
  if (s.closed) return Out{};
  // One time for the whole pass: the stall bound, the quiet period and the once-per-pass reports
  // all compare against it.
  Instant now = s.runtime.now();
  if (took_events) s.last_active = now;
  auto sent = drive_transmit(s, now, cx);
  // A device error skips the timers of this pass; the task restarts the loop, and the next pass
  // serves them.
  if (!sent) return Out(std::unexpected(std::move(sent.error())));
  bool keep_going = sent->keep_going;
  if (service_timer(s, cx)) keep_going = true;
  service_quiet_trim(s, cx);
  BASE_LOG_TRACE(kLog, "TunDeviceDriver keep_going = {}", keep_going);
  if (s.handle_count == 0) {
    BASE_LOG_TRACE(kLog, "TunDeviceDriver ready");
    return Out{};
  }
  // Wakes itself and returns instead of looping, so that other tasks get to run and the state lock
  // is free between two passes.
  if (keep_going) cx.waker().wake_by_ref();
  BASE_LOG_TRACE(kLog, "TunDeviceDriver pending");
  return runtime::pending;
}

// Lets go of the failed device but keeps peers, connections and queued packets, so sending goes on
// while reading waits for a new SetTunDevice event. A closed driver yields no sink, so its failure
// goes unreported. The sink is returned, not called, because the lock is still held here.
AgentEventSink reset_after_driver_failure(const TunDeviceHandle& handle) {
  auto guard = handle.state()->lock();
  if (!guard) base::fatal("reset_after_driver_failure");
  auto& s = guard->get();
  if (s.closed) return nullptr;
  s.device.reset();
  s.reader.reset();
  s.waker.reset();
  return s.agent_events;
}

namespace {

runtime::Handle runtime_of(const TunDeviceHandle& handle) {
  auto guard = handle.state()->lock();
  if (!guard) base::fatal("poll");
  return (*guard)->runtime;
}

// The task body as a future: poll passes; after a failure pace, reset, report, go again.
class DriverTask {
 public:
  explicit DriverTask(TunDeviceHandle handle) : handle_(std::move(handle)) {}
  DriverTask(DriverTask&&) noexcept = default;
  // A task cancelled in the middle of a pass still holds two counted handles; both are dropped, or
  // the count would never reach zero.
  ~DriverTask() {
    if (pass_) pass_->drop();
    handle_.drop();
  }

  runtime::Poll<void> poll(runtime::Context& cx) {
    for (;;) {
      // While a restart is being paced the driver is not polled at all; the failure's text waits
      // in `error_` until `restart` reports it.
      if (pacing_) {
        if (pacing_->poll(cx).is_pending()) return runtime::pending;
        pacing_.reset();
        restart();
      }
      // The clone lasts for the whole run, across pending polls, so the count changes once per run
      // and not on each wake-up.
      if (!pass_) pass_ = handle_.clone();
      auto r = TunDeviceDriver::poll(pass_->state(), cx);
      if (r.is_pending()) return runtime::pending;
      pass_->drop();
      pass_.reset();
      if (r.value()) return runtime::ready;
      error_ = r.value().error().to_string();
      BASE_LOG_WARN(kLog, "TUN device driver failed; restarting event loop", kv("error", *error_));
      runtime::Handle runtime = runtime_of(handle_);
      Instant now = runtime.now();
      // At most one restart per second: after a restart at 10.0 s, a failure at 10.3 s waits until
      // 11.0 s. The first failure, or one a second or more after the last restart, is handled at
      // once.
      if (last_restart_ && now - *last_restart_ < std::chrono::seconds(1)) {
        BASE_LOG_DEBUG(kLog, "Pacing TUN device driver restart");
        pacing_.emplace(runtime, *last_restart_ + std::chrono::seconds(1));
        // Back to the top, where the new timer gets its first poll; returning pending without it
        // would leave nothing to wake the task.
        continue;
      }
      restart();
    }
  }

 private:
  void restart() {
    last_restart_ = runtime_of(handle_).now();
    // The state lock was released when the call returned, so the sink may itself take handles or
    // query the device. `error_` has to be set by now, and it is cleared just afterwards.
    if (auto sink = reset_after_driver_failure(handle_)) sink->tun_device_failed(*error_);
    error_.reset();
  }

  TunDeviceHandle handle_;
  std::optional<TunDeviceHandle> pass_;
  std::optional<Instant> last_restart_;
  std::optional<runtime::Sleep> pacing_;
  std::optional<std::string> error_;
};

}  // namespace

runtime::JoinHandle<void> spawn_tun_device_driver(const runtime::Handle& runtime,
                                                  TunDeviceHandle handle) {
  return runtime.spawn(DriverTask(std::move(handle)));
}

TunDeviceHandle TunDeviceDriver::create(const runtime::Handle& runtime,
                                        TunDeviceDriverConfig config) {
  // `config.events` is dereferenced and moved here, so it must be set. The state is then filled in
  // completely before the task is spawned, since the first poll may run on another thread at once.
  auto state = std::make_shared<base::PoisonMutex<TunDeviceDriverState>>(
      "TUN device driver state", runtime, std::move(*config.events));
  {
    auto guard = state->lock();
    auto& s = guard->get();
    s.firewall = std::move(config.firewall);
    s.outbound_routes = std::move(config.outbound_routes);
    s.dns_addresses = std::move(config.dns_addresses);
    s.dns_server = std::move(config.dns_server);
    s.mtu = config.mtu;
    s.device = std::move(config.device);
    // Without a device there is no reader either; the driver then serves events and queued sends
    // until SetTunDevice brings one.
    if (s.device) s.reader = DeviceReader::create(s.device, s.mtu);
    s.control_port = config.control_port;
    s.agent_events = std::move(config.agent_events);
    s.endpoint = std::move(config.endpoint);
    s.memory_trim = std::move(config.memory_trim);
  }
  // The caller keeps this handle and the task gets a counted clone, so either side can drop its
  // own without ending the other's.
  TunDeviceHandle first(state);
  (void)spawn_tun_device_driver(runtime, first.clone());
  return first;
}

std::string_view to_string(DatagramFailure f) {
  switch (f) {
    case DatagramFailure::TooLarge:
      return "datagram too large";
    case DatagramFailure::ConnectionLost:
      return "connection lost";
    case DatagramFailure::Unsupported:
      return "datagrams not carried by this connection";
  }
  // Reached only by a value outside the enumerators, for instance one cast from a number.
  return "unknown datagram failure";
}

}  // namespace tavrine_agent::agent::netif
