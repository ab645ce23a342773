/*
 * Drives the receive side of one peer as a polled state machine. A poll publishes what earlier
 * polls noted to the shared record, takes commands (routes, TUN device, DNS and gateway
 * snapshots), moves datagrams through handle_packet into tun_out_, and last looks at the idle
 * timer. New routes or a new device thus apply to the packets of the same poll, while activity
 * seen by the receive path or the timer reaches the record in a later one, through the pending_
 * fields. What the device cannot take yet waits in tun_backlog_, which is emptied before new
 * datagrams are handled.
 */
#include "tavrine-agent/agent/netif/node_peer.hpp"

#include <algorithm>
#include <chrono>

#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "base/log/rate_limit.hpp"
#include "tavrine-agent/agent/control_packet.hpp"
#include "tavrine-agent/agent/dns_forwarder.hpp"
#include "tavrine-agent/agent/dns_interceptor.hpp"
#include "tavrine-agent/agent/env.hpp"
#include "tavrine-agent/agent/netif/ipv4.hpp"

namespace tavrine_agent::agent::netif {
namespace {

using base::log::kv;

constexpr std::string_view kNodePeerLog = "tavrine_agent::agent::netif::node_peer";
constexpr std::string_view kLog = "tavrine_agent::agent::netif::peer_datapath";
// Bounds the packets one pass handles, backlog included, so that one peer cannot keep its thread.
// A pass whose packets are all dropped makes no writes and stops here instead: 160 packets, or
// five full batches of 32.
constexpr std::uint32_t kOpBound = 160;
constexpr std::uint32_t kWriteBound = 31;  // stop once the writes pass it: at most 32
constexpr std::size_t kBatch = 32;
constexpr std::size_t kKeptEventSlots = 2;

// Touches one address in every 64 bytes; a 130-byte packet gives three prefetches, at 0, 64 and
// 128. An empty span gives none.
void prefetch(std::span<const std::uint8_t> bytes) noexcept {
  for (std::size_t at = 0; at < bytes.size(); at += 64) __builtin_prefetch(bytes.data() + at);
}

base::Duration peer_timeout() {
  return std::chrono::duration_cast<base::Duration>(env::communication_timeout());
}

// The count has to be measured from the epoch of Instant's own clock, since the duration is taken
// as the time since that epoch.
Instant from_nanos(std::uint64_t n) {
  return Instant(std::chrono::duration_cast<base::Duration>(std::chrono::nanoseconds(n)));
}

// The handle other tasks hold. Its destructor is the worker's release: the driver, woken, sees
// it and ends; the TUN device driver and the agent are told.
class NodePeerHandle : public components::NodePeer, public status::NodePeerStatusSource {
 public:
  NodePeerHandle(SharedNodePeerState state, components::PubKey key,
                 components::NodePeerInstanceId id, std::shared_ptr<AgentNotifier> notifier,
                 std::optional<runtime::mpsc::UnboundedSender<components::TunDeviceEvent>> tun,
                 std::shared_ptr<DatapathEndpoint> endpoint,
                 std::shared_ptr<PeerStatusReader> status)
      : state_(std::move(state)),
        key_(key),
        id_(id),
        notifier_(std::move(notifier)),
        tun_(std::move(tun)),
        endpoint_(std::move(endpoint)),
        status_(std::move(status)) {}
  ~NodePeerHandle() override {
    std::shared_ptr<components::PeerHandle> handle;
    {
      auto guard = state_->lock();
      // A poisoned lock means a holder failed midway, so the record cannot be relied on and the
      // process stops.
      if (!guard) base::fatal("drop");
      auto& s = guard->get();
      // Set under the lock the driver takes in its state phase, so the driver either sees it there
      // or has already left a waker to be woken below. note_outgoing also refuses a released
      // record.
      s.released = true;
      s.networks.clear();
      s.last_incoming.reset();
      s.last_outgoing.reset();
      s.incoming = s.outgoing = false;
      s.last_connection.reset();
      if (s.driver_waker) {
        s.driver_waker->wake_by_ref();
        s.driver_waker.reset();
      }
      // Only moved out here and let go after the lock is released: if this is the last reference,
      // the peer handle's destructor does not run with the state lock held.
      handle = std::move(s.peer_handle);
    }
    handle.reset();
    BASE_LOG_DEBUG(kNodePeerLog, "NodePeer worker dropped; notify agent and TUN device",
                   kv("pk", key_.to_string()), kv("instance_id", id_));
    // The index picks the RoutePeer alternative by position, so it has to follow the order of the
    // variant's types. The null pointer takes the place of a worker for this key.
    if (tun_)
      (void)tun_->send(
          components::TunDeviceEvent(std::in_place_index<2>, components::RoutePeer{key_, nullptr}));
    // The instance id goes along with the key because a key alone does not tell one worker of a
    // peer from another.
    if (notifier_) notifier_->node_peer(key_, node_peer_event::Dropped{id_});
  }
  components::PubKey key() const override { return key_; }
  components::NodePeerInstanceId instance_id() const override { return id_; }
  const SharedNodePeerState& record() const { return state_; }
  std::shared_ptr<components::PeerHandle> shared_handle() const override {
    auto guard = state_->lock();
    if (!guard) base::fatal("node peer state lock poisoned");
    return (*guard)->peer_handle;
  }
  // Runs under the state lock for the whole refresh; a driver pass that meets it skips its state
  // phase and wakes itself again. The netif:: prefix is needed, as the bare name would find this
  // member function.
  Facts refresh_connections(runtime::Instant now) override {
    auto guard = state_->lock();
    if (!guard) base::fatal("node peer state lock poisoned");
    return netif::refresh_connections(guard->get(), status_.get(), endpoint_.get(), now);
  }

