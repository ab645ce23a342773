/*
 * Relays TCP flows between gateway peers and their real targets, terminating the peer's side in
 * the user-space stack. A single manager task owns the stack and the flow tables. A bare SYN makes
 * it spawn a connect task; the stack socket is opened, and that saved SYN replayed into it, after
 * the target has accepted, so a peer gets no SYN-ACK for a target that could not be reached. A
 * second task per flow then owns the target socket's I/O. The tasks report through one shared
 * event channel, while chunks and read credits go the other way, and pump() moves bytes between
 * the stack and these queues.
 */
#include "tavrine-agent/agent/gateway/userspace/tcp/worker.hpp"

#include <array>
#include <deque>
#include <unordered_map>
#include <utility>
#include <variant>

#include "base/log/log.hpp"
#include "base/random.hpp"
#include "runtime/time.hpp"
#include "tavrine-agent/agent/gateway/userspace/select.hpp"
#include "tavrine-agent/agent/gateway/userspace/sockets.hpp"
#include "tavrine-agent/agent/gateway/userspace/tcp/segment.hpp"
#include "tavrine-agent/agent/gateway/userspace/tcp/stack.hpp"
#include "tavrine-agent/agent/netif/ipv4.hpp"
#include "tavrine-agent/agent/netif/tun_device.hpp"

namespace tavrine_agent::agent::gateway::userspace::tcp {
namespace {

using base::log::kv;
constexpr std::string_view kTcpLog = "tavrine_agent::agent::gateway::userspace::tcp::worker";
// Largest single copy between the stack and a target, and also the worth of one read credit: a
// credit allows one read of up to 16384 bytes.
constexpr std::size_t kChunk = 16384;
// Bounds both per-flow channels. Toward the target that is at most 64 chunks of 16 KiB, or 1 MiB,
// waiting per flow; for credits it is what a large flow can hold, kLargeTx / kChunk = 64.
constexpr std::size_t kFlowChannel = 64;
constexpr std::size_t kLargeRx = 4 << 20, kLargeTx = 1 << 20, kSmall = 64 << 10;
// What a large flow takes from the buffer budget: kLargeRx + kLargeTx, 4 MiB + 1 MiB. Change it
// together with them. Flows with small buffers are not charged.
constexpr std::uint64_t kLargeCharge = 5 << 20;
// Upper bound on the rounds of one pump() call, so that steady traffic cannot keep the manager
// from its other sources.
constexpr int kPumpPasses = 8;
// Chunks that a target stream task writes to its target in one gathered write.
constexpr std::size_t kWriteChunks = 16;
// Packets, or flow events, handled before the stack is pumped.
constexpr std::size_t kBatch = 64;

std::string ip_of(std::uint32_t a) {
  return std::string(netif::ipv4::format_addr(a).view());
}

// Expands to a comma-separated list of log fields, so it fits only among a log call's arguments.
// It evaluates `k` several times; pass a plain variable.
#define TCP_KEY_FIELDS(k)                                                                    \
  kv("peer", (k).peer.to_string()), kv("src", ip_of((k).src)), kv("src_port", (k).src_port), \
      kv("dst", ip_of((k).dst)), kv("dst_port", (k).dst_port)

// A flow's addresses and ports without the peer. Packets leaving the stack carry nothing else to
// tell flows apart, so this key must belong to one flow at a time, whichever peer it comes from.
struct TupleKey {
  std::uint32_t src = 0;
  std::uint16_t src_port = 0;
  std::uint32_t dst = 0;
  std::uint16_t dst_port = 0;
  friend bool operator==(const TupleKey&, const TupleKey&) = default;
};
// Packs each endpoint into 48 bits and multiplies the two by different constants, so that a tuple
// and its mirror image do not cancel out or hash alike by construction.
struct TupleHash {
  std::size_t operator()(const TupleKey& t) const noexcept {
    std::uint64_t a = std::uint64_t{t.src} << 16 | t.src_port;
    std::uint64_t b = std::uint64_t{t.dst} << 16 | t.dst_port;
    return static_cast<std::size_t>((a * 0x9e3779b97f4a7c15ull) ^ (b * 0xc2b2ae3d27d4eb4full));
  }
};
TupleKey tuple_of(const FlowKey& k) {
  return {k.src, k.src_port, k.dst, k.dst_port};
}

// Items of a flow's target data channel: a chunk, or the end of the peer's stream.
struct EndOfStream {};
using TargetItem = std::variant<Bytes, EndOfStream>;
// Permission for the stream task to do one read from the target.
struct Credit {};

// `syn` is the peer's original SYN, carried through the connect task so that the stack can be
// given it once a socket listens.
struct Connected {
  std::shared_ptr<runtime::AsyncFd> stream;
  Bytes syn;
};
struct ConnectFailed {
  std::string error;
};
struct TargetData {
  Bytes chunk;
};
// The target finished sending. Bytes from the peer may still flow to it.
struct TargetClosed {};
struct TargetFailed {
  std::string error;
};
// Names the flow by key, not by pointer: the record may be gone by the time the event is taken
// from the queue, so handlers look it up again.
struct TcpFlowEvent {
  FlowKey key;
  std::variant<Connected, ConnectFailed, TargetData, TargetClosed, TargetFailed> kind;
};

// The flow's count against its peer's limit, given back when the flow record goes, on whatever
// path it goes.
class PeerShare {
 public:
  PeerShare(std::unordered_map<PubKey, std::uint64_t, PeerHash>& counts, const PubKey& peer)
      : counts_(&counts), peer_(peer) {
    (*counts_)[peer_] += 1;
  }
  // Nulls the source, so that the count is given back once however often the record moves into or
  // within the map.
  PeerShare(PeerShare&& o) noexcept : counts_(std::exchange(o.counts_, nullptr)), peer_(o.peer_) {}
  PeerShare& operator=(PeerShare&&) = delete;
  ~PeerShare() {
    if (!counts_) return;
    auto it = counts_->find(peer_);
    // The comparison sees the count before the decrement: 3 becomes 2 and stays, 1 erases the
    // entry. The map thus holds just the peers that have flows.
    if (it != counts_->end() && it->second-- <= 1) counts_->erase(it);
  }

