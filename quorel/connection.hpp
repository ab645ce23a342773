// The async QUIC connection: a shared record per connection that holds the protocol connection
// behind a mutex, the handles through which applications use it, and its driver task.
//
// Flow: handles (`Connection`, streams, `Path`) lock the state, change the protocol connection
// and wake the driver; the driver (`ConnectionDriver`, one task per connection) is the only code
// that feeds the protocol datagrams and timeouts and sends what it produces. It exchanges events
// with the endpoint over two unbounded channels, so neither side ever waits for the other, and it
// never takes the endpoint's lock. Every wake of another task happens under the state lock.
//
// A connection is closed implicitly (code 0, empty reason) when its last handle goes while it is
// still open; the driver's own reference does not count as a handle for that rule.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/poison_mutex.hpp"
#include "quorel-proto/bytes.hpp"
#include "quorel-proto/coding.hpp"
#include "quorel-proto/connection/connection.hpp"
#include "quorel-proto/connection/errors.hpp"
#include "quorel-proto/connection/events.hpp"
#include "quorel-proto/endpoint_events.hpp"
#include "quorel-proto/path_state.hpp"
#include "quorel-proto/ring.hpp"
#include "quorel/path_events.hpp"
#include "quorel/runtime.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/poll.hpp"
#include "runtime/watch.hpp"

namespace quorel {

using quorel_proto::Bytes;
using quorel_proto::ConnectionError;
using quorel_proto::ConnectionHandle;
using quorel_proto::Dir;
using quorel_proto::EndpointEvent;
using quorel_proto::NatTraversalEvent;
using quorel_proto::PathError;
using quorel_proto::PathStats;
using quorel_proto::PathStatus;
using quorel_proto::ProtoConnectionEvent;
using quorel_proto::StreamId;
using quorel_proto::VarInt;

class Connection;
class RecvStream;
class SendStream;
class Path;
class OpenPath;

// The received datagrams that an endpoint has routed to its connections and their drivers have
// not handled yet. The endpoint driver stops receiving while they number kLimit or more: a
// receiver that cannot keep up then leaves the excess in the socket's buffer, where the kernel
// drops what does not fit and the sender's congestion control sees the loss, instead of in a
// queue here that grows without bound and delays every datagram behind it. Handling them below
// half the limit wakes the driver again. The limit also keeps the buffers of what waits here
// within a processor's cache: at four times as many, a receiver that had once fallen behind read
// every datagram back from memory and stayed behind. Thread-safe.
class ReceiveBacklog {
 public:
  static constexpr std::size_t kLimit = 256;

  bool full() const noexcept { return count_.load(std::memory_order_relaxed) >= kLimit; }
  // For the endpoint driver once the backlog is full: true when it is to wait for `waker`, false
  // when the backlog went below the mark meanwhile.
  bool wait(const runtime::Waker& waker);
  std::size_t count() const noexcept { return count_.load(std::memory_order_relaxed); }

 private:
  friend class BacklogTicket;
  void add(std::size_t n) noexcept { count_.fetch_add(n, std::memory_order_relaxed); }
  void remove(std::size_t n) noexcept;

  std::atomic<std::size_t> count_{0};
  std::atomic<bool> waiting_{false};
  std::mutex mutex_;
  runtime::Waker waker_;  // guarded by mutex_
};

// Holds `n` datagrams in a backlog for as long as it lives. An event carries one from the
// endpoint to a connection, whose driver gives the count back once it has handled the event;
// an event dropped unread (the connection went away) gives it back too.
class BacklogTicket {
 public:
  BacklogTicket() noexcept = default;
  BacklogTicket(std::shared_ptr<ReceiveBacklog> backlog, std::size_t n) noexcept
      : backlog_(std::move(backlog)), n_(n) {
    backlog_->add(n_);
  }
  BacklogTicket(BacklogTicket&& other) noexcept
      : backlog_(std::move(other.backlog_)), n_(std::exchange(other.n_, 0)) {}
  BacklogTicket& operator=(BacklogTicket&& other) noexcept {
    if (this != &other) {
      release();
      backlog_ = std::move(other.backlog_);
      n_ = std::exchange(other.n_, 0);
    }
    return *this;
  }
  ~BacklogTicket() { release(); }