 private:
  SharedNodePeerState state_;
  // The key and id are kept outside the shared record as well, so key() and instance_id() answer
  // without the lock.
  components::PubKey key_;
  components::NodePeerInstanceId id_;
  std::shared_ptr<AgentNotifier> notifier_;
  std::optional<runtime::mpsc::UnboundedSender<components::TunDeviceEvent>> tun_;
  std::shared_ptr<DatapathEndpoint> endpoint_;
  std::shared_ptr<PeerStatusReader> status_;
};

// Owns the driver on behalf of the runtime. It must not be polled again once ready, because the
// driver is gone by then. The key is kept as text so that the span does not format it on each
// poll.
class WorkerTask {
 public:
  WorkerTask(std::unique_ptr<NodePeerDriver> driver, components::PubKey pk,
             std::shared_ptr<MemoryTrim> trim)
      : driver_(std::move(driver)), pk_(pk.to_string()), trim_(std::move(trim)) {}
  runtime::Poll<void> poll(runtime::Context& cx) {
    BASE_LOG_SPAN(span, base::log::Level::Trace, kNodePeerLog, "node_peer", kv("pk", pk_));
    auto r = driver_->poll(cx);
    if (r.is_ready()) {
      // Destroyed before the trim is told, so the driver's buffers are already freed when the
      // change is noted.
      driver_.reset();
      if (trim_) trim_->note_change();
    }
    return r;
  }