 private:
  std::unordered_map<PubKey, std::uint64_t, PeerHash>* counts_;
  PubKey peer_;
};

// The buffer budget a large-buffer flow holds, given back with the flow record.
class BudgetCharge {
 public:
  BudgetCharge(std::uint64_t& in_use, std::uint64_t charge) : in_use_(&in_use), charge_(charge) {
    *in_use_ += charge_;
  }
  BudgetCharge(BudgetCharge&& o) noexcept
      : in_use_(std::exchange(o.in_use_, nullptr)), charge_(o.charge_) {}
  BudgetCharge& operator=(BudgetCharge&&) = delete;
  ~BudgetCharge() {
    // Clamps at zero, as an unsigned subtraction below it would wrap and make the budget look
    // spent for good.
    if (in_use_) *in_use_ = *in_use_ > charge_ ? *in_use_ - charge_ : 0;
  }

 private:
  std::uint64_t* in_use_;
  std::uint64_t charge_;
};

// A flow whose target has not answered yet. The stack has no socket for it, so further packets of
// the peer are dropped until the connect ends.
struct PendingFlow {
  runtime::JoinHandle<void> connect;
  runtime::CancellationToken token;
  ReplyContext reply_context;
  base::Instant created;
};
// The target is connected and the stack has a socket. The handshake with the peer may still be
// under way: the socket starts in Listen, which is why sweep_idle() looks at its state.
struct EstablishedFlow {
  // Bytes from the target that the stack's send buffer has not taken yet, in order. The front
  // chunk may already be partly consumed.
  std::deque<Bytes> target_data;
  base::Instant created, last_activity;
  ReplyContext reply_context;
  std::optional<runtime::mpsc::Sender<TargetItem>> data_tx;
  runtime::JoinHandle<void> stream_task;
  std::optional<runtime::mpsc::Sender<Credit>> credit_tx;
  runtime::CancellationToken token;
  TcpStack::SocketId socket = 0;
  // Reads granted to the stream task and not yet answered by a TargetData event.
  std::uint64_t credits = 0;
  // Bytes from the target the flow may hold, equal to the socket's send buffer size; pump()
  // derives the credits from it.
  std::uint64_t target_window = 0;
  std::optional<BudgetCharge> charge;
  // Set once EndOfStream went to the stream task. The stack goes on reporting the peer as
  // finished, so without this flag pump() would send the end again on every pass.
  bool overlay_eof_sent = false;
  // The target has sent its last byte; the stack socket is closed once `target_data` is empty.
  bool target_eof = false;
};
struct TcpFlow {
  std::variant<PendingFlow, EstablishedFlow> state;
  PeerShare share;
};

// ---- the per-flow tasks ----------------------------------------------------------------------

class ConnectTask {
 public:
  ConnectTask(base::Duration timeout, Bytes syn, runtime::mpsc::Sender<TcpFlowEvent> events,
              runtime::CancellationToken token, FlowKey key)
      : timeout_(timeout),
        syn_(std::move(syn)),
        events_(std::move(events)),
        cancelled_(token.cancelled()),
        key_(key) {}

  // Runs as a small state machine: start the connect, wait for it or the deadline, then deliver
  // one event, Connected or ConnectFailed. Cancellation is looked at first in every state, so a
  // full event queue cannot hold a cancelled task.
  runtime::Poll<void> poll(runtime::Context& cx) {
    if (cancelled_.poll(cx).is_ready()) return runtime::ready;
    // The outcome is settled once a send is under way; polling the stream again would act on a
    // socket that has been moved into the event.
    if (sending_) {
      if (sending_->poll(cx).is_pending()) return runtime::pending;
      return runtime::ready;
    }
    // Armed on the first poll, so the timeout counts from when the task begins to run and not from
    // its construction.
    if (!started_) {
      started_ = true;
      deadline_.emplace(runtime::Handle::current(), runtime::Handle::current().now() + timeout_);
      auto fd = sockets::start_tcp_connect(key_.dst, key_.dst_port);
      if (!fd) return fail(fd.error().message(), cx);
      stream_ = std::make_shared<runtime::AsyncFd>(std::move(*fd));
    }
    // Checked ahead of the deadline: a connect that completes in the same poll in which the time
    // runs out still counts.
    auto r = sockets::poll_connected(*stream_, cx);
    if (r.is_ready()) {
      if (!r.value()) return fail(r.value().error().message(), cx);
      // Failing here costs latency at most, so the connection is kept and the error just logged.
      if (auto nodelay = sockets::set_nodelay(*stream_); !nodelay)
        BASE_LOG_DEBUG(kTcpLog, "Failed to disable Nagle on TCP target connection",
                       kv("peer", key_.peer.to_string()), kv("error", nodelay.error().message()));
      return send(TcpFlowEvent{key_, Connected{std::move(stream_), std::move(syn_)}}, cx);
    }
    if (deadline_->poll(cx).is_ready()) return fail("target connect timeout", cx);
    return runtime::pending;
  }