 private:
  void release() noexcept {
    if (backlog_) std::exchange(backlog_, nullptr)->remove(std::exchange(n_, 0));
  }
  std::shared_ptr<ReceiveBacklog> backlog_;
  std::size_t n_ = 0;
};

// What the endpoint tells one connection.
struct ConnectionEvent {
  struct Close {
    VarInt error_code;
    Bytes reason;
  };
  struct Proto {
    ProtoConnectionEvent event;
  };
  struct NetworkChange {
    std::shared_ptr<const quorel_proto::NetworkChangeHint> hint;
  };
  // Two or more datagrams of one received message, in arrival order: they cross the channel
  // once instead of once each. The storage comes from the endpoint's DatagramBatchPool and goes
  // back to it.
  struct Datagrams {
    std::vector<quorel_proto::ConnectionDatagram> datagrams;
  };
  std::variant<Close, Proto, NetworkChange, Datagrams> v;
  // The received datagrams of a Proto or Datagrams event, in the endpoint's backlog.
  BacklogTicket backlog;
};

// Storage for the batches of ConnectionEvent::Datagrams, shared by an endpoint and its
// connections: the endpoint driver takes a batch for a received message, the connection driver
// gives it back emptied, so that steady traffic allocates none. Thread-safe.
class DatagramBatchPool {
 public:
  DatagramBatchPool() { free_.reserve(kMaxKept); }
  // An empty batch, with storage from an earlier one when some is kept.
  std::vector<quorel_proto::ConnectionDatagram> take();
  // Keeps the batch's storage (up to kMaxKept batches; more are freed).
  void give(std::vector<quorel_proto::ConnectionDatagram>&& batch);