 private:
  std::unique_ptr<NodePeerDriver> driver_;
  std::string pk_;
  std::shared_ptr<MemoryTrim> trim_;
};

// Holds a gateway's answer until the driver has routed its addresses, then writes it to the
// host; a refused or abandoned route update gives the host the SERVFAIL instead.
runtime::Task<void> deliver_after_route(std::shared_ptr<TunDevice> device,
                                        runtime::oneshot::Receiver<CommandResult> reply,
                                        std::vector<std::uint8_t> answer,
                                        std::vector<std::uint8_t> apply_failed) {
  constexpr std::string_view kInterceptorLog = "tavrine_agent::agent::dns_interceptor";
  auto r = co_await std::move(reply);
  // Points at this coroutine's own parameters, which live in its frame until it ends, so no copy
  // is needed and the pointer holds across the wait below.
  const std::vector<std::uint8_t>* packet = &answer;
  if (!r) {
    BASE_LOG_WARN(kInterceptorLog, "Client DNS route apply waiter was cancelled");
    packet = &apply_failed;
  } else if (!*r) {
    BASE_LOG_WARN(kInterceptorLog, "Client DNS route apply failed before response delivery",
                  kv("error", r->error().to_string()));
    packet = &apply_failed;
  }
  // With no device, or an empty packet for the case that was chosen, the host gets nothing.
  if (!device || packet->empty()) co_return;
  (void)co_await runtime::poll_fn(
      [&](runtime::Context& cx) { return device->poll_send(cx, *packet); });
}

}  // namespace

SharedNodePeerState node_peer_record(const components::NodePeer& worker) {
  auto* handle = dynamic_cast<const NodePeerHandle*>(&worker);
  return handle ? handle->record() : nullptr;
}

bool note_outgoing(const SharedNodePeerState& record, Instant at, bool pass_time,
                   const std::string* network) {
  auto tried = record->try_lock();
  // The outer test is a busy lock and the inner one a poisoned lock; either sends the caller the
  // slower way round.
  if (!tried || !*tried) return false;
  auto& s = tried->value().get();
  // Turning the flag on is left to the OutgoingCommunication event, which goes through
  // flag_changed and so logs the change as well.
  if (s.released || !s.outgoing) return false;
  if (pass_time) s.last_outgoing = at;
  if (network) s.networks[*network].last_outgoing = at;
  return true;
}

std::optional<Instant> communication_deadline(std::optional<Instant> last, bool incoming,
                                              base::Duration t) {
  if (!incoming || !last) return std::nullopt;
  // Compares by subtraction because adding first could overflow. With a maximum of 1000 and a
  // time-out of 20, a last time of 990 leaves 10 and gives 1000, while 900 leaves 100 and gives
  // 920.
  if (Instant::max() - *last <= t) return Instant::max();
  return *last + t;
}

// Ties a record, a handle and a driver together. The driver gets the record but not the handle, so
// the worker does not keep itself alive and ends once the caller's last reference to the handle
// goes. An exit_dns already set in the launch wins over the factory's own.
std::shared_ptr<components::NodePeer> NodePeerWorkers::spawn(NodePeerSpec launch) {
  if (!launch.exit_dns) launch.exit_dns = exit_dns_;
  auto state = std::make_shared<base::PoisonMutex<NodePeerShared>>("node peer state lock");
  {
    auto guard = state->lock();
    auto& s = guard->get();
    s.pk = launch.key;
    s.instance_id = launch.instance_id;
    s.peer_handle = launch.handle;
  }
  // Has to be built before the launch is moved into the driver, as it copies several of its
  // fields; the key is copied out below for the same reason.
  auto handle = std::make_shared<NodePeerHandle>(
      state, launch.key, launch.instance_id, launch.notifier, launch.tun_tx, endpoint_, status_);
  components::PubKey key = launch.key;
  auto driver =
      std::make_unique<NodePeerDriver>(std::move(launch), state, endpoint_, runtime_, trim_);
  (void)runtime_.spawn(WorkerTask(std::move(driver), key, trim_));
  if (trim_) trim_->note_change();
  return handle;
}

// rx_routes_ reads the launch_ member and not the parameter, which has been moved from. That
// relies on launch_ being declared before rx_routes_ in the class.
NodePeerDriver::NodePeerDriver(NodePeerSpec launch, SharedNodePeerState state,
                               std::shared_ptr<DatapathEndpoint> endpoint, runtime::Handle runtime,
                               std::shared_ptr<MemoryTrim> trim)
    : launch_(std::move(launch)),
      state_(std::move(state)),
      endpoint_(std::move(endpoint)),
      runtime_(std::move(runtime)),
      trim_(std::move(trim)),
      rx_routes_(launch_.rx_tries) {}

// When the lock is busy this wakes the task and returns with finished still false, so the rest of
// the poll goes on receiving. The pending_ fields stay as they are until a poll gets the lock.
// Once taken, the lock is held to the end, so handles see the notes and events of one phase as a
// single change.
void NodePeerDriver::apply_state_phase(runtime::Context& cx, bool& finished) {
  auto tried = state_->try_lock();
  if (!tried) {
    cx.waker().wake_by_ref();
    return;
  }
  if (!*tried)
    base::fatal(fmt::format("node peer state lock poisoned: {}", tried->error().message()));
  auto& s = tried->value().get();
  // Sets one direction's flag, and its time if one is given; the log gets the side only when the
  // flag changed, otherwise 2. When a direction ends while the other is off, the times and
  // networks are wiped, but only if the peer has no current connection. Example: incoming ends
  // with outgoing still on, and nothing is wiped.
  auto flag_changed = [&](bool& flag, bool& other, std::optional<Instant>& last, int side,
                          bool active, std::optional<Instant> at) {
    bool was = flag;
    if (at) last = at;
    flag = active;
    log_communication_state(s, was != active ? side : 2, active);
    if (was && !active && !other) {
      bool connected = s.peer_handle && endpoint_ && endpoint_->current_connection(*s.peer_handle);
      if (!connected) {
        s.last_incoming.reset();
        s.last_outgoing.reset();
        s.networks.clear();
      }
    }
  };
  // What the receive path noted since the last state phase.
  if (pending_incoming_) {
    // Sets the flag again even if it was already on, because the newer time has to reach
    // last_incoming.
    flag_changed(s.incoming, s.outgoing, s.last_incoming, 0, true, pending_incoming_at_);
    pending_incoming_ = false;
  }
  for (auto& [net, at] : pending_networks_) s.networks[*net].last_incoming = at;
  pending_networks_.clear();
  if (pending_incoming_cleared_) {
    flag_changed(s.incoming, s.outgoing, s.last_incoming, 0, false, std::nullopt);
    pending_incoming_cleared_ = false;
  }
  bool took_events = false;
  for (;;) {
    // Drained until pending, which is the point where the channel keeps the waker for the next
    // event. Stopping earlier could leave events queued with nothing to wake the task.
    auto r = launch_.datapath_rx.poll_recv(cx);
    if (r.is_pending()) break;
    if (!r.value()) {
      finished = true;
      return;
    }
    took_events = true;
    std::visit(
        [&](auto&& e) {
          using T = std::decay_t<decltype(e)>;
          // An event without a time turns the flag off and passes no new time, so last_outgoing
          // keeps its value unless flag_changed wipes the record.
          if constexpr (std::is_same_v<T, components::OutgoingCommunication>) {
            std::optional<Instant> at;
            if (e.present) at = from_nanos(e.a);
            flag_changed(s.outgoing, s.incoming, s.last_outgoing, 1, e.present, at);
          } else if constexpr (std::is_same_v<T, components::NetworkActivity>) {
            if (!e.network) return;
            auto& times = s.networks[*e.network];
            (e.outgoing ? times.last_outgoing : times.last_incoming) = from_nanos(e.at);
          } else if constexpr (std::is_same_v<T, std::shared_ptr<const std::set<std::string>>>) {
            // Keeps only the networks named in the set; a null set removes them all.
            std::erase_if(s.networks, [&](const auto& n) { return !e || !e->contains(n.first); });
          } else if constexpr (std::is_same_v<T, std::shared_ptr<const firewall::RouteTable>>) {
            if (e) rx_routes_ = e;
          }
        },
        std::move(*r.value()));
  }
  // The events come now and then, a burst of them when the worker starts: the channel keeps
  // room for a couple rather than for that burst.
  if (took_events) launch_.datapath_rx.shrink_to(kKeptEventSlots);
  if (s.released) {
    BASE_LOG_TRACE(kNodePeerLog, "NodePeerDriver ready");
    finished = true;
    return;
  }
  // Stored anew in each phase, as the task's waker may change between polls, and under the same
  // lock as the released check, so a release cannot fall between the two unnoticed.
  s.driver_waker = cx.waker();
}

bool NodePeerDriver::apply_datapath_events(runtime::Context& cx) {
  // took turns true from the second round on, so the channel is shrunk only after at least one
  // command was read and not on every idle poll.
  for (bool took = false;; took = true) {
    auto r = launch_.command_rx.poll_recv(cx);
    if (r.is_pending()) {
      // As for the datapath events: commands come with configuration changes.
      if (took) launch_.command_rx.shrink_to(kKeptEventSlots);
      return true;
    }
    if (!r.value()) {
      BASE_LOG_TRACE(kNodePeerLog,
                     "NodePeerDriver stopping after peer datapath event channel closed",
                     kv("error", "peer datapath event channel closed"));
      return false;
    }
    std::visit(
        [&](auto&& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, std::shared_ptr<const firewall::RouteTable>>) {
            // A null table is skipped and the one in use stays. The snapshots below are taken even
            // when null, which turns off their stage in handle_packet.
            if (e) rx_routes_ = e;
          } else if constexpr (std::is_same_v<T, components::ForwardTunDevice>) {
            device_ = e.device;
          } else if constexpr (std::is_same_v<T,
                                              std::shared_ptr<const components::GatewaySnapshot>>) {
            gateway_ = std::move(e);
          } else if constexpr (std::is_same_v<
                                   T, std::shared_ptr<const components::ForwardingSnapshot>>) {
            forwarding_ = std::move(e);
          } else if constexpr (std::is_same_v<
                                   T, std::shared_ptr<const components::DnsInterceptorSnapshot>>) {
            client_dns_ = std::move(e);
          }
        },
        std::move(*r.value()));
  }
}