 private:
  runtime::Poll<void> fail(std::string error, runtime::Context& cx) {
    // Drops the socket before the send, which may wait long if the event queue is full.
    stream_.reset();
    return send(TcpFlowEvent{key_, ConnectFailed{std::move(error)}}, cx);
  }
  runtime::Poll<void> send(TcpFlowEvent ev, runtime::Context& cx) {
    sending_.emplace(events_.send(std::move(ev)));
    // The new send must be polled at once: returning pending without a poll would leave no waker
    // registered, and the task would never run again.
    if (sending_->poll(cx).is_pending()) return runtime::pending;
    return runtime::ready;
  }

  base::Duration timeout_;
  Bytes syn_;
  runtime::mpsc::Sender<TcpFlowEvent> events_;
  runtime::WaitForCancellation cancelled_;
  FlowKey key_;
  bool started_ = false;
  std::optional<runtime::Sleep> deadline_;
  std::shared_ptr<runtime::AsyncFd> stream_;
  std::optional<runtime::mpsc::Sender<TcpFlowEvent>::Send> sending_;
};

class TargetStreamTask {
 public:
  TargetStreamTask(std::shared_ptr<runtime::AsyncFd> stream,
                   runtime::mpsc::Receiver<TargetItem> data,
                   runtime::mpsc::Receiver<Credit> credits,
                   runtime::mpsc::Sender<TcpFlowEvent> events, runtime::CancellationToken token,
                   FlowKey key)
      : stream_(std::move(stream)),
        data_(std::move(data)),
        credit_rx_(std::move(credits)),
        events_(std::move(events)),
        cancelled_(token.cancelled()),
        key_(key),
        buffer_(kChunk) {}

  // Serves both directions in one task: chunks from the channel to the target, and, for each
  // credit, one read from the target to the manager. It ends on cancellation, after both
  // directions have finished, or once a failure was reported.
  runtime::Poll<void> poll(runtime::Context& cx) {
    // Bounds the work of one poll, so that a busy flow yields to others; the wake after the loop
    // brings it back.
    for (int spins = 0; spins < 64; ++spins) {
      if (cancelled_.poll(cx).is_ready() || done_) return runtime::ready;
      // While an event waits for room in the manager's queue, the task neither reads nor writes
      // the target. A slow manager thereby slows the target instead of piling up data.
      if (sending_) {
        auto r = sending_->poll(cx);
        if (r.is_pending()) return runtime::pending;
        sending_.reset();
        if (!r.value() || end_after_send_) return runtime::ready;
        continue;
      }
      bool progress = false;
      // Writing to the target: the chunks that wait in the channel go out in one gathered
      // write, so a burst of small segments costs the target one send.
      if (!write_shut_) {
        while (!end_taken_ && writing_.size() < kWriteChunks) {
          auto item = data_.poll_recv(cx);
          if (item.is_pending()) break;
          progress = true;
          // A closed channel counts as the end of the peer's stream, like an explicit EndOfStream.
          if (!item.value() || std::holds_alternative<EndOfStream>(*item.value()))
            end_taken_ = true;
          else
            writing_.push_back(std::get<Bytes>(std::move(*item.value())));
        }
        while (!writing_.empty()) {
          std::array<std::span<const std::uint8_t>, kWriteChunks> parts;
          std::size_t n = 0;
          for (const auto& chunk : writing_) parts[n++] = chunk.span();
          // `written_` applies to the first chunk alone; those behind it are still whole.
          parts[0] = parts[0].subspan(written_);
          auto w = sockets::poll_write_gathered(*stream_, cx, std::span(parts).first(n));
          if (w.is_pending()) break;
          if (!w.value()) return failed(w.value().error().message(), cx);
          progress = true;
          // Retires the bytes the write accepted. With chunks of 100 and 50 bytes, `written_` at
          // 40 and 80 accepted: the first has 60 left and is popped, the remaining 20 are fewer
          // than 50, so the second stays with `written_` = 20.
          for (std::size_t left = *w.value(); left > 0 && !writing_.empty();) {
            std::size_t rest = writing_.front().size() - written_;
            if (left < rest) {
              written_ += left;
              break;
            }
            left -= rest;
            written_ = 0;
            writing_.pop_front();
          }
        }
        // Shuts the write half after the last chunk went out in full; doing it when the end is
        // taken would cut off the bytes still in `writing_`.
        if (end_taken_ && writing_.empty()) {
          if (auto shut = sockets::shutdown_write(*stream_); !shut)
            return failed(shut.error().message(), cx);
          write_shut_ = true;
          // Both directions are done, so nothing is left to relay.
          if (eof_seen_) return runtime::ready;
        }
      }
      if (!eof_seen_) {
        for (;;) {
          auto c = credit_rx_.poll_recv(cx);
          if (c.is_pending() || !c.value()) break;
          ++credits_;
          progress = true;
        }
        // Without a credit the target is not read. Its data then stays in the kernel's socket
        // buffer, and TCP flow control slows the target down to the peer's pace.
        if (credits_ > 0) {
          auto r = sockets::poll_read(*stream_, cx, buffer_);
          if (r.is_ready()) {
            progress = true;
            if (!r.value()) return failed(r.value().error().message(), cx);
            // A read of zero bytes is the target's end of stream. Reading stops, yet chunks toward
            // the target are still written.
            if (*r.value() == 0) {
              eof_seen_ = true;
              // With the write half already shut, only the flow's end is left to wait for.
              sending_.emplace(events_.send(TcpFlowEvent{key_, TargetClosed{}}));
            } else {
              // A read costs one credit whatever its size, so a one-byte read uses up as much as a
              // full chunk.
              --credits_;
              sending_.emplace(events_.send(TcpFlowEvent{
                  key_, TargetData{Bytes::copy_from(std::span(buffer_).first(*r.value()))}}));
            }
          }
        }
      }
      // A send created in this round has not been polled and so has no waker yet. The loop goes
      // round again to poll it, instead of returning pending.
      if (!progress && !sending_) return runtime::pending;
    }
    // The spins ran out with work possibly left, and some sources may have no waker registered, so
    // the task schedules itself again.
    cx.waker().wake_by_ref();
    return runtime::pending;
  }