 private:
  static constexpr std::size_t kMaxKept = 64;
  std::mutex mutex_;
  std::vector<std::vector<quorel_proto::ConnectionDatagram>> free_;  // guarded by mutex_
};

// An endpoint event tagged with the registration it belongs to, so that the endpoint can tell
// the events of a connection from those of a later one that reuses its handle.
struct TaggedEndpointEvent {
  ConnectionHandle handle;
  std::uint64_t registration = 0;
  EndpointEvent event;
};
using EndpointEventSender = runtime::mpsc::UnboundedSender<TaggedEndpointEvent>;

// Why a send of an unreliable datagram failed.
struct SendDatagramError {
  enum class Kind : std::uint8_t { ConnectionLost, UnsupportedByPeer, Disabled, TooLarge };
  Kind kind;
  std::optional<ConnectionError> error;  // ConnectionLost
  // "connection lost", "datagrams not supported by peer", "datagram support disabled",
  // "datagram too large".
  std::string to_string() const;
};

// Received datagrams the driver has handed on. Readers take them under this short lock rather
// than the state lock, which the driver holds for the whole of a poll (decrypting, sending).
struct DatagramInbox {
  std::mutex mutex;
  quorel_proto::Ring<Bytes> queue;  // guarded by mutex
  std::uint64_t bytes = 0;          // guarded by mutex: the sizes of `queue`
  // Guarded by mutex: the connection has ended, and what is left is with the protocol.
  bool ended = false;
};

// Datagrams that senders queue for the driver, under this short lock rather than the state lock,
// which the driver holds for the whole of a poll. The driver moves them into the protocol's queue
// and says here what a send may take without asking the protocol. Lock order: state, then this.
struct DatagramOutbox {
  std::mutex mutex;
  // Guarded by mutex: the queued datagrams from `head` on, oldest first; those before `head`
  // made room for newer ones. Within the send buffer, as the protocol's queue is.
  std::vector<Bytes> queue;
  std::size_t head = 0;
  std::uint64_t bytes = 0;  // the sizes from `head` on
  // Guarded by mutex. By count, not bytes: an empty datagram is queued too.
  bool empty() const { return head == queue.size(); }
  // Guarded by mutex, set by the driver. The largest payload that fits for sure: absent while
  // sends must ask the protocol (before the handshake, after the end, without datagrams).
  std::optional<std::uint64_t> limit;
  std::uint64_t capacity = 0;        // the send buffer
  std::uint64_t protocol_bytes = 0;  // what the protocol's own queue held
  runtime::Waker driver;             // the parked driver, for a send to wake
};

// Notifiers on which handle operations wait without holding the state lock.
struct ConnectionShared {
  std::array<runtime::Notify, 2> stream_budget_available;  // by `quorel_proto::dir_index`
  std::array<runtime::Notify, 2> stream_incoming;
  runtime::Notify datagram_received;
  DatagramInbox inbox;
  DatagramOutbox outbox;
  // Room in the outgoing datagram queue, for senders that would rather wait than drop.
  runtime::Notify datagram_send_space;
  runtime::Notify closed;
  // The driver's polls so far, counted under the state's lock and read without it. Every datagram
  // a path sends or receives, and every timer's turn, goes through a poll: a count that has not
  // moved since a reading taken under the lock after it says the paths' activity is as found.
  std::atomic<std::uint64_t> drives{0};
  // Who waits for the datapath's next datagram (the failover look of an idle connection, which
  // then need not look on a timer): the poll that sends or hands on one wakes it, once.
  std::atomic<bool> datagram_watched{false};
  std::mutex datagram_watch_mutex;
  runtime::Waker datagram_watcher;  // guarded by datagram_watch_mutex
};

// Outcome of opening a path, reported by the driver.
using OpenPathResult = std::expected<void, PathError>;

// Everything that changes, under the connection's mutex.
struct State {
  std::unique_ptr<quorel_proto::Connection> inner;
  ConnectionHandle handle;
  std::uint64_t registration = 0;
  runtime::Waker driver;
  std::optional<runtime::oneshot::Sender<std::monostate>> on_handshake_data;
  std::optional<runtime::oneshot::Sender<bool>> on_connected;
  bool connected = false;
  std::optional<ConnectionError> error;
  runtime::mpsc::Receiver<ConnectionEvent> conn_events;
  // Where the batches of received datagrams go back to.
  std::shared_ptr<DatagramBatchPool> datagram_batches;
  EndpointEventSender endpoint_events;
  std::unique_ptr<RuntimeUdpSender> sender;
  std::shared_ptr<Runtime> runtime;
  // The driver's transmit and timer state.
  std::vector<std::uint8_t> send_buffer;
  std::optional<quorel_proto::Transmit> buffered_transmit;
  bool yielded_to_reader = false;  // the driver's last poll left its sends to this one
  // Equal-sized datagrams of consecutive protocol transmits go out as one offload batch; one that
  // does not join the batch in `send_buffer` waits here, its bytes in `held_buffer`.
  std::vector<std::uint8_t> held_buffer;
  std::optional<quorel_proto::Transmit> held_transmit;
  // The last next_batch ended on a protocol poll that found nothing more to send.
  bool batch_drained = false;
  // Batches of one datagram, or of a few that fit one datagram's room (a probe timeout's two
  // probes), since the last larger batch, and the largest of them: after a run of them the two
  // buffers give back the room a burst left (up to a whole offload batch each) beyond what those
  // batches needed, which such a connection never uses. The next burst takes it again.
  std::uint32_t lone_batches = 0;
  std::size_t lone_room = 0;
  std::unique_ptr<RuntimeTimer> timer;
  std::optional<Instant> timer_deadline;
  // Stream operations waiting for credit or data.
  std::map<StreamId, runtime::Waker> blocked_writers;
  std::map<StreamId, runtime::Waker> blocked_readers;
  // Path bookkeeping.
  std::map<std::uint32_t, runtime::watch::Sender<std::optional<OpenPathResult>>> open_path_signals;
  std::map<std::uint32_t, std::shared_ptr<std::atomic<std::uint64_t>>> path_handles;
  std::map<std::uint32_t, PathStats> kept_path_stats;
  runtime::broadcast::Sender<PathEvent> path_events;
  runtime::broadcast::Sender<NatTraversalEvent> nat_traversal_updates;
  // The least room a waiting datagram sender asked for; the driver wakes them once it is free.
  std::optional<std::uint64_t> datagram_space_wanted;
  // The endpoint was told this connection is draining.
  bool draining_reported = false;
  // The last poll that took more events than a quiet connection gets, while the queue may still
  // hold the room a burst grew it to: a second later without another, it gives that back (a
  // ConnectionEvent takes 256 bytes). A steady flow takes more every poll and keeps its room.
  std::optional<Instant> events_burst_at;
  // Datagrams went into the inbox or out of the outbox since the driver last looked, and when it
  // last saw that: a second later with none, the emptied inbox and outbox give back their room
  // (a few hundred bytes, and what a burst grew them to), which a connection without datagrams
  // for a while does not need.
  bool datagrams_moved = false;
  std::optional<Instant> datagrams_moved_at;