runtime::Poll<void> NodePeerDriver::poll(runtime::Context& cx) {
  bool finished = false;
  apply_state_phase(cx, finished);
  if (finished) return runtime::ready;
  // One reading serves the whole receive pass: its packets share the same time, which is why
  // record_network needs to note a network only once per pass.
  Instant now = runtime_.now();
  if (!apply_datapath_events(cx)) return runtime::ready;
  Outcome out = receive_from_peer(now, cx);
  bool fired = false;
  service_idle_timer(cx, fired);
  if (fired) {
    // The timer may have set pending_incoming_cleared_ or a new deadline. Both need another poll,
    // one to reach the shared record and the other to arm the timer.
    cx.waker().wake_by_ref();
    return runtime::pending;
  }
  // The pass stopped at its own bound and not at a pending source, so no source is sure to wake
  // the task for the work left over.
  if (out == Outcome::Yield) cx.waker().wake_by_ref();
  return runtime::pending;
}

// Packets do not move the deadline; the timer checks the age of the last one when it fires. With a
// time-out of 10 s, a first packet at 0 s and a last at 7 s, it fires at 10 s, finds an age of 3 s
// and asks for 17 s. If nothing came by then, the age is 10 s and incoming communication ends.
void NodePeerDriver::service_idle_timer(runtime::Context& cx, bool& fired) {
  if (!wanted_deadline_) {
    armed_deadline_.reset();
    return;
  }
  if (!idle_timer_)
    idle_timer_.emplace(runtime_, *wanted_deadline_);
  else if (armed_deadline_ != wanted_deadline_)
    idle_timer_->reset(*wanted_deadline_);
  armed_deadline_ = wanted_deadline_;
  if (idle_timer_->poll(cx).is_pending()) return;
  fired = true;
  armed_deadline_.reset();
  Instant t = runtime_.now();
  // The deadline lies later than the present, so it is kept. The armed one was cleared above, so
  // the next poll sets the timer again.
  if (!wanted_deadline_ || *wanted_deadline_ > t) return;
  wanted_deadline_.reset();
  BASE_LOG_TRACE(kLog, "timeout", kv("timer", "PeerCommunicationCheck"));
  if (incoming_active_ && last_incoming_ && t - *last_incoming_ >= peer_timeout()) {
    incoming_active_ = false;
    last_incoming_.reset();
    activity_hold_.reset();
    pending_incoming_cleared_ = true;
  }
  if (incoming_active_)
    wanted_deadline_ = communication_deadline(last_incoming_, true, peer_timeout());
}