 private:
  runtime::Poll<void> failed(std::string error, runtime::Context& cx) {
    // Makes poll() finish once the failure is delivered, should the event queue be full now.
    end_after_send_ = true;
    sending_.emplace(events_.send(TcpFlowEvent{key_, TargetFailed{std::move(error)}}));
    if (sending_->poll(cx).is_pending()) return runtime::pending;
    return runtime::ready;
  }

  std::shared_ptr<runtime::AsyncFd> stream_;
  runtime::mpsc::Receiver<TargetItem> data_;
  runtime::mpsc::Receiver<Credit> credit_rx_;
  runtime::mpsc::Sender<TcpFlowEvent> events_;
  runtime::WaitForCancellation cancelled_;
  FlowKey key_;
  std::vector<std::uint8_t> buffer_;
  std::deque<Bytes> writing_;  // taken from the channel, not yet written in full
  std::size_t written_ = 0;    // of the first of them
  std::uint64_t credits_ = 0;
  bool end_taken_ = false;  // the end of the peer's stream came after the chunks in `writing_`
  bool eof_seen_ = false, write_shut_ = false, done_ = false, end_after_send_ = false;
  std::optional<runtime::mpsc::Sender<TcpFlowEvent>::Send> sending_;
};

// ---- the manager -----------------------------------------------------------------------------

class TcpFlowManager {
 public:
  TcpFlowManager(runtime::mpsc::Receiver<TcpCommand> commands, TunEvents tun_events,
                 runtime::CancellationToken shutdown, std::uint16_t mtu, TcpFlowConfig config)
      : config_(config),
        mtu_(mtu),
        commands_(std::move(commands)),
        tun_events_(std::move(tun_events)),
        shutdown_(shutdown),
        cancelled_(shutdown.cancelled()),
        picker_(base::random_u64()) {
    // All flow tasks share this channel. The manager keeps a sender of its own, so the receiver
    // does not see a closed channel when the last flow ends.
    auto [tx, rx] = runtime::mpsc::channel<TcpFlowEvent>(kQueueCapacity);
    events_tx_.emplace(std::move(tx));
    events_rx_.emplace(std::move(rx));
  }