  // Records the error that ended the connection and releases every waiting operation.
  void terminate(ConnectionError reason, ConnectionShared& shared);
  // Takes the stored driver waker and wakes it.
  void wake_driver() {
    if (driver) driver.wake();
  }
  // Takes the stored driver waker for a wake once the lock is released: a driver woken under
  // the lock runs on another worker at once and blocks on it.
  runtime::Waker take_driver() { return std::move(driver); }
  // Bytes free in the outgoing datagram queue, the outbox's share included.
  std::uint64_t datagram_send_buffer_space(DatagramOutbox& outbox) const {
    const std::uint64_t cap = inner->datagram_send_bound();
    std::uint64_t queued = inner->datagrams().outgoing_total();
    {
      std::lock_guard lock(outbox.mutex);
      queued += outbox.bytes;
    }
    return cap - std::min(cap, queued);
  }
  // Moves the outbox's datagrams into the protocol's queue, behind what it has; true when there
  // were any. `outbox_batch` is the driver's spare queue.
  bool take_outbox(DatagramOutbox& outbox);
  // Datagrams taken from the outbox, for the driver; their storage is reused.
  std::vector<Bytes> outbox_batch;
  // Gives back the room of the inbox, the outbox and `outbox_batch`, of those that are empty.
  void release_datagram_room(ConnectionShared& shared);
  // The next offload batch to send, written into `send_buffer`: the held transmit, then
  // whatever the protocol has that fits behind it, up to `max_segments` datagrams.
  std::optional<quorel_proto::Transmit> next_batch(Instant now, std::size_t max_segments);
  // An idle connection holds no send buffers: the driver's transmit takes a spare pair of its
  // thread's, when it has none, and gives it back after, unless what it holds is still to go out
  // or has a burst's room.
  void take_send_buffers();
  void give_back_send_buffers();
  // The 0-RTT data of this client was refused: streams opened in 0-RTT are unusable.
  bool zero_rtt_rejected() const {
    return !inner->is_handshaking() && !inner->accepted_0rtt() && inner->is_client();
  }
};

class ConnectionInner {
 public:
  ConnectionInner(State state) : state_("connection", std::move(state)) {}
  ~ConnectionInner();

  using Guard = base::PoisonMutex<State>::Guard;
  // The state; a lock poisoned by an earlier failure is fatal.
  Guard lock();
  // A path's local status, for a connection handle and a path handle alike; none for a path the
  // connection no longer has.
  std::optional<PathStatus> path_status(PathId id);

  ConnectionShared shared;
  // Signed: the first reference is not counted, so releases may outnumber copies by one.
  std::atomic<std::int64_t> handle_count{0};

 private:
  base::PoisonMutex<State> state_;
};

// A counted reference to a connection's shared record.
class ConnectionRef {
 public:
  ConnectionRef() = default;
  // The first reference of a new record; not counted.
  static ConnectionRef first(std::shared_ptr<ConnectionInner> inner) {
    return ConnectionRef(std::move(inner));
  }
  ConnectionRef(const ConnectionRef& other) : inner_(other.inner_) {
    if (inner_) inner_->handle_count.fetch_add(1, std::memory_order_relaxed);
  }
  ConnectionRef(ConnectionRef&& other) noexcept = default;
  ConnectionRef& operator=(ConnectionRef other) noexcept {
    std::swap(inner_, other.inner_);
    return *this;
  }
  ~ConnectionRef() { release(); }

  ConnectionInner* operator->() const noexcept { return inner_.get(); }
  ConnectionInner& operator*() const noexcept { return *inner_; }
  explicit operator bool() const noexcept { return inner_ != nullptr; }
  std::weak_ptr<const void> weak() const { return inner_; }
  const std::shared_ptr<ConnectionInner>& shared() const { return inner_; }