// Counted as a write now; written with the rest of the pass's packets when the pass ends.
bool NodePeerDriver::write_to_tun(Bytes packet, runtime::Context&, std::uint32_t& writes) {
  tun_out_.push_back(std::move(packet));
  writes += 1;
  return true;
}

// Needs a device, which holds because take_from_peer admits no packet without one. If five packets
// wait and the device takes three before it is pending, the last two move to the backlog in order.
// The backlog was emptied before these packets were admitted, so it never holds more than one
// pass's writes, 32 at most.
bool NodePeerDriver::flush_tun(runtime::Context& cx) {
  // Clears both lists on every way out. The views point at bytes the packets own, so they must not
  // outlive this call.
  struct Clear {
    NodePeerDriver& d;
    ~Clear() {
      d.tun_out_.clear();
      d.tun_views_.clear();
    }
  } clear{*this};
  tun_views_.clear();
  for (const auto& p : tun_out_) tun_views_.push_back(p.span());
  std::size_t next = 0;
  while (next < tun_out_.size()) {
    auto r = device_->poll_send_batch(cx, std::span(tun_views_).subspan(next));
    if (r.is_pending()) {
      for (; next < tun_out_.size(); ++next) tun_backlog_.push_back(std::move(tun_out_[next]));
      return false;
    }
    if (!r.value()) {
      BASE_LOG_WARN_LIMITED(kLog, "Failed to forward packet to TUN",
                            kv("pk", launch_.key.to_string()),
                            kv("error", r.value().error().to_string()));
      // An error costs only the first packet not yet sent; the rest are tried again without it.
      counters_.dropped += 1;
      next += 1;
      continue;
    }
    const std::size_t n = std::min(*r.value(), tun_out_.size() - next);
    for (std::size_t i = 0; i < n; ++i)
      BASE_LOG_TRACE(kLog, "Forwarded packet to TUN", kv("pk", launch_.key.to_string()));
    counters_.delivered += n;
    next += n;
  }
  return true;
}