  // Each round polls the five sources from a random start and stops at the first that was ready.
  // Shutdown or a closed command channel ends the task.
  runtime::Poll<void> poll(runtime::Context& cx) {
    auto rt = runtime::Handle::current();
    if (!stack_) {
      sweep_.emplace(rt, rt.now(), config_.sweep_interval);
      stack_ = std::make_unique<TcpStack>(mtu_, 0x7461767269'6e65ull);
    }
    for (int handled = 0; handled < 128; ++handled) {
      base::Instant now = rt.now();
      std::optional<base::Duration> delay = stack_->poll_delay(now);
      // pump() asked for another try because a flow's channel was full. This caps the wait at 1
      // ms: a stack delay of 200 ms becomes 1 ms, and no delay at all becomes 1 ms too.
      if (retry_soon_)
        delay = delay ? std::min<base::Duration>(*delay, std::chrono::milliseconds(1))
                      : base::Duration(std::chrono::milliseconds(1));
      bool any = false;
      // A random starting branch keeps a source that is always ready, such as a flood of packets,
      // from starving the later ones.
      std::uint32_t first = picker_.start(5);
      for (std::uint32_t i = 0; i < 5 && !any; ++i) {
        switch ((first + i) % 5) {
          case 0:
            if (cancelled_.poll(cx).is_ready()) return stop();
            break;
          case 1:
            if (sweep_->poll_tick(cx).is_ready()) {
              sweep_idle(rt.now());
              // Calls `give_back` at most once per sweep, and just when a flow has closed since
              // the last one.
              if (std::exchange(closed_since_sweep_, false) && config_.give_back)
                config_.give_back();
              any = true;
            }
            break;
          case 2:
            if (!delay) break;
            // The stack's next deadline moves with each pump, so the one timer is re-aimed when it
            // differs and then polled, which also registers the waker.
            if (!delay_timer_)
              delay_timer_.emplace(rt, now + *delay);
            else if (delay_timer_->deadline() != now + *delay)
              delay_timer_->reset(now + *delay);
            if (delay_timer_->poll(cx).is_ready()) {
              delay_timer_.reset();
              // Cleared before the pump, which may set it again.
              retry_soon_ = false;
              pump();
              any = true;
            }
            break;
          // Packets and events are taken in batches and the stack is pumped once after each:
          // one poll of the stack then acknowledges the whole batch, and the bytes it moves
          // reach the target in larger writes.
          case 3:
            for (std::size_t n = 0; n < kBatch; ++n) {
              auto r = commands_.poll_recv(cx);
              if (r.is_pending()) break;
              if (!r.value()) return stop();
              any = true;
              if (auto* p = std::get_if<TcpPacket>(&*r.value()))
                handle_packet(std::move(*p));
              else
                update_forwarding(std::move(std::get<ForwardingSet>(*r.value())));
            }
            break;
          case 4:
            for (std::size_t n = 0; n < kBatch; ++n) {
              auto r = events_rx_->poll_recv(cx);
              if (r.is_pending()) break;
              if (!r.value()) return stop();
              any = true;
              handle_event(std::move(*r.value()));
            }
            break;
        }
      }
      if (pump_due_) pump();
      // With `any` false, all five branches were tried in this round, so their wakers are in
      // place. A pump that moved the stack's deadline follows a ready branch, and so gets another
      // round to re-aim the timer.
      if (!any) return runtime::pending;
    }
    cx.waker().wake_by_ref();
    return runtime::pending;
  }

 private:
  base::Instant now() const { return runtime::Handle::current().now(); }

  runtime::Poll<void> stop() {
    // Must come before the stack is dropped: closing a flow sends the peer a reset through it.
    close_all();
    BASE_LOG_TRACE(kTcpLog, "TCP flow manager stopped");
    flows_.clear();
    stack_.reset();
    return runtime::ready;
  }

  // Sorts a peer's packet: to the stack for an established flow, dropped while the connect is
  // pending, a new connect for a bare SYN, and otherwise perhaps a reset.
  void handle_packet(TcpPacket msg) {
    const FlowKey& key = msg.key;
    auto it = flows_.find(key);
    if (it != flows_.end()) {
      // The first SYN is already kept by the connect task, so a retransmission adds nothing.
      if (std::holds_alternative<PendingFlow>(it->second.state)) {
        BASE_LOG_TRACE(kTcpLog, "Dropping TCP packet while target connect is pending",
                       kv("peer", key.peer.to_string()));
        return;
      }
      enqueue_stack_packet(std::move(msg.packet));
      pump_due_ = true;
      return;
    }
    // Until the first forwarding set arrives, nothing counts as withdrawn. Known flows need no
    // such check, since update_forwarding() closes those that lost theirs.
    const bool withdrawn = forwarding_ && !forwarding_contains(*forwarding_, key.dst);
    if (msg.bare_syn) {
      if (withdrawn) {
        BASE_LOG_TRACE(kTcpLog, "Dropping TCP SYN: its forwarding was withdrawn",
                       kv("peer", key.peer.to_string()), kv("dst", ip_of(key.dst)),
                       kv("dst_port", key.dst_port));
        return;
      }
      // Replies find their flow by the 4-tuple alone, so a second peer using the same one would
      // receive the first peer's packets, or the reverse.
      if (tuples_.contains(tuple_of(key))) {
        BASE_LOG_DEBUG(kTcpLog, "Dropping TCP SYN: 4-tuple already in use by another peer's flow",
                       kv("peer", key.peer.to_string()));
        return;
      }
      if (flows_.size() >= kMaxTcpFlows) {
        BASE_LOG_DEBUG(kTcpLog, "Dropping TCP SYN: global flow limit reached",
                       kv("peer", key.peer.to_string()));
        return;
      }
      if (auto c = per_peer_.find(key.peer);
          c != per_peer_.end() && c->second >= kMaxTcpFlowsPerPeer) {
        BASE_LOG_DEBUG(kTcpLog, "Dropping TCP SYN: per-peer flow limit reached",
                       kv("peer", key.peer.to_string()));
        return;
      }
      // A child token, so that closing this flow cancels its tasks alone while the manager's
      // shutdown reaches them all. The same token later serves the stream task.
      auto token = shutdown_.child_token();
      auto task =
          runtime::spawn(ConnectTask(config_.connect_timeout, msg.packet, *events_tx_, token, key));
      // `tuples_` and `flows_` are filled and erased together; dispatch_stack_output() needs both
      // to route a reply.
      tuples_.emplace(tuple_of(key), key);
      flows_.emplace(
          key, TcpFlow{PendingFlow{std::move(task), token, std::move(msg.reply_context), now()},
                       PeerShare(per_peer_, key.peer)});
      BASE_LOG_TRACE(kTcpLog, "Started TCP target connect", TCP_KEY_FIELDS(key));
      return;
    }
    if (withdrawn) {
      BASE_LOG_TRACE(kTcpLog, "Dropping TCP segment for unknown flow: its forwarding was withdrawn",
                     kv("peer", key.peer.to_string()), kv("dst", ip_of(key.dst)),
                     kv("dst_port", key.dst_port));
      return;
    }
    auto reset = build_stray_reset(msg.packet.span());
    if (!reset) {
      BASE_LOG_TRACE(kTcpLog, "Dropping TCP packet for unknown flow",
                     kv("peer", key.peer.to_string()));
      return;
    }
    // Spent just when a reset would really be sent, so segments that call for no answer do not use
    // up the peer's budget.
    if (!budgets_[key.peer].take(now())) {
      BASE_LOG_TRACE(kTcpLog, "TCP stray reset withheld: peer's answer budget is spent",
                     kv("peer", key.peer.to_string()));
      return;
    }
    BASE_LOG_TRACE(kTcpLog, "Answering TCP segment for unknown flow with a reset",
                   TCP_KEY_FIELDS(key));
    (void)netif::send_tun_device_event(tun_events_, key.peer, std::move(*reset), msg.reply_context);
  }

  void update_forwarding(ForwardingSet set) {
    // Keys are gathered first, because close_flow() erases from the map this loop walks.
    std::vector<FlowKey> withdrawn;
    for (const auto& [key, flow] : flows_)
      if (!forwarding_contains(set, key.dst)) withdrawn.push_back(key);
    for (const auto& key : withdrawn) {
      BASE_LOG_TRACE(kTcpLog, "Closing TCP flow: its forwarding was withdrawn",
                     kv("peer", key.peer.to_string()), kv("dst", ip_of(key.dst)),
                     kv("dst_port", key.dst_port));
      close_flow(key);
    }
    forwarding_ = std::move(set);
  }

  void sweep_idle(base::Instant t) {
    // Yields zero for a time later than `t`, so such a flow counts as active.
    auto since = [&](base::Instant a) { return t > a ? t - a : base::Duration::zero(); };
    std::vector<FlowKey> idle;
    for (const auto& [key, flow] : flows_) {
      if (const auto* p = std::get_if<PendingFlow>(&flow.state)) {
        if (since(p->created) >= config_.unestablished_idle_timeout) idle.push_back(key);
        continue;
      }
      const auto& e = std::get<EstablishedFlow>(flow.state);
      TcpState st = stack_->state(e.socket);
      // Before the handshake completes, or once the socket is closed, the age since the first SYN
      // counts against the shorter-lived state's limit; otherwise it is the time since data last
      // moved from either side.
      bool early = st == TcpState::Closed || st == TcpState::Listen || st == TcpState::SynReceived;
      if (early ? since(e.created) >= config_.unestablished_idle_timeout
                : since(e.last_activity) >= config_.established_idle_timeout)
        idle.push_back(key);
    }
    for (const auto& key : idle) {
      BASE_LOG_TRACE(kTcpLog, "Closing idle TCP flow", kv("peer", key.peer.to_string()));
      close_flow(key);
    }
  }

  // Ends a flow in either state and frees what it holds; an unknown key is ignored, so closing
  // twice does no harm. Callers pass a copy of the key, not the one inside the map, since the
  // record can vanish midway.
  void close_flow(const FlowKey& key) {
    auto it = flows_.find(key);
    if (it == flows_.end()) return;
    if (auto* e = std::get_if<EstablishedFlow>(&it->second.state)) {
      TcpState st = stack_->state(e->socket);
      // Removing a socket sends nothing, so the reset has to be emitted and dispatched first,
      // while `tuples_` still leads to this peer. A socket in Closed or TimeWait needs none.
      if (st != TcpState::Closed && st != TcpState::TimeWait) {
        stack_->abort(e->socket);
        stack_->poll(now());
        dispatch_stack_output();
        // Dispatching closes flows whose packet could not be delivered, this one included, so the
        // iterator may be stale. The nested call finds the socket already Closed and does not
        // abort it again.
        it = flows_.find(key);
        if (it == flows_.end()) return;
      }
    }
    if (auto* p = std::get_if<PendingFlow>(&it->second.state)) {
      p->token.cancel();
      p->connect.abort();
    } else {
      auto& e = std::get<EstablishedFlow>(it->second.state);
      e.token.cancel();
      e.stream_task.abort();
      stack_->remove(e.socket);
    }
    tuples_.erase(tuple_of(key));
    flows_.erase(it);  // gives back the peer's share and the buffer budget
    closed_since_sweep_ = true;
  }

  void close_all() {
    std::vector<FlowKey> keys;
    for (const auto& [key, flow] : flows_) keys.push_back(key);
    for (const auto& key : keys) close_flow(key);
  }

  void enqueue_stack_packet(Bytes packet) {
    // The clamp hands back a rewritten packet when there is something to change; otherwise the
    // original goes in as it came.
    if (auto clamped = clamp_syn_mss(packet.span(), mtu_)) packet = std::move(*clamped);
    if (packet.empty()) return;
    stack_->receive(std::move(packet));
  }

  void dispatch_stack_output() {
    // Closing is put off until the queue is empty, because close_flow() itself polls the stack and
    // dispatches. A key listed twice is closed once.
    std::vector<FlowKey> failed;
    auto& queue = stack_->transmit_queue();
    while (!queue.empty()) {
      Bytes p = std::move(queue.front());
      queue.pop_front();
      auto s = p.span();
      // 40 bytes are an IPv4 and a TCP header without options, which makes the fixed offsets below
      // readable.
      if (s.size() < 40 || s[0] >> 4 != 4 || s[9] != kProtoTcp) {
        BASE_LOG_TRACE(kTcpLog, "Dropping TCP stack packet: could not map response flow");
        continue;
      }
      // The header length field counts 32-bit words: 5 gives 20 bytes.
      std::size_t h = static_cast<std::size_t>(s[0] & 0x0f) * 4;
      TupleKey back{be32(s, 16), be16(s, h + 2), be32(s, 12), be16(s, h)};
      auto t = tuples_.find(back);
      if (t == tuples_.end()) {
        BASE_LOG_TRACE(kTcpLog, "Dropping TCP stack packet: unknown response flow");
        continue;
      }
      auto f = flows_.find(t->second);
      if (f == flows_.end()) {
        BASE_LOG_TRACE(kTcpLog, "Dropping TCP stack packet: unknown response admission");
        continue;
      }
      const ReplyContext& ctx = std::visit(
          [](auto& st) -> const ReplyContext& { return st.reply_context; }, f->second.state);
      if (!netif::send_tun_device_event(tun_events_, f->first.peer, std::move(p), ctx))
        failed.push_back(f->first);
    }
    for (const auto& key : failed) close_flow(key);
  }

  void handle_event(TcpFlowEvent ev) {
    const FlowKey key = ev.key;
    std::visit(
        [&](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, Connected>) {
            establish(key, std::move(e));
          } else if constexpr (std::is_same_v<T, ConnectFailed>) {
            BASE_LOG_DEBUG(kTcpLog, "TCP target connect failed", kv("peer", key.peer.to_string()),
                           kv("error", e.error));
            close_flow(key);
          } else if constexpr (std::is_same_v<T, TargetData>) {
            auto it = flows_.find(key);
            if (it == flows_.end()) return;
            auto* f = std::get_if<EstablishedFlow>(&it->second.state);
            if (!f) return;
            // The chunk answers one credit. pump() grants a new one when the window has room for
            // it.
            f->credits = f->credits > 0 ? f->credits - 1 : 0;
            f->target_data.push_back(std::move(e.chunk));
            f->last_activity = now();
            pump_due_ = true;
          } else if constexpr (std::is_same_v<T, TargetClosed>) {
            auto it = flows_.find(key);
            if (it == flows_.end()) return;
            auto* f = std::get_if<EstablishedFlow>(&it->second.state);
            if (!f) return;
            f->credits = 0;
            // The FIN toward the peer waits in pump() until the chunks queued before it are in the
            // stack.
            f->target_eof = true;
            pump_due_ = true;
          } else {
            BASE_LOG_DEBUG(kTcpLog, "TCP target stream failed", kv("peer", key.peer.to_string()),
                           kv("error", e.error));
            close_flow(key);
          }
        },
        ev.kind);
  }

