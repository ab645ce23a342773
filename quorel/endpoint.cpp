/*
 * Runs a QUIC endpoint as one background task over state shared behind one mutex. Datagrams go
 * from the socket through the protocol endpoint to per-connection channels, new attempts go to a
 * queue that accepting tasks drain, and connection events come back over a single channel. Handles
 * and undecided attempts are counted references; the driver holds the state without being counted,
 * so it can tell when nobody is left. Methods that take the lock themselves must not be called
 * with it held, and a counted reference must not be dropped under it, since the last one locks to
 * wake the driver.
 */
#include "quorel/endpoint.hpp"

#include <algorithm>
#include <utility>

#include "base/fatal.hpp"
#include "base/log/log.hpp"

namespace quorel {
namespace {

constexpr const char* kLog = "quorel::endpoint";
constexpr const char* kUnwrap = "called `Result::unwrap()` on an `Err` value";
// Messages one receive may return: single datagrams, or coalesced runs of up to 64 KiB. Few of
// the latter: every datagram of a receive is copied out before its connection decrypts any, and
// with full 64 KiB runs more slots push those copies out of cache first.
constexpr std::size_t kRecvSlots = 32;
constexpr std::size_t kRecvCoalescedSlots = 2;

// On a UDP socket these codes report that an earlier send was rejected by one peer. They say
// nothing about the socket itself, which is why drive_recv reads on after them.
bool is_connection_reset(const std::error_code& ec) {
  return ec == std::errc::connection_reset || ec == std::errc::connection_refused;
}

// Offers one immediate answer of the protocol endpoint to the socket, once. Whatever comes back
// is dropped: an answer that cannot go out now is not worth keeping.
void respond(EndpointState& s, const quorel_proto::Transmit& t,
             const std::vector<std::uint8_t>& response) {
  Transmit out;
  out.destination = t.destination;
  out.src_ip = t.src_ip;
  if (t.ecn) out.ecn = static_cast<quorel_udp::EcnCodepoint>(static_cast<std::uint8_t>(*t.ecn));
  // The span borrows the caller's buffer, so the buffer has to outlive the send call. Taking the
  // smaller size keeps the span inside the buffer even if the transmit claims more bytes than were
  // written.
  out.contents = std::span<const std::uint8_t>(response.data(), std::min(t.size, response.size()));
  out.segment_size = t.segment_size;
  out.hop_limit = t.hop_limit;
  // If the socket is not ready, this waker is the one it gets, so the driver is not woken for an
  // answer that has already been given up.
  runtime::Waker noop;
  runtime::Context cx(noop);
  (void)s.sender->poll_send(out, cx);
}

runtime::Task<void> run_driver(EndpointDriver driver) {
  // Held in an optional so that the driver can be destroyed before the error is logged: its
  // destructor is what releases waiting tasks and closes the connection channels.
  std::optional<EndpointDriver> d(std::move(driver));
  auto result = co_await *d;
  d.reset();
  if (!result) BASE_LOG_ERROR(kLog, "I/O error: {}", result.error().message());
}

}  // namespace

// ---- shared record --------------------------------------------------------------------------

EndpointInner::Guard EndpointInner::lock() {
  auto g = state_.lock();
  // Poisoned state is fatal for callers of this method. Only the destructor below takes the state
  // regardless, because it still has attempts to hand back.
  if (!g) base::fatal(kUnwrap);
  return std::move(*g);
}

EndpointInner::~EndpointInner() {
  auto g = state_.lock_ignoring_poison();
  // Attempts nobody decided on get no answer.
  while (!g->incoming.empty()) {
    quorel_proto::Incoming in = std::move(g->incoming.front());
    g->incoming.pop_front();
    g->inner->ignore(std::move(in));
  }
}

EndpointRef::~EndpointRef() {
  if (!inner_) return;
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference. A
  // moved-from reference holds no pointer and has already returned above, so a move never changes
  // the count.
  if (inner_->handle_count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The driver decides whether to stop now.
  auto g = inner_->lock();
  // With no handles left there may be no datagram or event to wake the driver, and it would sleep
  // on without noticing that it can end.
  g->wake_driver();
}

// The caller must hold the endpoint lock, with `s` being the state behind it. The sending half of
// the new channel stays in the table and the receiving half goes to the connection.
Connecting EndpointInner::register_connection(EndpointState& s, ConnectionHandle handle,
                                              std::unique_ptr<quorel_proto::Connection> conn,
                                              std::unique_ptr<RuntimeUdpSender> sender) {
  auto [tx, rx] = runtime::mpsc::unbounded_channel<ConnectionEvent>();
  if (!s.ipv6) conn->set_ipv4_socket();
  // Sent before the channel enters the table, so the close is the first event the connection finds
  // there.
  if (s.close) {
    // A connection born after close is closed at once.
    (void)tx.send(ConnectionEvent{ConnectionEvent::Close{s.close->first, s.close->second}});
  }
  std::uint64_t registration = s.senders.insert(handle, std::move(tx));
  return ConnectionRef::create(handle, registration, std::move(conn), s.events_tx, std::move(rx),
                               s.datagram_batches, std::move(sender), s.runtime);
}

std::expected<Connecting, ConnectionError> EndpointInner::accept(
    quorel_proto::Incoming incoming, std::shared_ptr<const quorel_proto::ServerConfig> override) {
  auto g = lock();
  EndpointState& s = *g;
  std::vector<std::uint8_t> response;
  auto r = s.inner->accept(std::move(incoming), s.runtime->now(), response, std::move(override));
  if (!r) {
    // Not every failure has an answer for the peer; the cause is returned to the caller either
    // way.
    if (r.error().response) respond(s, *r.error().response, response);
    return std::unexpected(r.error().cause);
  }
  return register_connection(s, r->handle, std::move(r->connection), s.socket->create_sender());
}

void EndpointInner::refuse(quorel_proto::Incoming incoming) {
  auto g = lock();
  std::vector<std::uint8_t> response;
  quorel_proto::Transmit t = g->inner->refuse(std::move(incoming), response);
  respond(*g, t, response);
}

// ---- attempts -------------------------------------------------------------------------------

Incoming::~Incoming() {
  if (!state_) return;
  // The pair is moved into locals and the member emptied first. The local endpoint reference then
  // outlives the call and is dropped after refuse has released the lock, which that drop may need
  // to take again.
  auto [incoming, endpoint] = std::move(*state_);
  state_.reset();
  endpoint->refuse(std::move(incoming));
}

std::expected<Connecting, ConnectionError> Incoming::accept() && {
  // Needs an attempt that was neither decided nor moved from, as the optional is read unchecked.
  // Emptying it turns the destructor into a no-op, so an accepted attempt is not refused
  // afterwards.
  auto [incoming, endpoint] = std::move(*state_);
  state_.reset();
  return endpoint->accept(std::move(incoming), nullptr);
}

std::expected<Connecting, ConnectionError> Incoming::accept_with(
    std::shared_ptr<const quorel_proto::ServerConfig> config) && {
  auto [incoming, endpoint] = std::move(*state_);
  state_.reset();
  return endpoint->accept(std::move(incoming), std::move(config));
}

void Incoming::refuse() && {
  auto [incoming, endpoint] = std::move(*state_);
  state_.reset();
  endpoint->refuse(std::move(incoming));
}

// ---- the driver -----------------------------------------------------------------------------

EndpointDriver::~EndpointDriver() {
  // A moved-from driver has no pointer, so the cleanup runs once, for the object that ended up
  // owning the endpoint.
  if (!inner_) return;
  auto g = inner_->lock();
  // Set under the lock before the notification: a task woken here, or one that polls later, finds
  // the flag and stops waiting.
  g->driver_lost = true;
  inner_->incoming_notify.notify_waiters();
  g->senders.clear();
  // Waits already in progress see no open connection any more.
  inner_->idle.notify_waiters();
}

namespace {

// The datagrams of one received message on their way to connections: consecutive ones for the
// same connection leave together (a coalesced message is nearly always one connection's), a
// lone one as the plain event. Whatever is held goes out when the next connection's datagram
// arrives, and at the end of the message.
class MessageBatch {
 public:
  explicit MessageBatch(EndpointState& s) : s_(s) {}
  MessageBatch(const MessageBatch&) = delete;
  MessageBatch& operator=(const MessageBatch&) = delete;
  ~MessageBatch() { flush(); }

  // For datagrams A1, A2, B1 of connections A and B: A1 waits alone, A2 moves both into the batch,
  // B1 flushes them as one event with a ticket for 2, and B1 later leaves as a plain event with a
  // ticket for 1.
  void add(ConnectionHandle handle, quorel_proto::ConnectionDatagram&& datagram) {
    if (first_ && handle != handle_) flush();
    if (!first_) {
      handle_ = handle;
      first_ = std::move(datagram);
      return;
    }
    if (more_.empty() && more_.capacity() == 0) more_ = s_.datagram_batches->take();
    // The optional stays engaged after this move, holding a moved-from datagram. That marks the
    // batch as occupied for the next add and for flush, which resets it.
    if (more_.empty()) more_.push_back(std::move(*first_));
    more_.push_back(std::move(datagram));
  }

  void flush() {
    if (!first_) return;
    if (more_.empty()) {
      ProtoConnectionEvent lone{ProtoConnectionEvent::Datagram{std::move(*first_)}};
      s_.senders.send(handle_, ConnectionEvent{ConnectionEvent::Proto{std::move(lone)},
                                               BacklogTicket(s_.backlog, 1)});
    } else {
      // Read before the move below; braces evaluate left to right, so the ticket would otherwise
      // count a vector that has already been emptied.
      const std::size_t n = more_.size();
      s_.senders.send(handle_, ConnectionEvent{ConnectionEvent::Datagrams{std::move(more_)},
                                               BacklogTicket(s_.backlog, n)});
      // A moved-from vector has unspecified contents, while add takes an empty one to mean that no
      // batch has started.
      more_ = {};
    }
    first_.reset();
  }

 private:
  EndpointState& s_;
  ConnectionHandle handle_{};
  // The first datagram waits alone; a second one for the same connection starts the batch.
  std::optional<quorel_proto::ConnectionDatagram> first_;
  // Either empty or holding at least two datagrams, the first included.
  std::vector<quorel_proto::ConnectionDatagram> more_;
};

// Asks for the cache lines of the spare that the next datagram is copied into, for writing. The
// pool hands back storage that the connections used a batch or more ago and that has left the
// cache since; without this, the header reads right after each copy waited for those lines, a
// twentieth of the receiving thread's time under bulk load.
void prefetch_for_write(const std::uint8_t* p, std::size_t len) {
  // Steps by 64 bytes, a common cache line size: 1200 bytes take 19 prefetches. A prefetch is only
  // a hint and does not touch the contents, so it may cover capacity beyond the vector's size.
  for (std::size_t off = 0; off < len; off += 64) __builtin_prefetch(p + off, 1);
}

}  // namespace

// Receives until the socket or the backlog makes it wait, or the limiter's time is used up. False
// means a waker is registered for the next step; true means nothing will wake the task, so the
// caller has to. An error ends the driver.
std::expected<RecvOutcome, std::error_code> drive_recv(EndpointState& s, runtime::Context& cx,
                                                       Instant now) {
  auto clock = [&s] { return s.runtime->now(); };
  quorel_proto::BufferPool& pool = s.inner->buffer_pool();
  std::vector<std::uint8_t> response;
  for (;;) {
    // Checked before each receive, so datagrams stay in the socket while connections catch up. If
    // wait returns false, the task is not parked and receiving goes on.
    if (s.backlog->full() && s.backlog->wait(cx.waker())) return RecvOutcome{false};
    auto r = s.socket->poll_recv(cx, s.recv_slots, s.recv_meta);
    if (r.is_pending()) return RecvOutcome{false};
    if (!r.value()) {
      if (is_connection_reset(r.value().error())) continue;
      return std::unexpected(r.value().error());
    }
    std::size_t msgs = std::min(*r.value(), s.recv_slots.size());
    if (msgs == 0) {
      // Ready with nothing is "nothing now"; asking again at once could spin under the lock,
      // so the driver tries again on its next poll.
      return RecvOutcome{true};
    }
    s.recv_limiter.record_work(msgs);
    for (std::size_t k = 0; k < msgs; ++k) {
      std::span<std::uint8_t> buf = s.recv_slots[k];
      const ReceiveMetadata& m = s.recv_meta[k];
      std::size_t len = std::min(m.len, buf.size());
      // A stride of zero marks a message that is one single datagram.
      std::size_t stride = m.stride == 0 ? len : m.stride;
      quorel_proto::NetworkPath path = quorel_proto::NetworkPath::from_remote(m.addr);
      path.local_ip = m.dst_ip;
      std::optional<quorel_proto::EcnCodepoint> ecn;
      if (m.ecn) ecn = static_cast<quorel_proto::EcnCodepoint>(static_cast<std::uint8_t>(*m.ecn));
      // Rounds up: 3000 bytes at a stride of 1200 give 3 datagrams of 1200, 1200 and 600 bytes. An
      // empty message without a stride would divide by zero, hence the check; the loop below then
      // does not run.
      const std::size_t count = stride == 0 ? 0 : (len + stride - 1) / stride;
      if (s.recv_spares.size() < count) pool.take(count - s.recv_spares.size(), s.recv_spares);
      // Lives for one message, so its destructor sends what is still held before the next message
      // or the limiter check.
      MessageBatch batch(s);
      for (std::size_t off = 0; off < len; off += stride) {
        std::size_t dlen = std::min(stride, len - off);
        std::vector<std::uint8_t> datagram;
        if (!s.recv_spares.empty()) {
          datagram = std::move(s.recv_spares.back());
          s.recv_spares.pop_back();
          if (!s.recv_spares.empty()) {
            const std::vector<std::uint8_t>& next = s.recv_spares.back();
            prefetch_for_write(next.data(), std::min(stride, next.capacity()));
          }
        }
        pool.fill(datagram, buf.subspan(off, dlen));
        // One buffer serves all datagrams, so an earlier answer must not run into the next one.
        response.clear();
        auto outcome = s.inner->handle(now, path, ecn, std::move(datagram), response);
        if (!outcome) continue;
        if (auto* f = std::get_if<quorel_proto::DatagramOutcome::ForConnection>(&outcome->v)) {
          batch.add(f->handle, std::move(f->datagram));
        } else if (auto* i = std::get_if<quorel_proto::DatagramOutcome::NewIncoming>(&outcome->v)) {
          // Once closed, new attempts are refused right here through the protocol endpoint, as the
          // lock is already held. Those queued earlier stay available to accept.
          if (!s.close) {
            s.incoming.push_back(std::move(i->incoming));
          } else {
            quorel_proto::Transmit t = s.inner->refuse(std::move(i->incoming), response);
            respond(s, t, response);
          }
        } else if (auto* resp = std::get_if<quorel_proto::DatagramOutcome::Response>(&outcome->v)) {
          respond(s, resp->transmit, response);
        }
      }
    }
    // Asked only after a whole receive has been handled, so even a slow poll makes progress.
    if (!s.recv_limiter.allow_work(clock)) return RecvOutcome{true};
  }
}

runtime::Poll<std::expected<void, std::error_code>> EndpointDriver::poll(runtime::Context& cx) {
  using Out = std::expected<void, std::error_code>;
  auto g = inner_->lock();
  EndpointState& s = *g;
  // Stored on the first poll so that handles can wake this task through wake_driver.
  if (!s.driver) s.driver = cx.waker();
  Instant now = s.runtime->now();
  auto clock = [&s] { return s.runtime->now(); };
  s.recv_limiter.start_cycle(clock);
  auto recv = drive_recv(s, cx, now);
  s.recv_limiter.finish_cycle(clock);
  // Returning releases the guard before run_driver destroys the driver, whose destructor takes the
  // same lock.
  if (!recv) return Out(std::unexpected(recv.error()));
  bool keep_going = recv->keep_going;

  std::size_t relayed = 0;
  for (; relayed < kMaxEndpointEventsPerPoll; ++relayed) {
    auto r = s.events.poll_recv(cx);
    if (r.is_pending()) break;
    // The state keeps a sender of this channel for new connections, so the channel cannot close
    // while it is being polled.
    if (!r.value()) base::fatal("internal error: entered unreachable code: EndpointInner owns one sender");
    TaggedEndpointEvent& ev = *r.value();
    auto verdict = s.senders.on_event(ev, [this] { inner_->idle.notify_waiters(); });
    if (verdict == ConnectionTable::Verdict::Stale) continue;
    if (auto answer = s.inner->handle_event(ev.handle, std::move(ev.event)))
      s.senders.send(ev.handle, ConnectionEvent{ConnectionEvent::Proto{std::move(*answer)}});
  }
  // Stopping at the limit means the channel never reported pending, so it may hold more events
  // with no waker registered. Stale events count towards the limit too.
  if (relayed == kMaxEndpointEventsPerPoll) keep_going = true;

  if (!s.incoming.empty()) inner_->incoming_notify.notify_waiters();

  // A closed endpoint with two connections stays alive until both are gone. Without connections it
  // needs both a remaining handle and no close.
  bool alive = !s.senders.empty() ||
               (inner_->handle_count.load(std::memory_order_acquire) != 0 && !s.close);
  if (alive) {
    if (keep_going) cx.waker().wake_by_ref();
    return runtime::pending;
  }
  BASE_LOG_TRACE(kLog, "endpoint driver stopping");
  return Out();
}

// ---- the handle -----------------------------------------------------------------------------

std::expected<Endpoint, std::error_code> Endpoint::create(
    std::shared_ptr<const quorel_proto::EndpointConfig> config,
    std::shared_ptr<const quorel_proto::ServerConfig> server_config,
    std::unique_ptr<RuntimeUdpSocket> socket, std::shared_ptr<Runtime> runtime) {
  // Done before anything is moved or spawned, so a failure leaves no task behind.
  auto local = socket->local_addr();
  if (!local) return std::unexpected(local.error());
  // Path MTU discovery relies on oversized probes being lost; if the network could fragment them,
  // they would arrive and prove nothing.
  bool allow_mtud = !socket->may_fragment();
  std::size_t segments = std::max<std::size_t>(socket->max_receive_segments(), 1);
  std::size_t payload = static_cast<std::size_t>(
      std::min<std::uint64_t>(config->max_udp_payload_size, 65536));
  // A coalesced message never exceeds 64 KiB, whatever the datagram size; fewer of them are
  // offered per receive.
  const std::size_t slot_size =
      segments > 1 ? std::max<std::size_t>(payload, 65536) : std::max<std::size_t>(payload, 1);
  // Coalesced receiving needs 2 x 65536 = 131072 bytes of buffer; single datagrams of at most 1472
  // bytes need 32 x 1472 = 47104.
  const std::size_t slots = segments > 1 ? kRecvCoalescedSlots : kRecvSlots;
  auto proto = std::make_unique<quorel_proto::Endpoint>(config, std::move(server_config), allow_mtud);
  auto [events_tx, events_rx] = runtime::mpsc::unbounded_channel<TaggedEndpointEvent>();
  auto sender = socket->create_sender();
  EndpointState st{
      .inner = std::move(proto),
      .socket = std::move(socket),
      .sender = std::move(sender),
      .events = std::move(events_rx),
      .runtime = runtime,
      .driver = {},
      .ipv6 = !local->ip.is_v4(),
      .driver_lost = false,
      .incoming = {},
      .recv_limiter = WorkLimiter(kRecvCycleTime),
      .recv_buf = std::vector<std::uint8_t>(slots * slot_size, 0),
      .recv_slots = {},
      .recv_meta = std::vector<ReceiveMetadata>(slots),
      .recv_spares = {},
      .senders = {},
      .events_tx = std::move(events_tx),
      .close = std::nullopt,
  };
  // The slots point into the heap storage of the receive buffer. Moving the state below keeps that
  // storage in place, but resizing the buffer later would leave them dangling.
  for (std::size_t i = 0; i < slots; ++i)
    st.recv_slots.push_back(std::span(st.recv_buf).subspan(i * slot_size, slot_size));
  st.recv_spares.reserve(segments);
  auto inner = std::make_shared<EndpointInner>(std::move(st));
  runtime->spawn(run_driver(EndpointDriver(inner)));
  // The count starts at 1 for this very reference, so it is built directly; going through counted
  // would leave the count one too high and the driver would never see zero.
  return Endpoint(EndpointRef(std::move(inner)), std::move(runtime));
}

std::expected<Connecting, ConnectError> Endpoint::connect_with(ClientConfig config,
                                                               const quorel_proto::SocketAddr& remote,
                                                               std::string_view server_name) {
  auto g = ref_->lock();
  EndpointState& s = *g;
  if (s.driver_lost || s.close) return std::unexpected(ConnectError{ConnectError::Kind::EndpointStopping});
  quorel_proto::SocketAddr addr = remote;
  auto sender = s.socket->create_sender();
  // The sender is created before this check because it may be able to reach an IPv6 remote that
  // the IPv4 socket cannot. It then goes to the connection.
  if (!remote.ip.is_v4() && !s.ipv6 && !sender->carries_ipv6_remote(remote)) {
    ConnectError e{ConnectError::Kind::InvalidRemoteAddress};
    e.address = remote;
    return std::unexpected(e);
  }
  // An IPv6 socket addresses IPv4 peers in their IPv4-mapped form.
  if (remote.ip.is_v4() && s.ipv6) addr = v4_mapped(remote);
  auto r = s.inner->connect(s.runtime->now(), std::move(config), addr, server_name);
  if (!r) return std::unexpected(r.error());
  return ref_->register_connection(s, r->handle, std::move(r->connection), std::move(sender));
}

runtime::Poll<std::optional<Incoming>> Endpoint::poll_accept(runtime::Context& cx,
                                                             runtime::Notified& wait) const {
  using Out = std::optional<Incoming>;
  // Declared outside the locked scope so that the counted reference and the attempt are built
  // after the lock is released.
  std::optional<quorel_proto::Incoming> next;
  {
    auto g = ref_->lock();
    if (g->driver_lost) return Out();
    if (!g->incoming.empty()) {
      next.emplace(std::move(g->incoming.front()));
      g->incoming.pop_front();
    } else if (g->close) {
      return Out();
    } else {
      // Registered under the lock that the driver holds while queueing and notifying, so no
      // attempt can slip in between the empty check and the wait.
      rearm(ref_->incoming_notify, wait, cx);
      return runtime::pending;
    }
  }
  // The added count keeps an open endpoint's driver running while the attempt is undecided, even
  // if the last handle is dropped meanwhile.
  return Out(Incoming(std::move(*next), EndpointRef::counted(ref_.shared())));
}

void Endpoint::close(VarInt error_code, std::span<const std::uint8_t> reason) {
  Bytes r = Bytes::copy_from(reason);
  auto g = ref_->lock();
  // Kept for connections registered later, which get the same code and reason, and as the sign for
  // accept, connect and the driver that the endpoint is closed.
  g->close = std::make_pair(error_code, r);
  g->senders.for_each([&](ConnectionHandle, auto& tx) {
    (void)tx.send(ConnectionEvent{ConnectionEvent::Close{error_code, r}});
  });
  ref_->incoming_notify.notify_waiters();
  // Without connections nothing else might wake the driver to find that it can stop.
  g->wake_driver();
}

void Endpoint::notify_network_change(std::shared_ptr<const quorel_proto::NetworkChangeHint> hint) {
  auto g = ref_->lock();
  g->senders.for_each([&](ConnectionHandle, auto& tx) {
    (void)tx.send(ConnectionEvent{ConnectionEvent::NetworkChange{hint}});
  });
  g->wake_driver();
}

runtime::Poll<void> Endpoint::poll_idle(runtime::Context& cx,
                                        std::optional<runtime::Notified>& wait) const {
  auto g = ref_->lock();
  if (g->senders.open_connections() == 0) return runtime::ready;
  // Created only once a wait is needed, and under the lock, so the last connection cannot leave
  // unnoticed between the count above and the registration.
  if (!wait) wait.emplace(ref_->idle.notified());
  rearm(ref_->idle, *wait, cx);
  return runtime::pending;
}

std::expected<quorel_udp::SocketAddr, std::error_code> Endpoint::local_addr() const {
  auto g = ref_->lock();
  return g->socket->local_addr();
}

std::uint64_t Endpoint::open_connections() const {
  auto g = ref_->lock();
  return g->senders.open_connections();
}

}  // namespace quorel
