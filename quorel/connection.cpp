#include "quorel/connection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "quorel/path.hpp"
#include "quorel/streams.hpp"
#include "runtime/budget.hpp"

namespace quorel {
namespace {

constexpr const char* kLog = "quorel::connection";
constexpr const char* kUnwrap = "called `Result::unwrap()` on an `Err` value";

Transmit udp_transmit(const quorel_proto::Transmit& t, const std::vector<std::uint8_t>& buf) {
  Transmit out;
  out.destination = t.destination;
  out.src_ip = t.src_ip;
  if (t.ecn) out.ecn = static_cast<quorel_udp::EcnCodepoint>(static_cast<std::uint8_t>(*t.ecn));
  out.contents = std::span<const std::uint8_t>(buf.data(), std::min(t.size, buf.size()));
  out.segment_size = t.segment_size;
  out.hop_limit = t.hop_limit;
  return out;
}

ConnectionError io_error(const std::error_code& ec) {
  return ConnectionError::transport(
      quorel_proto::TransportError(quorel_proto::TransportErrorCode::INTERNAL_ERROR,
                                   fmt::format("I/O error: {}", ec.message())));
}

bool is_open(const quorel_proto::Connection& c) {
  return c.state().is_handshake() || c.state().is_established();
}

void wake_all(std::map<StreamId, runtime::Waker>& wakers) {
  auto taken = std::move(wakers);
  wakers.clear();
  for (auto& [id, w] : taken) w.wake();
}

// The driver task: awaits the driver, drops its reference (which may close the connection
// implicitly), then reports the sender's error.
runtime::Task<void> run_driver(ConnectionDriver driver) {
  std::optional<ConnectionDriver> d(std::move(driver));
  auto result = co_await *d;
  d.reset();
  if (!result) BASE_LOG_ERROR(kLog, "I/O error: {}", result.error().message());
}

}  // namespace

std::string SendDatagramError::to_string() const {
  switch (kind) {
    case Kind::ConnectionLost:
      return "connection lost";
    case Kind::UnsupportedByPeer:
      return "datagrams not supported by peer";
    case Kind::Disabled:
      return "datagram support disabled";
    case Kind::TooLarge:
      break;
  }
  return "datagram too large";
}

// ---- shared state ---------------------------------------------------------------------------

std::vector<quorel_proto::ConnectionDatagram> DatagramBatchPool::take() {
  std::lock_guard lock(mutex_);
  if (free_.empty()) return {};
  std::vector<quorel_proto::ConnectionDatagram> batch = std::move(free_.back());
  free_.pop_back();
  return batch;
}

void DatagramBatchPool::give(std::vector<quorel_proto::ConnectionDatagram>&& batch) {
  batch.clear();
  if (batch.capacity() == 0) return;
  std::lock_guard lock(mutex_);
  if (free_.size() < kMaxKept) free_.push_back(std::move(batch));
}

bool ReceiveBacklog::wait(const runtime::Waker& waker) {
  {
    std::lock_guard lock(mutex_);
    if (!waker_.will_wake(waker)) waker_ = waker;
  }
  waiting_.store(true, std::memory_order_seq_cst);
  if (count_.load(std::memory_order_seq_cst) >= kLimit / 2) return true;
  // Handled below the mark meanwhile: whoever clears the flag owns the wake.
  return !waiting_.exchange(false, std::memory_order_seq_cst);
}

void ReceiveBacklog::remove(std::size_t n) noexcept {
  const std::size_t left = count_.fetch_sub(n, std::memory_order_seq_cst) - n;
  if (left >= kLimit / 2 || !waiting_.load(std::memory_order_seq_cst)) return;
  if (!waiting_.exchange(false, std::memory_order_seq_cst)) return;
  runtime::Waker w;
  {
    std::lock_guard lock(mutex_);
    w = std::move(waker_);
  }
  w.wake();
}

void State::terminate(ConnectionError reason, ConnectionShared& shared) {
  error = std::move(reason);
  if (on_handshake_data) {
    (void)on_handshake_data->send(std::monostate{});
    on_handshake_data.reset();
  }
  wake_all(blocked_writers);
  wake_all(blocked_readers);
  shared.stream_budget_available[quorel_proto::dir_index(Dir::Uni)].notify_waiters();
  shared.stream_budget_available[quorel_proto::dir_index(Dir::Bi)].notify_waiters();
  shared.stream_incoming[quorel_proto::dir_index(Dir::Uni)].notify_waiters();
  shared.stream_incoming[quorel_proto::dir_index(Dir::Bi)].notify_waiters();
  {
    std::lock_guard lock(shared.inbox.mutex);
    shared.inbox.ended = true;
  }
  {
    // Sends ask the protocol from now on, and learn of the error; queued ones go nowhere.
    std::lock_guard lock(shared.outbox.mutex);
    shared.outbox.limit.reset();
    shared.outbox.queue.clear();
    shared.outbox.head = 0;
    shared.outbox.bytes = 0;
  }
  shared.datagram_received.notify_waiters();
  shared.datagram_send_space.notify_waiters();
  datagram_space_wanted.reset();
  if (on_connected) {
    (void)on_connected->send(false);
    on_connected.reset();
  }
  shared.closed.notify_waiters();
}

namespace {

std::size_t segment_of(const quorel_proto::Transmit& t) {
  return t.segment_size.value_or(t.size);
}

// What a quiet connection's send buffers keep at least: room for one datagram at the usual
// MTUs, so that a connection sending small and full-sized datagrams by turns keeps its room.
constexpr std::size_t kKeptSendRoom = 1500;
constexpr std::uint32_t kLoneBatchesBeforeTrim = 8;

// The send buffers of quiet connections, between their polls. A poll takes the pair it needs and
// gives it back when it is done, so each worker thread keeps about one pair however many idle
// connections it drives, where each connection kept its own.
struct SpareSendBuffers {
  static constexpr std::size_t kMax = 8;
  std::array<std::vector<std::uint8_t>, kMax> kept;
  std::size_t count = 0;
};
thread_local SpareSendBuffers t_spare_send_buffers;

std::size_t segments_in(const quorel_proto::Transmit& t) {
  const std::size_t seg = segment_of(t);
  return seg == 0 ? 1 : (t.size + seg - 1) / seg;
}

// Every datagram but the last of a batch has the segment size; a shorter one ends it.
bool ends_batch(const quorel_proto::Transmit& t) {
  const std::size_t seg = segment_of(t);
  return seg == 0 || t.size % seg != 0;
}

// Moves what the protocol received into the inbox; how many it moved. Beyond the receive
// window the oldest go, as in the protocol's own queue.
std::size_t hand_on_datagrams(State& s, DatagramInbox& inbox) {
  const std::uint64_t window = s.inner->transport_config().datagram_receive_buffer_size.value_or(0);
  std::size_t moved = 0;
  std::lock_guard lock(inbox.mutex);
  while (std::optional<Bytes> d = s.inner->recv_datagram()) {
    ++moved;
    while (!inbox.queue.empty() && inbox.bytes + d->size() > window) {
      BASE_LOG_DEBUG(kLog, "dropping stale datagram");
      inbox.bytes -= inbox.queue.front().size();
      inbox.queue.pop_front();
    }
    inbox.bytes += d->size();
    inbox.queue.push_back(std::move(*d));
  }
  if (moved > 0) s.datagrams_moved = true;
  return moved;
}

void wake_datagram_watcher(ConnectionShared& shared) {
  if (!shared.datagram_watched.load() || !shared.datagram_watched.exchange(false)) return;
  runtime::Waker watcher;
  {
    std::lock_guard lock(shared.datagram_watch_mutex);
    watcher = std::move(shared.datagram_watcher);
  }
  watcher.wake();
}

std::optional<Bytes> take_datagram(DatagramInbox& inbox) {
  if (inbox.queue.empty()) return std::nullopt;
  Bytes d = std::move(inbox.queue.front());
  inbox.queue.pop_front();
  inbox.bytes -= d.size();
  return d;
}

}  // namespace

std::optional<quorel_proto::Transmit> State::next_batch(Instant now, std::size_t max_segments) {
  std::optional<quorel_proto::Transmit> batch;
  if (!held_transmit && lone_batches >= kLoneBatchesBeforeTrim) {
    const std::size_t keep = std::max(kKeptSendRoom, lone_room);
    lone_batches = 0;
    lone_room = 0;
    for (auto* b : {&send_buffer, &held_buffer}) {
      if (b->capacity() <= keep) continue;
      std::vector<std::uint8_t> fit;
      fit.reserve(keep);
      b->swap(fit);
    }
  }
  if (held_transmit) {
    batch = std::exchange(held_transmit, std::nullopt);
    std::swap(send_buffer, held_buffer);
    send_buffer.resize(batch->size);
  }
  bool closed = batch && ends_batch(*batch);
  std::size_t segments = batch ? segments_in(*batch) : 0;
  batch_drained = false;
  while (!closed && segments < max_segments) {
    std::optional<quorel_proto::Transmit> next =
        inner->poll_transmit(now, max_segments - segments, held_buffer);
    if (!next) {
      batch_drained = true;
      break;
    }
    if (!batch) {
      batch = next;
      std::swap(send_buffer, held_buffer);
      send_buffer.resize(batch->size);
      segments = segments_in(*batch);
      closed = ends_batch(*batch);
      continue;
    }
    const std::size_t seg = segment_of(*batch);
    const bool joins = next->destination == batch->destination && next->src_ip == batch->src_ip &&
                       next->ecn == batch->ecn && next->hop_limit == batch->hop_limit &&
                       batch->size + next->size <= quorel_proto::kMaxTransmitBytes &&
                       (segment_of(*next) == seg || (!next->segment_size && next->size < seg));
    if (!joins) {
      held_transmit = next;
      break;
    }
    send_buffer.insert(send_buffer.end(), held_buffer.begin(),
                       held_buffer.begin() + static_cast<std::ptrdiff_t>(next->size));
    batch->size += next->size;
    batch->segment_size = seg;
    segments += segments_in(*next);
    closed = ends_batch(*batch);
  }
  if (batch && segments > 1 && batch->size > kKeptSendRoom) {
    lone_batches = 0;
    lone_room = 0;
  } else if (batch) {
    ++lone_batches;
    lone_room = std::max(lone_room, batch->size);
  }
  return batch;
}

void State::take_send_buffers() {
  SpareSendBuffers& spare = t_spare_send_buffers;
  for (auto* b : {&send_buffer, &held_buffer}) {
    if (b->capacity() != 0 || spare.count == 0) continue;
    b->swap(spare.kept[--spare.count]);
  }
}

void State::give_back_send_buffers() {
  if (buffered_transmit || held_transmit) return;
  // Only the room of one datagram: a burst's batches stay with the connection that sends them
  // until its lone sends have trimmed them back.
  if (send_buffer.capacity() > kKeptSendRoom || held_buffer.capacity() > kKeptSendRoom) return;
  SpareSendBuffers& spare = t_spare_send_buffers;
  for (auto* b : {&send_buffer, &held_buffer}) {
    if (b->capacity() == 0) continue;
    if (spare.count == SpareSendBuffers::kMax) {
      std::vector<std::uint8_t>().swap(*b);
      continue;
    }
    // Room for a full-sized datagram, once per buffer: a pair taken later fits whatever it sends.
    if (b->capacity() < kKeptSendRoom) b->reserve(kKeptSendRoom);
    b->clear();
    spare.kept[spare.count++].swap(*b);
  }
}

void State::release_datagram_room(ConnectionShared& shared) {
  bool released = true;
  {
    std::lock_guard lock(shared.inbox.mutex);
    released = shared.inbox.queue.empty();
    shared.inbox.queue.release();
  }
  {
    std::lock_guard lock(shared.outbox.mutex);
    if (shared.outbox.empty()) {
      std::vector<Bytes>().swap(shared.outbox.queue);
      shared.outbox.head = 0;
    } else {
      released = false;
    }
  }
  std::vector<Bytes>().swap(outbox_batch);
  // What is still queued keeps its room; a later poll looks again.
  if (released) datagrams_moved_at.reset();
}

bool State::take_outbox(DatagramOutbox& outbox) {
  std::size_t head;
  {
    std::lock_guard lock(outbox.mutex);
    if (outbox.empty()) return false;
    datagrams_moved = true;
    outbox_batch.swap(outbox.queue);
    head = std::exchange(outbox.head, 0);
    outbox.bytes = 0;
  }
  const std::span<const Bytes> batch = std::span<const Bytes>(outbox_batch).subspan(head);
  // The limit the senders checked against may have shrunk since (a smaller path MTU): those that
  // no longer fit go, as the protocol drops its own queued ones then.
  if (!inner->send_datagrams(batch, true)) {
    for (const Bytes& d : batch) (void)inner->send_datagram(d, true);
  }
  outbox_batch.clear();
  return true;
}

ConnectionInner::Guard ConnectionInner::lock() {
  auto g = state_.lock();
  if (!g) base::fatal(kUnwrap);
  return std::move(*g);
}

std::optional<PathStatus> ConnectionInner::path_status(PathId id) {
  auto g = lock();
  auto s = g->inner->path_status(id);
  if (!s) return std::nullopt;
  return *s;
}

ConnectionInner::~ConnectionInner() {
  // The endpoint forgets a connection on Drained; one dropped before it drained has to be
  // reported here, together with the Draining that keeps the endpoint's count of open
  // connections right.
  auto g = state_.lock_ignoring_poison();
  State& s = *g;
  if (!s.inner || s.inner->is_drained()) return;
  if (!s.draining_reported)
    (void)s.endpoint_events.send(
        TaggedEndpointEvent{s.handle, s.registration, EndpointEvent{EndpointEvent::Draining{}}});
  (void)s.endpoint_events.send(
      TaggedEndpointEvent{s.handle, s.registration, EndpointEvent{EndpointEvent::Drained{}}});
}

void ConnectionRef::release() noexcept {
  if (!inner_) return;
  std::shared_ptr<ConnectionInner> inner = std::move(inner_);
  std::int64_t before = inner->handle_count.fetch_sub(1, std::memory_order_acq_rel);
  if (before > 1) return;
  auto g = inner->lock();
  State& s = *g;
  if (!is_open(*s.inner)) return;
  Instant now = s.runtime->now();
  s.inner->close(now, VarInt::from_u32(0), Bytes());
  s.terminate(ConnectionError::locally_closed(), inner->shared);
  s.wake_driver();
}

Connecting ConnectionRef::create(ConnectionHandle handle, std::uint64_t registration,
                                 std::unique_ptr<quorel_proto::Connection> conn,
                                 EndpointEventSender endpoint_events,
                                 runtime::mpsc::Receiver<ConnectionEvent> conn_events,
                                 std::shared_ptr<DatagramBatchPool> datagram_batches,
                                 std::unique_ptr<RuntimeUdpSender> sender,
                                 std::shared_ptr<Runtime> runtime) {
  auto [hs_tx, hs_rx] = runtime::oneshot::channel<std::monostate>();
  auto [c_tx, c_rx] = runtime::oneshot::channel<bool>();
  State st{
      .inner = std::move(conn),
      .handle = handle,
      .registration = registration,
      .driver = {},
      .on_handshake_data = std::move(hs_tx),
      .on_connected = std::move(c_tx),
      .connected = false,
      .error = std::nullopt,
      .conn_events = std::move(conn_events),
      .datagram_batches = std::move(datagram_batches),
      .endpoint_events = std::move(endpoint_events),
      .sender = std::move(sender),
      .runtime = runtime,
      .send_buffer = {},
      .buffered_transmit = std::nullopt,
      .timer = nullptr,
      .timer_deadline = std::nullopt,
      .blocked_writers = {},
      .blocked_readers = {},
      .open_path_signals = {},
      .path_handles = {},
      .kept_path_stats = {},
      .path_events = runtime::broadcast::channel<PathEvent>(kEventChannelCapacity).first,
      .nat_traversal_updates =
          runtime::broadcast::channel<NatTraversalEvent>(kEventChannelCapacity).first,
      .draining_reported = false,
  };
  auto inner = std::make_shared<ConnectionInner>(std::move(st));
  ConnectionRef first = ConnectionRef::first(inner);
  ConnectionRef driver_ref = first;
  runtime->spawn(run_driver(ConnectionDriver(std::move(driver_ref))));
  return Connecting(std::move(first), std::move(c_rx), std::move(hs_rx));
}

// ---- the driver -----------------------------------------------------------------------------

runtime::Poll<std::expected<void, std::error_code>> ConnectionDriver::poll(runtime::Context& cx) {
  using Out = std::expected<void, std::error_code>;
  auto guard = conn_->lock();
  State& s = *guard;
  ConnectionShared& shared = conn_->shared;
  // Under the lock, so that a reading of the activity taken after the count is current for it.
  shared.drives.fetch_add(1);
  BASE_LOG_SPAN(drive_span, ::base::log::Level::Debug, kLog, "drive",
                ::base::log::kv("id", s.handle.value));
  bool keep_going = false;

  // Connection events, until the channel has nothing more for now. The channel also says so once
  // this task's share of a poll is spent (runtime/budget.hpp): a burst of received datagrams
  // handled in one go would fill the datagram receive queue past its window before the reader
  // runs, and the queue would drop the oldest.
  bool handled_events = false;
  std::size_t events_taken = 0;
  for (;;) {
    auto r = s.conn_events.poll_recv(cx);
    if (r.is_pending()) break;
    handled_events = true;
    ++events_taken;
    if (!r.value()) {
      s.terminate(ConnectionError::transport(
                      quorel_proto::TransportError(quorel_proto::TransportErrorCode::INTERNAL_ERROR,
                                                   "endpoint driver future was dropped")),
                  shared);
      return Out();
    }
    ConnectionEvent& ev = *r.value();
    if (auto* c = std::get_if<ConnectionEvent::Close>(&ev.v)) {
      s.inner->close(s.runtime->now(), c->error_code, std::move(c->reason));
      s.terminate(ConnectionError::locally_closed(), shared);
      s.wake_driver();
      keep_going = true;
    } else if (auto* p = std::get_if<ConnectionEvent::Proto>(&ev.v)) {
      s.inner->handle_event(std::move(p->event));
    } else if (auto* b = std::get_if<ConnectionEvent::Datagrams>(&ev.v)) {
      for (quorel_proto::ConnectionDatagram& d : b->datagrams)
        s.inner->handle_datagram(std::move(d));
      // The channel counted the batch as one value; the other datagrams spend the task's share
      // too, so that a poll takes no more datagrams than it would one event each.
      const std::size_t extra = b->datagrams.empty() ? 0 : b->datagrams.size() - 1;
      s.datagram_batches->give(std::move(b->datagrams));
      bool spent = false;
      for (std::size_t i = 0; i < extra && !spent; ++i) spent = !runtime::consume_budget(cx);
      if (spent) break;
    } else if (auto* n = std::get_if<ConnectionEvent::NetworkChange>(&ev.v)) {
      s.inner->handle_network_change(n->hint.get(), s.runtime->now());
    }
  }

  if (handled_events) s.inner->release_receive_storage();

  // The reader may take what arrived while this poll goes on to send.
  const std::size_t handed_on = hand_on_datagrams(s, shared.inbox);
  if (handed_on > 0) shared.datagram_received.notify_waiters();
  // A reader woken for a few datagrams passes them on (to a TUN device, say) while this driver
  // waits a turn behind it, when all it would send is what the protocol owes: an acknowledgement
  // sent first would hold each of them up by a send.
  if (handed_on > 0 && handed_on <= kFewDatagrams && !s.yielded_to_reader && !s.buffered_transmit) {
    bool outbox_empty;
    {
      std::lock_guard lock(shared.outbox.mutex);
      outbox_empty = shared.outbox.empty();
    }
    if (outbox_empty) {
      s.yielded_to_reader = true;
      cx.waker().wake_by_ref();
      return runtime::pending;
    }
  }
  s.yielded_to_reader = false;

  // One clock read serves the transmit and the timer check: a deadline that passes in between
  // is caught by the runtime timer's own poll below.
  const Instant now = s.runtime->now();

  if (events_taken > kQuietEvents) {
    s.events_burst_at = now;
  } else if (s.events_burst_at && now - *s.events_burst_at >= kQuietBeforeShrink) [[unlikely]] {
    s.conn_events.shrink_to(kQuietEvents);
    s.events_burst_at.reset();
  }
  const bool datagrams_moved = s.datagrams_moved;
  if (s.datagrams_moved) {
    s.datagrams_moved = false;
    s.datagrams_moved_at = now;
  } else if (s.datagrams_moved_at && now - *s.datagrams_moved_at >= kQuietBeforeShrink)
      [[unlikely]] {
    s.release_datagram_room(shared);
  }

  // A deadline that has come is handled before the transmit, so that what it owes (a keep-alive,
  // an acknowledgement, a probe) goes out in this poll: handled after it, the woken driver polled
  // itself once more only to send that.
  if (std::optional<Instant> deadline = s.inner->poll_timeout(); deadline && now >= *deadline) {
    s.inner->handle_timeout(now);
    s.timer_deadline.reset();
  }

  // Transmit, up to the datagram budget; datagrams queued meanwhile go in the same poll.
  {
    std::size_t max_segments = std::min(s.sender->max_transmit_segments(), kMaxTransmitSegments);
    std::size_t count = 0;
    s.take_send_buffers();
    s.take_outbox(shared.outbox);
    // The last batch's poll found nothing more at `now`, and only its send has run since: asked
    // again, the protocol would find nothing too. Datagrams taken from the outbox are news.
    bool drained = false;
    for (;;) {
      quorel_proto::Transmit t;
      if (s.buffered_transmit) {
        t = *std::exchange(s.buffered_transmit, std::nullopt);
      } else {
        std::optional<quorel_proto::Transmit> next;
        if (!drained) next = s.next_batch(now, max_segments);
        if (!next && s.take_outbox(shared.outbox)) next = s.next_batch(now, max_segments);
        if (!next) break;
        drained = s.batch_drained;
        t = *next;
        count += segments_in(t);
      }
      auto sent = s.sender->poll_send(udp_transmit(t, s.send_buffer), cx);
      if (sent.is_pending()) {
        s.buffered_transmit = t;
        break;
      }
      if (!sent.value()) {
        // The socket is unusable: end the connection with that error, so that every handle
        // waiting on it is released instead of waiting for a driver that is gone.
        s.terminate(io_error(sent.value().error()), shared);
        return Out(std::unexpected(sent.value().error()));
      }
      if (count >= kMaxTransmitDatagrams) {
        keep_going = true;
        break;
      }
    }
    s.give_back_send_buffers();
  }
  if (datagrams_moved || s.datagrams_moved) wake_datagram_watcher(shared);

  // Timer. The runtime timer follows the protocol's deadline, later as well as earlier; only
  // the deadline it is armed for already is not set again.
  if (std::optional<Instant> deadline = s.inner->poll_timeout()) {
    if (now >= *deadline) {
      s.inner->handle_timeout(now);
      s.timer_deadline.reset();
      keep_going = true;
    } else {
      if (!s.timer) {
        s.timer = s.runtime->new_timer(*deadline);
      } else if (s.timer_deadline != deadline) {
        s.timer->reset(*deadline);
      }
      s.timer_deadline = deadline;
      if (s.timer->poll(cx).is_ready()) {
        s.inner->handle_timeout(s.runtime->now());
        s.timer_deadline.reset();
        keep_going = true;
      }
    }
  } else {
    s.timer_deadline.reset();
  }

  // Endpoint events.
  while (std::optional<EndpointEvent> e = s.inner->poll_endpoint_events()) {
    if (std::holds_alternative<EndpointEvent::Draining>(e->v)) s.draining_reported = true;
    (void)s.endpoint_events.send(TaggedEndpointEvent{s.handle, s.registration, std::move(*e)});
  }

  // Application events.
  while (std::optional<quorel_proto::Event> e = s.inner->poll()) {
    using E = quorel_proto::Event;
    std::visit(
        [&](auto& ev) {
          using T = std::decay_t<decltype(ev)>;
          if constexpr (std::is_same_v<T, E::HandshakeDataReady>) {
            if (s.on_handshake_data) {
              (void)s.on_handshake_data->send(std::monostate{});
              s.on_handshake_data.reset();
            }
          } else if constexpr (std::is_same_v<T, E::Connected>) {
            s.connected = true;
            if (s.on_connected) {
              (void)s.on_connected->send(s.inner->accepted_0rtt());
              s.on_connected.reset();
            }
            if (s.inner->is_client() && !s.inner->accepted_0rtt()) {
              // Waiting 0-RTT stream operations fail at once.
              wake_all(s.blocked_writers);
              wake_all(s.blocked_readers);
            }
          } else if constexpr (std::is_same_v<T, E::ConnectionLost>) {
            s.terminate(ev.reason, shared);
          } else if constexpr (std::is_same_v<T, quorel_proto::StreamEvent>) {
            using K = quorel_proto::StreamEvent::Kind;
            auto wake_one = [](std::map<StreamId, runtime::Waker>& m, StreamId id) {
              auto it = m.find(id);
              if (it == m.end()) return;
              runtime::Waker w = std::move(it->second);
              m.erase(it);
              w.wake();
            };
            switch (ev.kind) {
              case K::Opened:
                shared.stream_incoming[quorel_proto::dir_index(ev.dir)].notify_waiters();
                break;
              case K::Readable:
                wake_one(s.blocked_readers, ev.id);
                break;
              case K::Writable:
              case K::Stopped:
                wake_one(s.blocked_writers, ev.id);
                break;
              case K::Finished:
                break;
              case K::Available:
                shared.stream_budget_available[quorel_proto::dir_index(ev.dir)].notify_waiters();
                break;
            }
          } else if constexpr (std::is_same_v<T, E::DatagramReceived>) {
            // Mostly handed on and announced already, after the receive above.
            if (hand_on_datagrams(s, shared.inbox)) shared.datagram_received.notify_waiters();
          } else if constexpr (std::is_same_v<T, E::DatagramsUnblocked> ||
                               std::is_same_v<T, E::HandshakeConfirmed>) {
            // Every datagram send here drops old datagrams instead of blocking.
          } else if constexpr (std::is_same_v<T, PathEvent>) {
            std::visit(
                [&](auto& pe) {
                  using P = std::decay_t<decltype(pe)>;
                  if constexpr (std::is_same_v<P, PathEvent::Established>) {
                    (void)s.path_events.send(PathEvent{pe});
                    if (auto it = s.open_path_signals.find(pe.id.value);
                        it != s.open_path_signals.end()) {
                      it->second.send(std::optional<OpenPathResult>(OpenPathResult()));
                      s.open_path_signals.erase(it);
                    }
                  } else if constexpr (std::is_same_v<P, PathEvent::Abandoned>) {
                    if (auto it = s.open_path_signals.find(pe.id.value);
                        it != s.open_path_signals.end()) {
                      it->second.send(std::optional<OpenPathResult>(
                          std::unexpected(PathError(PathError::Kind::ValidationFailed))));
                      s.open_path_signals.erase(it);
                    }
                    (void)s.path_events.send(PathEvent{pe});
                  } else if constexpr (std::is_same_v<P, PathEvent::Discarded>) {
                    if (s.path_handles.count(pe.id.value) && pe.path_stats)
                      s.kept_path_stats[pe.id.value] = *pe.path_stats;
                    (void)s.path_events.send(PathEvent{pe});
                  } else {
                    (void)s.path_events.send(PathEvent{pe});
                  }
                },
                ev.v);
          } else if constexpr (std::is_same_v<T, NatTraversalEvent>) {
            (void)s.nat_traversal_updates.send(ev);
          }
        },
        e->v);
  }

  // Datagram senders waiting for room: woken once per poll at most, and only when the room they
  // asked for is there, so that a steady sender is not woken for every datagram sent. A queue
  // bound by windows may have shrunk below what one asked for since: then the whole of it.
  if (s.datagram_space_wanted &&
      s.datagram_send_buffer_space(shared.outbox) >=
          std::min(*s.datagram_space_wanted, s.inner->datagram_send_bound())) {
    s.datagram_space_wanted.reset();
    shared.datagram_send_space.notify_waiters();
  }

  if (s.inner->is_drained()) {
    if (!s.error)
      base::fatal(
          "internal error: entered unreachable code: drained connections always have an error");
    // Events still queued, and those sent until the endpoint forgets this connection, go now:
    // the datagrams among them would otherwise hold the endpoint's receive backlog for as long
    // as a handle keeps this state.
    { auto unread = std::move(s.conn_events); }
    return Out();
  }
  {
    // What a send may take without the state lock until the next poll. A datagram queued after
    // the last look above finds the waker here, or keeps the driver going.
    const quorel_proto::TransportConfig& config = s.inner->transport_config();
    const std::uint64_t bound = s.inner->datagram_send_bound();
    std::optional<std::uint64_t> limit;
    if (s.connected && !s.error && config.datagram_receive_buffer_size) {
      limit = s.inner->max_datagram_size();
      if (limit) limit = std::min(*limit, bound);
    }
    std::lock_guard lock(shared.outbox.mutex);
    shared.outbox.limit = limit;
    shared.outbox.capacity = bound;
    shared.outbox.protocol_bytes = s.inner->datagrams().outgoing_total();
    if (!shared.outbox.empty()) {
      keep_going = true;
    } else if (!keep_going) {
      shared.outbox.driver = cx.waker();
    }
  }
  if (keep_going) {
    cx.waker().wake_by_ref();
  } else {
    s.driver = cx.waker();
  }
  return runtime::pending;
}

// ---- establishment --------------------------------------------------------------------------

runtime::Poll<bool> ZeroRttAcceptance::poll(runtime::Context& cx) {
  auto r = rx_.poll(cx);
  if (r.is_pending()) return runtime::pending;
  return r.value().value_or(false);
}

runtime::Poll<std::expected<Connection, ConnectionError>> Connecting::poll(runtime::Context& cx) {
  using Out = std::expected<Connection, ConnectionError>;
  auto r = connected_.poll(cx);
  if (r.is_pending()) return runtime::pending;
  if (!conn_) base::fatal(kUnwrap);
  ConnectionRef conn = std::move(*conn_);
  conn_.reset();
  std::optional<ConnectionError> err;
  {
    auto g = conn->lock();
    if (g->connected) return Out(Connection(std::move(conn)));
    if (!g->error) base::fatal("connected signaled without connection success or error");
    err = *g->error;
  }
  return Out(std::unexpected(std::move(*err)));
}

std::expected<std::pair<Connection, ZeroRttAcceptance>, Connecting> Connecting::into_0rtt() && {
  bool possible;
  {
    auto g = (*conn_)->lock();
    possible = g->inner->zero_rtt_enabled() || !g->inner->is_client();
  }
  if (!possible) return std::unexpected(std::move(*this));
  if (!conn_) base::fatal(kUnwrap);
  ConnectionRef conn = std::move(*conn_);
  conn_.reset();
  handshake_data_.reset();
  return std::pair<Connection, ZeroRttAcceptance>(Connection(std::move(conn)),
                                                  ZeroRttAcceptance(std::move(connected_)));
}

std::optional<quorel_proto::SocketAddr> Connecting::remote_address() const {
  if (!conn_) return std::nullopt;
  auto g = (*conn_)->lock();
  auto p = g->inner->path_addresses(PathId{0});
  if (!p) return std::nullopt;
  return p->remote;
}

// ---- the handle -----------------------------------------------------------------------------

void Connection::close(VarInt error_code, std::span<const std::uint8_t> reason) {
  auto g = conn_->lock();
  Bytes r = Bytes::copy_from(reason);
  g->inner->close(g->runtime->now(), error_code, std::move(r));
  g->terminate(ConnectionError::locally_closed(), conn_->shared);
  g->wake_driver();
}

runtime::Poll<ConnectionError> Connection::poll_closed(
    runtime::Context& cx, std::optional<runtime::Notified>& wait) const {
  auto g = conn_->lock();
  if (g->error) return *g->error;
  if (!wait) wait.emplace(conn_->shared.closed.notified());
  rearm(conn_->shared.closed, *wait, cx);
  return runtime::pending;
}

std::optional<ConnectionError> Connection::close_reason() const {
  auto g = conn_->lock();
  return g->error;
}

quorel_proto::ConnectionStats Connection::stats() const {
  auto g = conn_->lock();
  return g->inner->stats();
}

std::uint64_t Connection::udp_rx_datagrams() const {
  auto g = conn_->lock();
  return g->inner->udp_rx_datagrams();
}

std::optional<quorel_proto::crypto::PeerIdentity> Connection::peer_identity() const {
  auto g = conn_->lock();
  return g->inner->crypto_session().peer_identity();
}

bool Connection::is_server_side() const {
  auto g = conn_->lock();
  return !g->inner->is_client();
}

std::optional<std::uint64_t> Connection::max_datagram_size() const {
  auto g = conn_->lock();
  return g->inner->max_datagram_size();
}

std::optional<quorel_proto::SocketAddr> Connection::remote_address() const {
  auto g = conn_->lock();
  for (PathId id : g->inner->path_ids()) {
    if (auto p = g->inner->path_addresses(id)) return p->remote;
  }
  return std::nullopt;
}

namespace {
SendDatagramError map_datagram_error(const quorel_proto::SendDatagramError& e) {
  using K = quorel_proto::SendDatagramError::Kind;
  switch (e.kind) {
    case K::UnsupportedByPeer:
      return SendDatagramError{SendDatagramError::Kind::UnsupportedByPeer, std::nullopt};
    case K::Disabled:
      return SendDatagramError{SendDatagramError::Kind::Disabled, std::nullopt};
    case K::TooLarge:
      return SendDatagramError{SendDatagramError::Kind::TooLarge, std::nullopt};
    case K::Blocked:
      break;
  }
  base::fatal("internal error: entered unreachable code");
}
}  // namespace

namespace {
// Queues `payloads` in the outbox when each fits the limit the driver gave; false when they must
// go through the protocol instead. The oldest queued make room, as in the protocol's queue.
bool queue_in_outbox(DatagramOutbox& outbox, std::span<const Bytes> payloads) {
  runtime::Waker driver;
  {
    std::lock_guard lock(outbox.mutex);
    if (!outbox.limit) return false;
    for (const Bytes& p : payloads) {
      if (p.size() > *outbox.limit) return false;
    }
    for (const Bytes& p : payloads) {
      while (!outbox.empty() && outbox.bytes + p.size() > outbox.capacity) {
        outbox.bytes -= outbox.queue[outbox.head].size();
        outbox.queue[outbox.head++] = Bytes();
      }
      outbox.bytes += p.size();
      outbox.queue.push_back(p);
    }
    // A driver kept from running long would otherwise leave the dropped ones piling up.
    if (outbox.head > outbox.queue.size() / 2) {
      outbox.queue.erase(outbox.queue.begin(),
                         outbox.queue.begin() + static_cast<std::ptrdiff_t>(outbox.head));
      outbox.head = 0;
    }
    driver = std::move(outbox.driver);
  }
  driver.wake();
  return true;
}
}  // namespace

std::expected<void, SendDatagramError> Connection::send_datagram(Bytes payload) {
  if (queue_in_outbox(conn_->shared.outbox, std::span<const Bytes>(&payload, 1))) return {};
  std::expected<void, SendDatagramError> out;
  runtime::Waker driver;
  {
    auto g = conn_->lock();
    if (g->error) {
      out = std::unexpected(SendDatagramError{SendDatagramError::Kind::ConnectionLost, g->error});
    } else {
      // Behind what the outbox holds, in the order of the sends.
      g->take_outbox(conn_->shared.outbox);
      if (auto r = g->inner->send_datagram(std::move(payload), true); !r)
        out = std::unexpected(map_datagram_error(r.error()));
      else
        g->datagrams_moved = true;
    }
    driver = g->take_driver();
  }
  driver.wake();
  return out;
}

std::expected<std::size_t, SendDatagramError> Connection::send_datagrams(
    std::span<const Bytes> payloads) {
  if (payloads.empty()) return 0;
  if (queue_in_outbox(conn_->shared.outbox, payloads)) return payloads.size();
  std::expected<std::size_t, SendDatagramError> out(0);
  runtime::Waker driver;
  {
    auto g = conn_->lock();
    if (g->error) {
      out = std::unexpected(SendDatagramError{SendDatagramError::Kind::ConnectionLost, g->error});
    } else {
      g->take_outbox(conn_->shared.outbox);
      if (auto r = g->inner->send_datagrams(payloads, true); !r) {
        out = std::unexpected(map_datagram_error(r.error()));
      } else {
        out = *r;
        g->datagrams_moved = true;
      }
    }
    driver = g->take_driver();
  }
  driver.wake();
  return out;
}

std::uint64_t Connection::datagram_send_buffer_space() const {
  {
    DatagramOutbox& outbox = conn_->shared.outbox;
    std::lock_guard lock(outbox.mutex);
    if (outbox.limit) {
      const std::uint64_t queued = outbox.protocol_bytes + outbox.bytes;
      return outbox.capacity - std::min(outbox.capacity, queued);
    }
  }
  auto g = conn_->lock();
  return g->datagram_send_buffer_space(conn_->shared.outbox);
}

std::size_t Connection::event_queue_room() const {
  auto g = conn_->lock();
  return g->conn_events.queue_capacity();
}

std::size_t Connection::datagram_inbox_room() const {
  std::lock_guard lock(conn_->shared.inbox.mutex);
  return conn_->shared.inbox.queue.capacity();
}

std::size_t Connection::datagram_outbox_room() const {
  auto g = conn_->lock();
  std::lock_guard lock(conn_->shared.outbox.mutex);
  return conn_->shared.outbox.queue.capacity() + g->outbox_batch.capacity();
}

std::size_t Connection::send_buffer_room() const {
  auto g = conn_->lock();
  return g->send_buffer.capacity() + g->held_buffer.capacity();
}

quorel_proto::PathsActivity Connection::paths_activity() const {
  auto g = conn_->lock();
  return g->inner->paths_activity();
}

std::uint64_t Connection::drives() const {
  return conn_->shared.drives.load(std::memory_order_relaxed);
}

bool Connection::watch_datagrams(std::uint64_t seen, const runtime::Waker& waker) const {
  ConnectionShared& shared = conn_->shared;
  {
    std::lock_guard lock(shared.datagram_watch_mutex);
    if (!shared.datagram_watcher.will_wake(waker)) shared.datagram_watcher = waker;
  }
  // Sequentially consistent with the poll's count and its look at the flag: of a poll and a
  // watch that come together, one sees the other.
  shared.datagram_watched.store(true);
  return shared.drives.load() == seen;
}

runtime::Poll<std::expected<std::uint64_t, ConnectionError>> Connection::poll_datagram_send_space(
    runtime::Context& cx, std::uint64_t bytes, runtime::Notified& wait) const {
  using Out = std::expected<std::uint64_t, ConnectionError>;
  auto g = conn_->lock();
  if (g->error) return Out(std::unexpected(*g->error));
  const std::uint64_t want = std::min(bytes, g->inner->datagram_send_bound());
  const std::uint64_t room = g->datagram_send_buffer_space(conn_->shared.outbox);
  if (room >= want) return Out(room);
  g->datagram_space_wanted = std::min(g->datagram_space_wanted.value_or(want), want);
  rearm(conn_->shared.datagram_send_space, wait, cx);
  return runtime::pending;
}

runtime::Poll<std::expected<Bytes, ConnectionError>> Connection::poll_read_datagram(
    runtime::Context& cx, runtime::Notified& wait) const {
  using Out = std::expected<Bytes, ConnectionError>;
  {
    std::lock_guard lock(conn_->shared.inbox.mutex);
    if (std::optional<Bytes> d = take_datagram(conn_->shared.inbox)) return Out(std::move(*d));
    // Before the inbox lock goes: a datagram handed on after this wakes the reader.
    rearm(conn_->shared.datagram_received, wait, cx);
    if (!conn_->shared.inbox.ended) return runtime::pending;
  }
  // What a driver that stopped early left with the protocol, then the error.
  auto g = conn_->lock();
  if (std::optional<Bytes> d = g->inner->recv_datagram()) return Out(std::move(*d));
  if (g->error) return Out(std::unexpected(*g->error));
  return runtime::pending;
}

runtime::Poll<std::expected<std::size_t, ConnectionError>> Connection::poll_read_datagrams(
    runtime::Context& cx, std::span<Bytes> slots, runtime::Notified& wait) const {
  using Out = std::expected<std::size_t, ConnectionError>;
  if (slots.empty()) return Out(0);
  std::size_t n = 0;
  {
    std::lock_guard lock(conn_->shared.inbox.mutex);
    while (n < slots.size()) {
      std::optional<Bytes> d = take_datagram(conn_->shared.inbox);
      if (!d) break;
      slots[n++] = std::move(*d);
    }
    if (n > 0) return Out(n);
    rearm(conn_->shared.datagram_received, wait, cx);
    // While the driver runs it hands on all it receives; only once it ended may some be left.
    if (!conn_->shared.inbox.ended) return runtime::pending;
  }
  auto g = conn_->lock();
  while (n < slots.size()) {
    std::optional<Bytes> d = g->inner->recv_datagram();
    if (!d) break;
    slots[n++] = std::move(*d);
  }
  if (n > 0) return Out(n);
  if (g->error) return Out(std::unexpected(*g->error));
  return runtime::pending;
}

template <typename Out>
runtime::Poll<std::expected<Out, ConnectionError>> Connection::OpenStreamFuture<Out>::poll(
    runtime::Context& cx) {
  using R = std::expected<Out, ConnectionError>;
  const ConnectionRef& conn = self->conn_;
  std::optional<StreamId> id;
  bool is_0rtt = false;
  {
    auto g = conn->lock();
    if (g->error) return R(std::unexpected(*g->error));
    id = g->inner->open_stream(dir);
    if (!id) {
      rearm(conn->shared.stream_budget_available[quorel_proto::dir_index(dir)], wait, cx);
      return runtime::pending;
    }
    is_0rtt = g->inner->is_client() && g->inner->is_handshaking();
  }
  if constexpr (std::is_same_v<Out, SendStream>) {
    return R(SendStream(conn, *id, is_0rtt));
  } else {
    return R(Out(SendStream(conn, *id, is_0rtt), RecvStream(conn, *id, is_0rtt)));
  }
}

template <typename Out>
runtime::Poll<std::expected<Out, ConnectionError>> Connection::AcceptStreamFuture<Out>::poll(
    runtime::Context& cx) {
  using R = std::expected<Out, ConnectionError>;
  const ConnectionRef& conn = self->conn_;
  std::optional<StreamId> id;
  bool is_0rtt = false;
  {
    auto g = conn->lock();
    // Accepting may release stream credit the driver has to announce.
    struct WakeOnExit {
      State& s;
      ~WakeOnExit() { s.wake_driver(); }
    } wake{*g};
    id = g->inner->accept_stream(dir);
    if (!id) {
      if (g->error) return R(std::unexpected(*g->error));
      rearm(conn->shared.stream_incoming[quorel_proto::dir_index(dir)], wait, cx);
      return runtime::pending;
    }
    is_0rtt = g->inner->is_handshaking();
  }
  if constexpr (std::is_same_v<Out, RecvStream>) {
    return R(RecvStream(conn, *id, is_0rtt));
  } else {
    return R(Out(SendStream(conn, *id, is_0rtt), RecvStream(conn, *id, is_0rtt)));
  }
}

template struct Connection::OpenStreamFuture<SendStream>;
template struct Connection::OpenStreamFuture<std::pair<SendStream, RecvStream>>;
template struct Connection::AcceptStreamFuture<RecvStream>;
template struct Connection::AcceptStreamFuture<std::pair<SendStream, RecvStream>>;

namespace {

// An address for a path of this connection: the family of its first known path address. On an
// IPv4 socket, IPv4 whatever the first path, and IPv6 only where the sender carries it.
std::expected<quorel_proto::SocketAddr, PathError> fit_family(const quorel_proto::Connection& c,
                                                              const RuntimeUdpSender& sender,
                                                              quorel_proto::SocketAddr remote) {
  if (c.ipv4_socket()) {
    if (remote.ip.is_v4() || sender.carries_ipv6_remote(remote)) return remote;
    return std::unexpected(PathError::invalid_remote_address(remote));
  }
  std::optional<bool> ipv6;
  std::vector<PathId> ids = c.path_ids();
  std::sort(ids.begin(), ids.end());
  for (PathId id : ids) {
    if (auto p = c.path_addresses(id)) {
      ipv6 = !p->remote.ip.is_v4();
      break;
    }
  }
  if (!remote.ip.is_v4()) {
    if (!ipv6 || !*ipv6) return std::unexpected(PathError::invalid_remote_address(remote));
    return remote;
  }
  if (ipv6 && *ipv6) return v4_mapped(remote);
  return remote;
}

}  // namespace

OpenPath Connection::open_path(const quorel_proto::SocketAddr& remote, PathStatus status) {
  auto g = conn_->lock();
  struct WakeOnExit {
    State& s;
    ~WakeOnExit() { s.wake_driver(); }
  } wake{*g};
  auto fitted = fit_family(*g->inner, *g->sender, remote);
  if (!fitted) return OpenPath::rejected(fitted.error());
  auto [tx, rx] = runtime::watch::channel<std::optional<OpenPathResult>>(std::nullopt);
  auto id = g->inner->open_path(quorel_proto::NetworkPath::from_remote(*fitted), status,
                                g->runtime->now());
  if (!id) return OpenPath::rejected(id.error());
  g->open_path_signals.insert_or_assign(id->value, std::move(tx));
  return OpenPath::pending(conn_, *id, std::move(rx));
}

std::optional<Path> Connection::path(PathId id) const {
  {
    auto g = conn_->lock();
    if (!g->inner->path_status(id)) return std::nullopt;
  }
  return Path::make(conn_, id);
}

namespace {
// A path's remote address, status and what `figures` reads of it, all under the lock `g` holds;
// none when the connection has no such path.
template <typename Snapshot, typename Guard, typename Figures>
std::optional<Snapshot> read_path(Guard& g, PathId id, Figures figures) {
  auto status = g->inner->path_status(id);
  if (!status) return std::nullopt;
  auto read = figures(*g->inner);
  if (!read) return std::nullopt;
  std::optional<quorel_proto::SocketAddr> remote;
  if (auto p = g->inner->path_addresses(id)) remote = p->remote;
  return Snapshot{remote, std::move(*read), *status};
}
}  // namespace

std::optional<Connection::PathSnapshot> Connection::path_snapshot(PathId id) const {
  auto g = conn_->lock();
  return read_path<PathSnapshot>(g, id, [id](const auto& c) { return c.path_stats(id); });
}

std::optional<Connection::PathBriefSnapshot> Connection::path_brief(PathId id) const {
  auto g = conn_->lock();
  return read_path<PathBriefSnapshot>(g, id, [id](const auto& c) { return c.path_brief(id); });
}

std::optional<quorel_proto::SocketAddr> Connection::path_remote(PathId id) const {
  auto g = conn_->lock();
  auto p = g->inner->path_addresses(id);
  if (!p) return std::nullopt;
  return p->remote;
}

std::optional<PathStatus> Connection::path_status(PathId id) const {
  return conn_->path_status(id);
}

PathEventStream Connection::path_events() const {
  auto g = conn_->lock();
  return PathEventStream(g->path_events.subscribe());
}

BroadcastStream<NatTraversalEvent> Connection::nat_traversal_updates() const {
  auto g = conn_->lock();
  return BroadcastStream<NatTraversalEvent>(g->nat_traversal_updates.subscribe());
}

std::expected<std::optional<quorel_proto::frame::AddAddress>, quorel_proto::NatExtensionError>
Connection::add_nat_traversal_address(const quorel_proto::SocketAddr& a) {
  auto g = conn_->lock();
  auto r = g->inner->add_nat_traversal_address(a);
  g->wake_driver();
  return r;
}

std::expected<std::optional<std::uint64_t>, quorel_proto::NatExtensionError>
Connection::remove_nat_traversal_address(const quorel_proto::SocketAddr& a) {
  auto g = conn_->lock();
  auto r = g->inner->remove_nat_traversal_address(a);
  g->wake_driver();
  return r;
}

Connection::NatAddresses Connection::nat_local_addresses() const {
  auto g = conn_->lock();
  return g->inner->get_local_nat_traversal_addresses();
}

Connection::NatAddresses Connection::nat_remote_addresses() const {
  auto g = conn_->lock();
  return g->inner->get_remote_nat_traversal_addresses();
}

Connection::NatAddresses Connection::nat_candidate_addresses() const {
  auto g = conn_->lock();
  return g->inner->get_nat_traversal_round_addresses();
}

std::expected<std::vector<quorel_proto::SocketAddr>, quorel_proto::NatExtensionError>
Connection::initiate_nat_traversal_round() {
  auto g = conn_->lock();
  auto r = g->inner->initiate_nat_traversal_round(g->runtime->now());
  g->wake_driver();
  return r;
}

}  // namespace quorel