  // Turns a pending flow into an established one: chooses buffers, opens the listening socket,
  // starts the stream task and replays the saved SYN.
  void establish(const FlowKey& key, Connected c) {
    auto it = flows_.find(key);
    if (it == flows_.end()) return;  // the stream closes as it goes
    auto* pending = std::get_if<PendingFlow>(&it->second.state);
    if (!pending) return;
    // Decided once per flow. With a budget of 12 MiB, two flows get large buffers (10 MiB), and a
    // third would need 15 MiB, so it takes 64 KiB each way.
    bool large = in_use_ + kLargeCharge <= config_.buffer_budget;
    if (!large)
      BASE_LOG_DEBUG(kTcpLog, "TCP buffer budget spent: flow falls back to small socket buffers",
                     kv("peer", key.peer.to_string()));
    SocketOptions opts;
    opts.rx_buffer = large ? kLargeRx : kSmall;
    opts.tx_buffer = large ? kLargeTx : kSmall;
    opts.timestamp = tcp_timestamp_now;
    auto socket = stack_->listen(key.dst, key.dst_port, std::move(opts));
    if (!socket) {
      BASE_LOG_DEBUG(kTcpLog, "Failed to listen TCP socket", kv("error", to_string(socket.error())),
                     kv("peer", key.peer.to_string()));
      // The connect task has delivered its event and has nothing left to do, so it is let go
      // without an abort. No stack socket exists, so close_flow() is not needed.
      pending->connect.detach();
      tuples_.erase(tuple_of(key));
      flows_.erase(it);
      return;
    }
    auto [data_tx, data_rx] = runtime::mpsc::channel<TargetItem>(kFlowChannel);
    auto [credit_tx, credit_rx] = runtime::mpsc::channel<Credit>(kFlowChannel);
    EstablishedFlow e;
    // Keeps the time of the first SYN, so the limit for unestablished flows covers the connect and
    // the handshake together.
    e.created = pending->created;
    e.last_activity = now();
    e.reply_context = std::move(pending->reply_context);
    e.token = pending->token;
    e.socket = *socket;
    e.target_window = large ? kLargeTx : kSmall;
    if (large) e.charge.emplace(in_use_, kLargeCharge);
    e.stream_task = runtime::spawn(TargetStreamTask(
        std::move(c.stream), std::move(data_rx), std::move(credit_rx), *events_tx_, e.token, key));
    e.data_tx.emplace(std::move(data_tx));
    e.credit_tx.emplace(std::move(credit_tx));
    // Must precede the next line, which destroys the PendingFlow that `pending` points to.
    pending->connect.detach();
    it->second.state.emplace<EstablishedFlow>(std::move(e));
    // The listener takes the next SYN to its endpoint. Feeding the SYN and pumping here, before
    // another event is handled, keeps two flows to the same target from taking each other's.
    enqueue_stack_packet(std::move(c.syn));
    BASE_LOG_TRACE(kTcpLog, "Established TCP flow", TCP_KEY_FIELDS(key));
    pump();
  }