  // Builds the record, spawns its driver and returns the `Connecting`.
  static class Connecting create(ConnectionHandle handle, std::uint64_t registration,
                                 std::unique_ptr<quorel_proto::Connection> conn,
                                 EndpointEventSender endpoint_events,
                                 runtime::mpsc::Receiver<ConnectionEvent> conn_events,
                                 std::shared_ptr<DatagramBatchPool> datagram_batches,
                                 std::unique_ptr<RuntimeUdpSender> sender,
                                 std::shared_ptr<Runtime> runtime);

 private:
  explicit ConnectionRef(std::shared_ptr<ConnectionInner> inner) : inner_(std::move(inner)) {}
  void release() noexcept;
  std::shared_ptr<ConnectionInner> inner_;
};

// The driver task of one connection: a future of the sender's I/O error or success.
class ConnectionDriver {
 public:
  explicit ConnectionDriver(ConnectionRef conn) : conn_(std::move(conn)) {}
  runtime::Poll<std::expected<void, std::error_code>> poll(runtime::Context& cx);

  // Bounds of one poll.
  static constexpr std::size_t kMaxTransmitSegments = 44;
  static constexpr std::size_t kMaxTransmitDatagrams = 88;
  // Received datagrams few enough for their reader to go first (sparse traffic, not a burst).
  static constexpr std::size_t kFewDatagrams = 2;
  // Events a quiet connection's poll takes at most, and the time without more before the queue
  // shrinks to room for them.
  static constexpr std::size_t kQuietEvents = 2;
  static constexpr Duration kQuietBeforeShrink = std::chrono::seconds(1);

 private:
  ConnectionRef conn_;
};

// Waits for the one-shot notice of a connection's handshake.
class ZeroRttAcceptance {
 public:
  explicit ZeroRttAcceptance(runtime::oneshot::Receiver<bool> rx) : rx_(std::move(rx)) {}
  // True when the peer accepted the 0-RTT data; false when it refused it or the handshake
  // failed.
  runtime::Poll<bool> poll(runtime::Context& cx);

 private:
  runtime::oneshot::Receiver<bool> rx_;
};

// A connection whose handshake is under way. Polling it yields the connection once the handshake
// completed, or the error that ended it. Dropping it before then closes the connection.
class Connecting {
 public:
  Connecting(ConnectionRef conn, runtime::oneshot::Receiver<bool> connected,
             std::optional<runtime::oneshot::Receiver<std::monostate>> handshake_data)
      : conn_(std::move(conn)),
        connected_(std::move(connected)),
        handshake_data_(std::move(handshake_data)) {}

  runtime::Poll<std::expected<Connection, ConnectionError>> poll(runtime::Context& cx);

  // The connection at once, for 0-RTT: possible when the client has 0-RTT keys, always on the
  // server. Otherwise the `Connecting` comes back unchanged.
  std::expected<std::pair<Connection, ZeroRttAcceptance>, Connecting> into_0rtt() &&;

  // The address the attempt came from or goes to.
  std::optional<quorel_proto::SocketAddr> remote_address() const;

 private:
  std::optional<ConnectionRef> conn_;
  runtime::oneshot::Receiver<bool> connected_;
  std::optional<runtime::oneshot::Receiver<std::monostate>> handshake_data_;
};

// The handle applications use; cheap to clone. The connection closes when the last handle, stream
// or `Path` of it goes.
class Connection {
 public:
  explicit Connection(ConnectionRef conn) : conn_(std::move(conn)) {}

  void close(VarInt error_code, std::span<const std::uint8_t> reason);
  // Ready with the error that ended the connection.
  auto closed() const {
    struct Closed {
      const Connection* self;
      std::optional<runtime::Notified> wait;
      runtime::Poll<ConnectionError> poll(runtime::Context& cx) { return self->poll_closed(cx, wait); }
    };
    return Closed{this, std::nullopt};
  }
  std::optional<ConnectionError> close_reason() const;
  quorel_proto::ConnectionStats stats() const;
  // `stats().udp_rx.datagrams`, without the snapshot.
  std::uint64_t udp_rx_datagrams() const;
  std::optional<quorel_proto::crypto::PeerIdentity> peer_identity() const;
  bool is_server_side() const;
  std::optional<std::uint64_t> max_datagram_size() const;
  std::optional<quorel_proto::SocketAddr> remote_address() const;

