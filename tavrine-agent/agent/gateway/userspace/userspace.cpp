/*
 * Turns the forwardings a plan asks for into running TCP, UDP and ICMP workers, and into an
 * immutable snapshot that sorts packets from peers into those workers' queues. An apply merges the
 * requested destinations, settles each worker slot under its own lock, sends the merged set to the
 * TCP and UDP workers and then builds a snapshot around copies of the queue senders. Packet
 * handling works from the snapshot alone and does not touch the slots, so it needs no slot lock; a
 * full or closed queue becomes a drop. Stopping empties the slots first and shuts each worker down
 * afterwards.
 */
#include "tavrine-agent/agent/gateway/userspace/userspace.hpp"

#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "runtime/task.hpp"
#include "tavrine-agent/agent/netif/ipv4.hpp"

namespace tavrine_agent::agent::gateway::userspace {
namespace {

using base::log::kv;
using components::GatewayVerdict;

constexpr std::string_view kGatewayLog = "tavrine_agent::agent::gateway";
constexpr std::string_view kLog = "tavrine_agent::agent::gateway::userspace";

// A lock that yields no guard goes to base::fatal with the slot's name; the dereference after it
// relies on that call not returning.
template <typename T>
typename base::PoisonMutex<T>::Guard lock_slot(base::PoisonMutex<T>& slot, std::string_view name) {
  auto guard = slot.lock();
  if (!guard) base::fatal(name);
  return std::move(*guard);
}

// What the apply records per network: off (nothing forwarded) or active.
enum class Mode { Off, Active };

// A network without a value passes on its error with nothing applied, an empty set is applied as
// empty and keeps its error, and a non-empty set is applied with the error cleared, but only in
// Active mode. In Off mode a non-empty set would leave the old status standing; apply passes Off
// only after finding no such set.
void record_status(components::ApplyPlan& plan, Mode mode) {
  for (auto& [url, st] : plan.network_table) {
    const auto& request = st.desired_state.forwardings;
    auto& status = st.applied_state.forwardings;
    if (!request.value) {
      status = {std::nullopt, request.error};
    } else if (request.value->empty()) {
      status = {std::set<Ipv4Net>{}, request.error};
    } else if (mode == Mode::Active) {
      status = {*request.value, std::nullopt};
    }
  }
}

// Takes the worker by value, so whatever the record still holds, its command sender included, is
// released when this returns. Cancelling asks the manager to end by itself; its task is not
// aborted, unlike the ICMP worker's.
template <typename Command>
void shutdown_flow_worker(FlowWorker<Command> worker, std::string_view text) {
  BASE_LOG_TRACE(kLog, "{}", text);
  worker.cancel.cancel();
  if (worker.task) {
    // Nothing waits for the manager: a detached join lets it finish, and its outcome goes.
    struct Reap {
      runtime::JoinHandle<void> task;
      runtime::Poll<void> poll(runtime::Context& cx) {
        if (task.poll(cx).is_pending()) return runtime::pending;
        return runtime::ready;
      }
    };
    // Outside a runtime there is nowhere to spawn the join, so the handle is just destroyed along
    // with the worker record.
    if (auto rt = runtime::Handle::try_current()) (void)rt->spawn(Reap{std::move(*worker.task)});
  }
}

}  // namespace

std::string_view to_string(IcmpCapability c) {
  switch (c) {
    case IcmpCapability::Raw:
      return "Raw";
    case IcmpCapability::PingFallback:
      return "PingFallback";
    case IcmpCapability::Unavailable:
      return "Unavailable";
  }
  // Reached only by a value outside the enumerators above.
  return "Unavailable";
}

void shutdown_tcp_worker(TcpWorker worker) {
  shutdown_flow_worker(std::move(worker), "Signaling TCP flow manager shutdown");
}
void shutdown_udp_worker(UdpWorker worker) {
  shutdown_flow_worker(std::move(worker), "Signaling UDP flow manager shutdown");
}
// The flag goes up before the wake call, because a worker roused first could go back to waiting
// without having seen it. The wake pointer may be null, and the function it points to may be
// empty, hence the double test.
void shutdown_icmp_worker(IcmpWorker worker) {
  BASE_LOG_TRACE("tavrine_agent::agent::gateway::userspace::icmp::worker",
                 "Signaling ICMP worker shutdown", kv("capability", to_string(worker.capability)));
  worker.shutdown->store(true, std::memory_order_relaxed);
  if (worker.task) worker.task->abort();
  if (worker.requests.wake && *worker.requests.wake) (*worker.requests.wake)();
}

// ---- the snapshot and its intake -------------------------------------------------------------

Snapshot::Snapshot(const ForwardingSet& destinations, std::vector<Ipv4Net> overlay_networks,
                   runtime::mpsc::Sender<TcpCommand> tcp, runtime::mpsc::Sender<UdpCommand> udp,
                   std::optional<IcmpRequests> icmp, IcmpCapability capability)
    : overlay_networks_(std::move(overlay_networks)),
      tcp_(std::move(tcp)),
      udp_(std::move(udp)),
      icmp_(std::move(icmp)),
      capability_(capability) {
  // The stored 1 carries no meaning: lookups ask only whether some prefix matches.
  for (const auto& d : destinations) destinations_.insert(d, 1);
  BASE_LOG_TRACE(kLog, "Built snapshot for IPv4 forwarding destinations",
                 kv("destination_count", destinations.size()));
}

bool Snapshot::is_forwarded(std::uint32_t dst) const {
  for (const auto& n : overlay_networks_)
    if (prefix_covers(n, dst)) return false;
  return destinations_.longest_match(network::Ipv4Addr::from_u32(dst)).has_value();
}

// The packet must already hold an IPv4 header of h bytes, since the protocol byte is indexed with
// no length check here. NotForwarded means only that the destination is not the gateway's; once
// that test is passed, the result is Queued or Dropped. No path waits, so a slow worker costs
// packets and does not stall the caller.
GatewayVerdict Snapshot::handle_packet(const PubKey& peer, const ReplyContext& reply_context,
                                       const Bytes& packet, std::size_t h) const {
  auto p = packet.span();
  const std::uint32_t dst = netif::ipv4::destination(p);
  if (!is_forwarded(dst)) return GatewayVerdict::NotForwarded;
    // Every line names the peer and the packet's addresses, formatted only when it is written.
#define GW_FIELDS                                                         \
  kv("peer", peer.to_string()),                                           \
      kv("src", netif::ipv4::format_addr(netif::ipv4::source(p)).view()), \
      kv("dst", netif::ipv4::format_addr(dst).view())
  const std::uint8_t a = static_cast<std::uint8_t>(dst >> 24),
                     b = static_cast<std::uint8_t>(dst >> 16);
  if (a == 0 || a == 127 || (a == 169 && b == 254) || a >= 224) {
    BASE_LOG_TRACE(kLog, "Dropping packet to a host-local or never-external destination",
                   GW_FIELDS);
    return GatewayVerdict::Dropped;
  }
  const std::uint8_t protocol = p[9];
  if (protocol == kProtoTcp) {
    auto parsed = parse_tcp_segment(p, h);
    if (!parsed) {
      BASE_LOG_TRACE(kLog, "Dropping TCP packet: packet could not be parsed", GW_FIELDS);
      return GatewayVerdict::Dropped;
    }
    // The parser sees only packet bytes, so the peer is added here; without it, two peers using
    // the same addresses and ports would share a flow key.
    parsed->key.peer = peer;
    auto sent = tcp_.try_send(TcpPacket{packet, reply_context, parsed->key, parsed->bare_syn});
    if (sent) {
      BASE_LOG_TRACE(kLog, "Queued TCP packet", GW_FIELDS);
      return GatewayVerdict::Queued;
    }
    // Full and closed differ only in the log line; the packet is lost either way.
    if (sent.error().kind == runtime::mpsc::TrySendError<TcpCommand>::Kind::full)
      BASE_LOG_DEBUG(kLog, "Dropping TCP packet: queue full", GW_FIELDS);
    else
      BASE_LOG_DEBUG(kLog, "Dropping TCP packet: worker closed", GW_FIELDS);
    return GatewayVerdict::Dropped;
  }
  if (protocol == kProtoUdp) {
    auto parsed = parse_udp_datagram(p, h);
    if (!parsed) {
      BASE_LOG_TRACE(kLog, "Dropping UDP packet: packet could not be parsed", GW_FIELDS);
      return GatewayVerdict::Dropped;
    }
    parsed->key.peer = peer;
    // Only the payload travels, unlike TCP, where the whole packet does. A datagram with a 20-byte
    // IP header, an 8-byte UDP header and 3 bytes of data queues 3 bytes.
    auto sent = udp_.try_send(UdpPacket{
        reply_context, packet.slice(parsed->payload_offset, parsed->payload_len), parsed->key});
    if (sent) {
      BASE_LOG_TRACE(kLog, "Queued UDP packet", GW_FIELDS);
      return GatewayVerdict::Queued;
    }
    if (sent.error().kind == runtime::mpsc::TrySendError<UdpCommand>::Kind::full)
      BASE_LOG_DEBUG(kLog, "Dropping UDP packet: queue full", GW_FIELDS);
    else
      BASE_LOG_DEBUG(kLog, "Dropping UDP packet: worker closed", GW_FIELDS);
    return GatewayVerdict::Dropped;
  }
  if (protocol == kProtoIcmp) {
    auto m = parse_icmp_message(p, h);
    if (!m) {
      BASE_LOG_TRACE(kLog, "Dropping packet: only IPv4 ICMP is supported", GW_FIELDS,
                     kv("protocol", protocol));
      return GatewayVerdict::Dropped;
    }
    IcmpRequestKind kind = IcmpRequestKind::Echo;
    // An Echo request may go to a worker of lesser capability; any other message needs the raw
    // socket and is marked Other for the worker.
    if (!is_echo_request(*m)) {
      if (capability_ != IcmpCapability::Raw) {
        BASE_LOG_TRACE(kLog, "Dropping ICMP packet: raw socket required", GW_FIELDS,
                       kv("icmp_type", m->type), kv("icmp_code", m->code));
        return GatewayVerdict::Dropped;
      }
      kind = IcmpRequestKind::Other;
    }
    // Mostly Echo requests end here when no worker could be started, as other messages already
    // failed the capability test above.
    if (!icmp_) {
      BASE_LOG_TRACE(kLog, "Dropping ICMP packet: ICMP worker unavailable", GW_FIELDS);
      return GatewayVerdict::Dropped;
    }
    auto sent = icmp_->queue.try_send(IcmpRequest{peer, packet, reply_context, kind});
    if (sent) {
      // The record has to be in the queue before the wake, or the worker could look, find nothing
      // and wait again.
      if (icmp_->wake && *icmp_->wake) (*icmp_->wake)();
      if (kind == IcmpRequestKind::Echo)
        BASE_LOG_TRACE(kLog, "Queued ICMP Echo packet", GW_FIELDS, kv("identifier", m->identifier),
                       kv("sequence", m->sequence));
      else
        BASE_LOG_TRACE(kLog, "Queued ICMP packet", GW_FIELDS, kv("icmp_type", m->type),
                       kv("icmp_code", m->code));
      return GatewayVerdict::Queued;
    }
    if (sent.error().kind == runtime::mpsc::TrySendError<IcmpRequest>::Kind::full)
      BASE_LOG_DEBUG(kLog, "Dropping ICMP packet: queue full", GW_FIELDS);
    else
      BASE_LOG_DEBUG(kLog, "Dropping ICMP packet: worker closed", GW_FIELDS);
    return GatewayVerdict::Dropped;
  }
  BASE_LOG_TRACE(kLog, "Dropping packet: only IPv4 TCP, UDP and ICMP are supported", GW_FIELDS,
                 kv("protocol", protocol));
#undef GW_FIELDS
  return GatewayVerdict::Dropped;
}

// ---- the backend -----------------------------------------------------------------------------

UserspaceGateway::UserspaceGateway(TunEvents tun_events, WorkerStarts starts)
    : tun_events_(std::move(tun_events)), starts_(std::move(starts)) {}

// Within a destructor the call binds to this class's own stop, so the workers are told to end
// before the slots are destroyed.
UserspaceGateway::~UserspaceGateway() {
  stop();
}

std::shared_ptr<components::Gateway> select_gateway_backend(TunEvents tun_events,
                                                            WorkerStarts starts) {
  BASE_LOG_TRACE(kGatewayLog, "Using userspace gateway backend");
  return std::make_shared<UserspaceGateway>(std::move(tun_events), std::move(starts));
}

// The plan is held by reference across the waits below, so it must outlive the returned task.
runtime::Task<void> UserspaceGateway::apply(components::ApplyPlan& plan) {
  // Extra forwardings alone are enough to keep the gateway running, even when no network asks for
  // any.
  ForwardingSet d = plan.extra_forwardings;
  bool requested = !d.empty();
  std::vector<Ipv4Net> overlay_networks;
  for (const auto& [url, st] : plan.network_table) {
    const auto& request = st.desired_state.forwardings;
    if (request.value) {
      if (!request.value->empty()) requested = true;
      d.insert(request.value->begin(), request.value->end());
    }
    if (const auto& a = st.desired_state.address.value) {
      std::uint32_t mask = a->prefix_len == 0 ? 0 : ~std::uint32_t{0} << (32 - a->prefix_len);
      overlay_networks.push_back(
          Ipv4Net{network::Ipv4Addr::from_u32(a->ip.to_u32() & mask), a->prefix_len});
    }
  }
  // A network that carries only an error does not count as a request, so its error is still
  // recorded on this path.
  if (!requested) {
    BASE_LOG_TRACE(kLog, "No forwarding requested");
    stop();
    record_status(plan, Mode::Off);
    plan.gateway_snapshot = nullptr;
    co_return;
  }
  const std::uint16_t mtu = plan.mtu;
  // The lambda bounds the life of the slot guard: it is released on return, before the first
  // co_await, and only a copy of the sender leaves.
  runtime::mpsc::Sender<TcpCommand> tcp_tx = [&] {
    auto slot = lock_slot(tcp_slot_, "userspace_gateway_tcp_worker");
    auto& w = slot.get();
    // A flow worker gets its MTU once, at its start, so a new value needs a new worker. A closed
    // command queue means that nobody would read what is sent to the old one.
    if (w && (w->mtu != mtu || w->commands.is_closed())) {
      BASE_LOG_TRACE(kLog, "Restarting TCP worker after MTU change or closed sender");
      shutdown_tcp_worker(std::move(*w));
      w.reset();
    } else if (w) {
      BASE_LOG_TRACE(kLog, "Reusing TCP worker");
    }
    if (!w) {
      BASE_LOG_TRACE(kLog, "Starting TCP worker", kv("mtu", mtu));
      w = starts_.tcp(tun_events_, mtu);
    }
    return w->commands;
  }();
  // Judged apart from TCP: a closed UDP queue restarts this worker while the TCP one is reused.
  runtime::mpsc::Sender<UdpCommand> udp_tx = [&] {
    auto slot = lock_slot(udp_slot_, "userspace_gateway_udp_worker");
    auto& w = slot.get();
    if (w && (w->mtu != mtu || w->commands.is_closed())) {
      BASE_LOG_TRACE(kLog, "Restarting UDP worker after MTU change or closed sender");
      shutdown_udp_worker(std::move(*w));
      w.reset();
    } else if (w) {
      BASE_LOG_TRACE(kLog, "Reusing UDP worker");
    }
    if (!w) {
      BASE_LOG_TRACE(kLog, "Starting UDP worker", kv("mtu", mtu));
      w = starts_.udp(tun_events_, mtu);
    }
    return w->commands;
  }();
  IcmpCapability capability = IcmpCapability::Unavailable;
  std::optional<IcmpRequests> icmp_tx;
  {
    auto slot = lock_slot(icmp_slot_, "userspace_gateway_icmp_worker");
    auto& w = slot.get();
    // No MTU test here, because the ICMP start takes none.
    if (w && !w->requests.queue.is_closed()) {
      BASE_LOG_TRACE(kLog, "Reusing active ICMP worker");
    } else {
      BASE_LOG_TRACE(kLog, "Starting ICMP worker");
      auto started = starts_.icmp(tun_events_);
      if (started) {
        w = std::move(*started);
      } else {
        BASE_LOG_DEBUG(kLog, "ICMP worker unavailable", kv("error", started.error()));
        // Failure does not stop the apply: TCP and UDP go on, the snapshot gets no ICMP sender,
        // and the empty slot makes the next apply try again.
        w.reset();
      }
    }
    if (w) {
      capability = w->capability;
      icmp_tx = w->requests;
    }
  }
  // Sent before the snapshot exists, so no packet accepted through that snapshot can enter the
  // queue ahead of its forwarding set. A failed send is only logged and the apply goes on.
  if (auto sent = co_await tcp_tx.send(TcpCommand(d)); !sent)
    BASE_LOG_DEBUG(kLog, "Failed to deliver forwarding set to TCP worker",
                   kv("error", sent.error().message()));
  if (auto sent = co_await udp_tx.send(UdpCommand(d)); !sent)
    BASE_LOG_DEBUG(kLog, "Failed to deliver forwarding set to UDP worker",
                   kv("error", sent.error().message()));
  BASE_LOG_TRACE(kLog, "Activating snapshot", kv("capability", to_string(capability)));
  plan.gateway_snapshot =
      std::make_shared<Snapshot>(d, std::move(overlay_networks), std::move(tcp_tx),
                                 std::move(udp_tx), std::move(icmp_tx), capability);
  record_status(plan, Mode::Active);
}

// Each exchange empties its slot under the lock, and the temporary guard is gone before the body
// runs, so the shutdown itself holds no lock. A second call finds empty slots and does nothing.
void UserspaceGateway::stop() {
  if (auto w = std::exchange(lock_slot(icmp_slot_, "userspace_gateway_icmp_worker").get(),
                             std::nullopt)) {
    BASE_LOG_TRACE(kLog, "Stopping ICMP worker");
    shutdown_icmp_worker(std::move(*w));
  }
  if (auto w =
          std::exchange(lock_slot(tcp_slot_, "userspace_gateway_tcp_worker").get(), std::nullopt)) {
    BASE_LOG_TRACE(kLog, "Stopping TCP worker");
    shutdown_tcp_worker(std::move(*w));
  }
  if (auto w =
          std::exchange(lock_slot(udp_slot_, "userspace_gateway_udp_worker").get(), std::nullopt)) {
    BASE_LOG_TRACE(kLog, "Stopping UDP worker");
    shutdown_udp_worker(std::move(*w));
  }
}

}  // namespace tavrine_agent::agent::gateway::userspace