  // Moves bytes in both directions for every established flow, repeating while something moved:
  // data written into the stack leaves it on the next poll, and that output has to be dispatched.
  // Afterwards it renews the read credits.
  void pump() {
    pump_due_ = false;
    std::vector<std::uint8_t>& buf = scratch_;
    if (buf.size() < kChunk) buf.resize(kChunk);
    for (int pass = 0; pass < kPumpPasses; ++pass) {
      bool had_output = !stack_->transmit_queue().empty();
      stack_->poll(now());
      dispatch_stack_output();
      bool progress = false;
      keys_.clear();
      for (const auto& [key, flow] : flows_)
        if (std::holds_alternative<EstablishedFlow>(flow.state)) keys_.push_back(key);
      // Flows to close are collected and closed after the walk over the keys, since closing erases
      // records and polls the stack. A key may be listed twice.
      closing_.clear();
      for (const auto& key : keys_) {
        auto it = flows_.find(key);
        if (it == flows_.end()) continue;
        auto* f = std::get_if<EstablishedFlow>(&it->second.state);
        if (!f) continue;
        const auto id = f->socket;
        // a. Target to peer.
        for (TcpState st = stack_->state(id);
             (st == TcpState::Established || st == TcpState::CloseWait) &&
             stack_->send_free(id) > 0 && !f->target_data.empty();) {
          Bytes& chunk = f->target_data.front();
          auto put = stack_->send_slice(id, chunk.span());
          if (!put) {
            BASE_LOG_DEBUG(kTcpLog, "Failed to write target data into TCP stack",
                           kv("error", to_string(put.error())), kv("peer", key.peer.to_string()));
            f->target_data.pop_front();
            closing_.push_back(key);
            break;
          }
          if (*put == 0) break;
          progress = true;
          if (*put == chunk.size()) {
            f->target_data.pop_front();
          } else {
            // The send buffer filled up. With 10000 bytes free, a chunk of 16384 keeps its last
            // 6384 at the front for a later pass.
            chunk.advance(*put);
            break;
          }
        }
        // b. Peer to target.
        while (!f->overlay_eof_sent && (stack_->recv_queued(id) > 0 || stack_->peer_finished(id))) {
          // Leaves the bytes in the stack's receive buffer, so the window offered to the peer
          // shrinks. The stream task sends no event when it takes a chunk, hence the timed retry.
          if (pending_items(*f) >= kFlowChannel) {
            retry_soon_ = true;
            break;
          }
          // Asks for at least one byte even when just the FIN is left, so that the read has room
          // and can report Finished.
          auto got = stack_->recv_slice(
              id, std::span(buf).first(
                      std::min(kChunk, std::max<std::size_t>(stack_->recv_queued(id), 1))));
          if (!got) {
            if (got.error() == StackError::Finished) {
              (void)f->data_tx->try_send(EndOfStream{});
              f->overlay_eof_sent = true;
              progress = true;
            } else {
              BASE_LOG_DEBUG(kTcpLog, "Failed to read overlay TCP data",
                             kv("error", to_string(got.error())), kv("peer", key.peer.to_string()));
              closing_.push_back(key);
            }
            break;
          }
          if (*got == 0) break;
          if (!f->data_tx->try_send(Bytes::copy_from(std::span(buf).first(*got)))) {
            // The channel filled meanwhile: nothing else writes it, so this does not happen.
            closing_.push_back(key);
            break;
          }
          f->last_activity = now();
          progress = true;
        }
        // c. Half-close toward the peer.
        if (f->target_eof && f->target_data.empty()) {
          TcpState st = stack_->state(id);
          if (st == TcpState::Established || st == TcpState::CloseWait) {
            stack_->close(id);
            progress = true;
          }
        }
        // d. End.
        TcpState st = stack_->state(id);
        // TimeWait is not waited out: the flow goes as soon as both sides are done.
        if ((st == TcpState::Closed || st == TcpState::TimeWait) && f->target_data.empty())
          closing_.push_back(key);
      }
      for (const auto& key : closing_) close_flow(key);
      bool more = had_output || !stack_->transmit_queue().empty() || progress;
      if (!more) break;
    }
    // Read credits: each flow may hold about its target window from the target.
    for (auto& [key, flow] : flows_) {
      auto* f = std::get_if<EstablishedFlow>(&flow.state);
      if (!f || !f->credit_tx) continue;
      // Bytes read from the target but not yet in the stack count against the window, so a slow
      // peer stops further reads.
      std::uint64_t queued = 0;
      for (const auto& c : f->target_data) queued += c.size();
      // A large flow with nothing queued gets 1048576 / 16384 = 64 credits, a small one 4. With
      // 100000 bytes queued the large one is allowed 57; if 60 are outstanding, none is added
      // until they fall below that.
      std::uint64_t allowed = (f->target_window > queued ? f->target_window - queued : 0) / kChunk;
      while (f->credits < allowed) {
        // A full channel is no error: the count stays as it was and the next pump tries again.
        if (!f->credit_tx->try_send(Credit{})) break;
        ++f->credits;
      }
    }
  }