  std::expected<void, SendDatagramError> send_datagram(Bytes payload);
  std::expected<std::size_t, SendDatagramError> send_datagrams(std::span<const Bytes> payloads);
  // Bytes free in the outgoing datagram queue: sends beyond it make the oldest queued datagrams
  // go.
  std::uint64_t datagram_send_buffer_space() const;
  // The room the driver's send buffers hold, in bytes.
  std::size_t send_buffer_room() const;
  // Slots of the queue of events (received datagrams, mostly) that the driver takes, used or free.
  std::size_t event_queue_room() const;
  // Slots of the queue of received datagrams that readers take from, used or free.
  std::size_t datagram_inbox_room() const;
  // Slots of the queues that carry datagrams from senders to the driver, used or free.
  std::size_t datagram_outbox_room() const;
  // What the paths sent and received so far, read in one go (see `quorel_proto::PathsActivity`).
  quorel_proto::PathsActivity paths_activity() const;
  // The driver's polls so far, without the lock (see `ConnectionShared::drives`): read it before
  // `paths_activity`, and a later count equal to it says that activity still stands.
  std::uint64_t drives() const;
  // Wakes `waker` once, at the first poll after the count read `seen` that sends datagrams
  // queued by `send_datagram` or hands received ones on to readers; keep-alives, their
  // acknowledgements and timers alone wake nobody. False when the count has moved past `seen`
  // already: what that poll did is for the caller to look at now.
  bool watch_datagrams(std::uint64_t seen, const runtime::Waker& waker) const;
  // Ready with the free bytes once at least `bytes` of the outgoing datagram queue are free (a
  // request above the queue's size waits for an empty queue), or with the error that ended the
  // connection. Lets a sender keep the queue full without dropping what it queued.
  auto datagram_send_space(std::uint64_t bytes) const {
    struct DatagramSendSpace {
      const Connection* self;
      std::uint64_t bytes;
      runtime::Notified wait;
      runtime::Poll<std::expected<std::uint64_t, ConnectionError>> poll(runtime::Context& cx) {
        return self->poll_datagram_send_space(cx, bytes, wait);
      }
    };
    return DatagramSendSpace{this, bytes, conn_->shared.datagram_send_space.notified()};
  }
  auto read_datagram() const {
    struct ReadDatagram {
      const Connection* self;
      runtime::Notified wait;
      runtime::Poll<std::expected<Bytes, ConnectionError>> poll(runtime::Context& cx) {
        return self->poll_read_datagram(cx, wait);
      }
    };
    return ReadDatagram{this, conn_->shared.datagram_received.notified()};
  }
  // Fills up to `slots.size()` slots in order; ready with how many.
  runtime::Poll<std::expected<std::size_t, ConnectionError>> poll_read_datagrams(
      runtime::Context& cx, std::span<Bytes> slots, runtime::Notified& wait) const;
  auto read_datagrams(std::span<Bytes> slots) const {
    struct ReadDatagrams {
      const Connection* self;
      std::span<Bytes> slots;
      runtime::Notified wait;
      runtime::Poll<std::expected<std::size_t, ConnectionError>> poll(runtime::Context& cx) {
        return self->poll_read_datagrams(cx, slots, wait);
      }
    };
    return ReadDatagrams{this, slots, conn_->shared.datagram_received.notified()};
  }

  auto open_uni() const { return OpenStreamFuture<SendStream>{this, Dir::Uni, notified_budget(Dir::Uni)}; }
  auto open_bi() const {
    return OpenStreamFuture<std::pair<SendStream, RecvStream>>{this, Dir::Bi, notified_budget(Dir::Bi)};
  }
  auto accept_uni() const {
    return AcceptStreamFuture<RecvStream>{this, Dir::Uni, notified_incoming(Dir::Uni)};
  }
  auto accept_bi() const {
    return AcceptStreamFuture<std::pair<SendStream, RecvStream>>{this, Dir::Bi, notified_incoming(Dir::Bi)};
  }