// Sends straight to the peer, both for the ICMP message and for DNS replies from the forwarding
// stage. It has no queue: without a connection, or when the send fails, the answer is logged and
// lost. A stale connection is looked up again first.
void NodePeerDriver::answer_peer(std::span<const std::uint8_t> answer) {
  if (!connection_ || !connection_->is_current())
    connection_ =
        launch_.handle && endpoint_ ? endpoint_->current_connection(*launch_.handle) : nullptr;
  if (!connection_) {
    BASE_LOG_WARN_LIMITED(kLog, "Failed to send ICMP Fragmentation Needed",
                          kv("pk", launch_.key.to_string()), kv("error", "NoConnection"));
    return;
  }
  // Rare (a sender that ignores the path MTU): the one copy here is not on the hot path.
  auto sent = connection_->send_datagram(Bytes::copy_from(answer));
  if (!sent) {
    const char* name = sent.error() == DatagramFailure::TooLarge         ? "Send(TooLarge)"
                       : sent.error() == DatagramFailure::ConnectionLost ? "Send(ConnectionLost)"
                                                                         : "Send(Unsupported)";
    BASE_LOG_WARN_LIMITED(kLog, "Failed to send ICMP Fragmentation Needed",
                          kv("pk", launch_.key.to_string()), kv("error", name));
    return;
  }
  counters_.frag_needed_sent += 1;
}

void NodePeerDriver::record_network(
    const std::shared_ptr<const std::string>& network,
    const std::shared_ptr<firewall::NetworkTrafficCounters>& traffic, std::size_t len,
    Instant now) {
  // Bytes are added for every packet, before the early returns that limit the network's time to
  // one note per pass. Relaxed order is enough for a plain sum.
  if (traffic) traffic->rx_bytes.fetch_add(len, std::memory_order_relaxed);
  if (!network) return;
  // Compares pointers first, which is cheap and usually settles it for packets of one route, and
  // then the names, as equal names may sit in different strings.
  for (auto& seen : pass_networks_)
    if (seen == network || *seen == *network) return;
  pass_networks_.push_back(network);
  pending_networks_.emplace_back(network, now);
}