  // Chunks sent to the stream task and not yet taken by it.
  std::size_t pending_items(const EstablishedFlow& f) const { return f.data_tx->queued(); }

  TcpFlowConfig config_;
  std::uint16_t mtu_;
  runtime::mpsc::Receiver<TcpCommand> commands_;
  TunEvents tun_events_;
  runtime::CancellationToken shutdown_;
  runtime::WaitForCancellation cancelled_;
  BranchPicker picker_;
  std::optional<runtime::mpsc::Sender<TcpFlowEvent>> events_tx_;
  std::optional<runtime::mpsc::Receiver<TcpFlowEvent>> events_rx_;
  std::optional<runtime::Interval> sweep_;
  std::optional<runtime::Sleep> delay_timer_;
  std::unique_ptr<TcpStack> stack_;
  // This and `in_use_` are declared before `flows_`, so they outlive the records, whose PeerShare
  // and BudgetCharge point at them on destruction. For the same reason the manager must not be
  // moved once it has flows.
  std::unordered_map<PubKey, std::uint64_t, PeerHash> per_peer_;
  std::uint64_t in_use_ = 0;
  bool closed_since_sweep_ = false;
  std::unordered_map<FlowKey, TcpFlow, FlowKeyHash> flows_;
  std::unordered_map<TupleKey, FlowKey, TupleHash> tuples_;
  std::unordered_map<PubKey, StrayResetBudget, PeerHash> budgets_;
  // The latest set received; empty until then, which lets every destination through.
  std::optional<ForwardingSet> forwarding_;
  // Working lists of pump(), kept as members so that their storage is reused from call to call.
  std::vector<FlowKey> keys_, closing_;
  std::vector<std::uint8_t> scratch_;
  bool retry_soon_ = false;
  bool pump_due_ = false;  // a packet or an event waits for the stack to be pumped
};

}  // namespace

// Millisecond clock for the TCP timestamps option, shared by all sockets of the process. It starts
// at a random value and wraps modulo 2^32 after about 49.7 days, which the option's modular
// comparison allows for.
std::uint32_t tcp_timestamp_now() {
  static const auto origin = std::chrono::steady_clock::now();
  static const std::uint32_t base = base::random_u32();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  origin);
  return base + static_cast<std::uint32_t>(ms.count());
}

// Spawns the manager and returns its handle. The token is shared with the manager: cancelling it,
// or closing the command channel, makes it reset its flows and end.
TcpWorker start_tcp_worker(TunEvents tun_events, std::uint16_t mtu, TcpFlowConfig config) {
  auto [tx, rx] = runtime::mpsc::channel<TcpCommand>(kQueueCapacity);
  runtime::CancellationToken cancel;
  auto task =
      runtime::spawn(TcpFlowManager(std::move(rx), std::move(tun_events), cancel, mtu, config));
  BASE_LOG_TRACE(kTcpLog, "Started TCP flow manager", kv("queue_capacity", kQueueCapacity),
                 kv("mtu", mtu));
  return TcpWorker{std::move(tx), cancel, std::move(task), mtu};
}

}  // namespace tavrine_agent::agent::gateway::userspace::tcp