  OpenPath open_path(const quorel_proto::SocketAddr& remote, PathStatus status);
  std::optional<Path> path(PathId id) const;
  // One path as it stands, read under one lock and without a handle (a handle is counted, and
  // made and dropped on the heap): for the many short looks that keep nothing. None when the
  // connection has no such path.
  struct PathSnapshot {
    std::optional<quorel_proto::SocketAddr> remote;
    PathStats stats;
    PathStatus status;
  };
  std::optional<PathSnapshot> path_snapshot(PathId id) const;
  // The same with only the figures that the looks at a path weigh (`PathBrief`).
  struct PathBriefSnapshot {
    std::optional<quorel_proto::SocketAddr> remote;
    quorel_proto::PathBrief brief;
    PathStatus status;
  };
  std::optional<PathBriefSnapshot> path_brief(PathId id) const;
  // Only the path's remote address, for the looks that want no more: none when the connection
  // has no such path.
  std::optional<quorel_proto::SocketAddr> path_remote(PathId id) const;
  // Only the path's local status, the same: a status is set through a handle, taken only when
  // the status must change.
  std::optional<PathStatus> path_status(PathId id) const;
  PathEventStream path_events() const;
  BroadcastStream<NatTraversalEvent> nat_traversal_updates() const;
  std::expected<std::optional<quorel_proto::frame::AddAddress>, quorel_proto::NatExtensionError>
  add_nat_traversal_address(const quorel_proto::SocketAddr& a);
  std::expected<std::optional<std::uint64_t>, quorel_proto::NatExtensionError>
  remove_nat_traversal_address(const quorel_proto::SocketAddr& a);
  // The addresses the round probes.
  std::expected<std::vector<quorel_proto::SocketAddr>, quorel_proto::NatExtensionError>
  initiate_nat_traversal_round();
  using NatAddresses =
      std::expected<std::vector<quorel_proto::SocketAddr>, quorel_proto::NatExtensionError>;
  // Our own candidates: the client's local addresses, or the addresses the server advertised.
  NatAddresses nat_local_addresses() const;
  // Client only: the candidates the server advertised.
  NatAddresses nat_remote_addresses() const;
  // Server only: the addresses of the current round, in ascending order.
  NatAddresses nat_candidate_addresses() const;

  const ConnectionRef& ref() const { return conn_; }

  // The stream futures' polls.
  template <typename Out>
  struct OpenStreamFuture {
    const Connection* self;
    Dir dir;
    runtime::Notified wait;
    runtime::Poll<std::expected<Out, ConnectionError>> poll(runtime::Context& cx);
  };
  template <typename Out>
  struct AcceptStreamFuture {
    const Connection* self;
    Dir dir;
    runtime::Notified wait;
    runtime::Poll<std::expected<Out, ConnectionError>> poll(runtime::Context& cx);
  };

 private:
  runtime::Notified notified_budget(Dir d) const {
    return conn_->shared.stream_budget_available[quorel_proto::dir_index(d)].notified();
  }
  runtime::Notified notified_incoming(Dir d) const {
    return conn_->shared.stream_incoming[quorel_proto::dir_index(d)].notified();
  }
  runtime::Poll<ConnectionError> poll_closed(runtime::Context& cx,
                                             std::optional<runtime::Notified>& wait) const;
  runtime::Poll<std::expected<Bytes, ConnectionError>> poll_read_datagram(
      runtime::Context& cx, runtime::Notified& wait) const;
  runtime::Poll<std::expected<std::uint64_t, ConnectionError>> poll_datagram_send_space(
      runtime::Context& cx, std::uint64_t bytes, runtime::Notified& wait) const;

  ConnectionRef conn_;
};

// Polls `wait` until a registration is pending; a wait that already fired is replaced, so that
// the caller, who checked the state under the lock, never misses a signal.
inline void rearm(runtime::Notify& notify, runtime::Notified& wait, runtime::Context& cx) {
  while (wait.poll(cx).is_ready()) {
    wait.~Notified();
    new (&wait) runtime::Notified(notify.notified());
  }
}

}  // namespace quorel