// Takes one packet through the stages in a fixed order: decoding, MTU, control traffic, the DNS
// stages, firewall, gateway, TUN. The first stage that claims the packet ends it. p and header
// look into the packet's bytes, so the packet may be moved only at the very end.
bool NodePeerDriver::handle_packet(Bytes packet, Instant now, bool& first_of_pass,
                                   runtime::Context& cx, std::uint32_t& writes) {
  auto p = packet.span();
  BASE_LOG_TRACE(kLog, "Received QUIC app datagram from peer", kv("len", p.size()),
                 kv("pk", launch_.key.to_string()));
  auto header = ipv4::decode(p);
  if (!header) {
    if (header.error() == ipv4::DecodeError::NotIpv4)
      BASE_LOG_DEBUG(kLog, "Received IPv6 packet (IPv6 not supported, dropped)",
                     kv("pk", launch_.key.to_string()));
    else
      BASE_LOG_DEBUG(kLog, "Failed to decode IP packet", kv("pk", launch_.key.to_string()),
                     kv("error", ipv4::to_string(header.error())));
    counters_.dropped += 1;
    return true;
  }
  // Reached only by packets that decode as IPv4, so others do not keep incoming communication
  // alive. The deadline is set just when activity starts; service_idle_timer carries it on from
  // there.
  if (first_of_pass) {
    first_of_pass = false;
    last_incoming_ = now;
    if (!incoming_active_) {
      incoming_active_ = true;
      if (endpoint_ && launch_.handle) activity_hold_ = endpoint_->hold_incoming(launch_.handle);
      wanted_deadline_ = communication_deadline(last_incoming_, true, peer_timeout());
    }
    pending_incoming_ = true;
    pending_incoming_at_ = now;
  }
  BASE_LOG_TRACE(kLog, "Received packet from Tavrine.", kv("pk", launch_.key.to_string()),
                 kv("src", ipv4::format_addr(ipv4::source(p)).view()),
                 kv("dst", ipv4::format_addr(ipv4::destination(p)).view()),
                 kv("payload_len", p.size()));
  // Only a packet that is too large and must not be fragmented is answered and dropped. With an
  // MTU of 1280, a 1300-byte packet with DF set stops here, while one of 1280 bytes, or of 1300
  // without DF, goes on.
  if (p.size() > launch_.mtu && ipv4::dont_fragment(p)) {
    BASE_LOG_TRACE(kLog, "Packet exceeds MTU with DF set, sending ICMP Fragmentation Needed",
                   kv("pk", launch_.key.to_string()), kv("packet_size", p.size()),
                   kv("mtu", launch_.mtu));
    ipv4::IcmpBuffer buf;
    std::size_t n =
        ipv4::build_icmp_unreachable(p, *header, ipv4::kCodeFragmentationNeeded, launch_.mtu, buf);
    answer_peer({buf.data(), n});
    counters_.dropped += 1;
    return true;
  }
  if (control_packet::is_control_packet(p, header->header_len, launch_.udp_port,
                                        control_packet::PortSide::Destination)) {
    auto src = ipv4::format_addr(ipv4::source(p)), dst = ipv4::format_addr(ipv4::destination(p));
    BASE_LOG_TRACE(kNodePeerLog,
                   "Dropping Tavrine control plane packet: {} -> {} (control traffic filtered)",
                   src.view(), dst.view(), kv("peer", launch_.key.to_string()),
                   kv("src", src.view()), kv("dst", dst.view()));
    counters_.dropped += 1;
    return true;
  }
  if (launch_.exit_dns) {
    using Exit = components::ExitDnsDelivery::Kind;
    auto answer = launch_.exit_dns->deliver_answer(launch_.key, p, header->header_len);
    // An answer to a query of the DNS server is its own; it counts for the query's network.
    if (answer.kind == Exit::Delivered) {
      record_network(answer.network.network, answer.network.traffic, p.size(), now);
      return true;
    }
    if (answer.kind == Exit::Dropped) return true;
  }
  if (client_dns_ && client_dns_->interceptor && !client_dns_->client_resources.empty()) {
    using Gw = DnsInterceptor::GatewayOutcome::Kind;
    auto out =
        client_dns_->interceptor->handle_gateway_response(launch_.key, p, header->header_len, now);
    switch (out.kind) {
      case Gw::NotHandled:
        break;
      case Gw::Consumed:
        return true;
      case Gw::Deliver:
        // The network is charged with the size received from the peer, while the packet written to
        // the host is the one the interceptor built.
        record_network(out.reply_context.network, out.reply_context.traffic, p.size(), now);
        return write_to_tun(Bytes(std::move(out.packet)), cx, writes);
      case Gw::AwaitRoute:
        record_network(out.reply_context.network, out.reply_context.traffic, p.size(), now);
        // Runs as a task of its own so that the driver does not stall on the route update. That
        // packet skips tun_out_, so it has no fixed order against the pass's other packets and is
        // not in the delivered counter.
        runtime_.spawn(deliver_after_route(device_, std::move(*out.reply), std::move(out.packet),
                                           std::move(out.apply_failed)));
        return true;
    }
  }
  if (forwarding_ && (!forwarding_->entries.empty() || !forwarding_->exit_services.empty())) {
    using Peer = PeerDnsOutcome::Kind;
    auto out = handle_peer_packet(*forwarding_, launch_.key, p, header->header_len);
    switch (out.kind) {
      case Peer::Respond:
        record_network(out.reply_context.network, out.reply_context.traffic, p.size(), now);
        answer_peer(out.packet);
        return true;
      case Peer::Queued:
        record_network(out.reply_context.network, out.reply_context.traffic, p.size(), now);
        return true;
      case Peer::Drop:
        return true;
      case Peer::Pass:
        break;
    }
  }
  // Without a firewall or a route table there is nothing to judge the packet by, so it is dropped,
  // not let through.
  if (!launch_.firewall || !rx_routes_) {
    counters_.dropped += 1;
    return true;
  }
  // A destination the gateway forwards is judged by the firewall's rules for forwarded traffic.
  const bool forwarded = gateway_ && gateway_->is_forwarded(ipv4::destination(p));
  auto verdict = forwarded ? launch_.firewall->evaluate_inbound_gateway(
                                 *rx_routes_, p, header->header_len, launch_.key, now)
                           : launch_.firewall->evaluate_inbound(*rx_routes_, p, header->header_len,
                                                                launch_.key, now);
  switch (verdict.kind) {
    case firewall::InboundVerdict::Kind::NoRoute:
      BASE_LOG_DEBUG(kLog,
                     "No inbound route found for destination (missing destination route in "
                     "routing table).",
                     kv("pk", launch_.key.to_string()));
      counters_.dropped += 1;
      return true;
    case firewall::InboundVerdict::Kind::Deny:
      counters_.dropped += 1;
      return true;
    case firewall::InboundVerdict::Kind::Allow:
      break;
  }
  // Placed after the verdict, so refused packets add neither bytes nor activity to a network. An
  // allowed packet may come without a route and is then not counted.
  if (verdict.route) record_network(verdict.route->network, verdict.route->traffic, p.size(), now);
  if (forwarded) {
    firewall::RouteContext reply;
    if (verdict.route)
      reply = {verdict.route->network, verdict.route->traffic, verdict.route->network_id};
    // gateway_ is not null here, as forwarded is true only with one. A packet the gateway does not
    // forward after all goes to the TUN device like any other.
    if (gateway_->handle_packet(launch_.key, reply, packet, header->header_len) !=
        components::GatewayVerdict::NotForwarded)
      return true;
  }
  return write_to_tun(std::move(packet), cx, writes);
}

NodePeerDriver::Outcome NodePeerDriver::receive_from_peer(Instant now, runtime::Context& cx) {
  Outcome out = take_from_peer(now, cx);
  // A pending device overrides Yield: the device's readiness has to wake the task, and waking at
  // once would only spin.
  if (!tun_out_.empty() && !flush_tun(cx)) return Outcome::Wait;
  return out;
}

NodePeerDriver::Outcome NodePeerDriver::take_from_peer(Instant now, runtime::Context& cx) {
  std::uint32_t ops = 0, writes = 0;
  pass_networks_.clear();
  // Without a device no datagram is read from the connection. The backlog is dropped and counted,
  // and the ForwardTunDevice command that brings a device also wakes the task.
  if (!device_) {
    if (!tun_backlog_.empty()) {
      counters_.dropped += tun_backlog_.size();
      tun_backlog_.clear();
      BASE_LOG_WARN_LIMITED(kLog, "No TUN device, dropping buffered packets",
                            kv("pk", launch_.key.to_string()));
    }
    return Outcome::Wait;
  }
  while (!tun_backlog_.empty()) {
    if (ops >= kOpBound) return Outcome::Yield;
    ops += 1;
    Bytes p = std::move(tun_backlog_.front());
    tun_backlog_.pop_front();
    auto r = device_->poll_send(cx, p.span());
    if (r.is_pending()) {
      // Put back at the front, so it is still the next to be written.
      tun_backlog_.push_front(std::move(p));
      return Outcome::Wait;
    }
    if (!r.value()) {
      BASE_LOG_WARN_LIMITED(kLog, "Failed to forward buffered packet to TUN",
                            kv("pk", launch_.key.to_string()),
                            kv("error", r.value().error().to_string()));
      counters_.dropped += 1;
    } else {
      BASE_LOG_TRACE(kLog, "Forwarded buffered packet to TUN", kv("pk", launch_.key.to_string()));
      writes += 1;
      counters_.delivered += 1;
    }
    // Backlog writes use up the same allowance as new packets: after 20 of them, the pass admits
    // 12 more.
    if (writes > kWriteBound) return Outcome::Yield;
  }
  bool first_of_pass = true;
  // Allows one change of connection per pass, so a run of connections that have already ended
  // cannot hold the loop.
  bool replaced = false;
  for (;;) {
    if (!connection_) {
      if (!endpoint_ || !launch_.handle) return Outcome::Wait;
      connection_ = endpoint_->lookup_connection(*launch_.handle, cx);
      if (!connection_) return Outcome::Wait;
      if (trim_) trim_->note_change();
    }
    // A new batch is asked for only when the last one is used up. After a Yield the rest of the
    // batch stays in place, and the next pass goes on from batch_next_.
    if (batch_next_ == batch_.size()) {
      batch_.clear();
      batch_next_ = 0;
      auto got = connection_->recv_datagram_batch(cx, batch_, kBatch);
      if (!got.ready) return Outcome::Wait;
      // Ready with nothing taken means this connection will give no more, so it is let go and the
      // peer's current one is looked up.
      if (got.taken == 0) {
        connection_.reset();
        if (replaced) return Outcome::Wait;
        replaced = true;
        continue;
      }
      continue;
    }
    if (ops >= kOpBound) return Outcome::Yield;
    ops += 1;
    Bytes d = std::move(batch_[batch_next_++]);
    // The next packet was written by whichever thread decrypted it, maybe long ago: its lines
    // are fetched while this one is checked, summed and written.
    if (batch_next_ < batch_.size()) prefetch(batch_[batch_next_].span());
    if (!handle_packet(std::move(d), now, first_of_pass, cx, writes)) return Outcome::Wait;
    if (writes > kWriteBound) return Outcome::Yield;
  }
}

}  // namespace tavrine_agent::agent::netif
