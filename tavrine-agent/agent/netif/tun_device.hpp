// The TUN device driver: the road of every packet the host sends into the overlay. One task per
// agent reads IPv4 packets from the TUN device, asks the firewall for each one's peer, and sends
// them to the peers' current connections as datagrams in per-peer batches; packets of a peer that
// has no usable connection yet wait in a bounded per-peer buffer.
//
// Flow: everything below runs on the driver task, which holds the driver state lock for a whole
// pass (event drain, transmit pass, timer). Other tasks reach the driver only through the TUN
// device event channel, or take the lock briefly (handle clone and drop, the status reader,
// `get_current_async_device`). The lock is never held across a wait: a pass that cannot go on
// returns pending after registering the task's waker with the device, the connections or the
// channel.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.hpp"
#include "base/poison_mutex.hpp"
#include "runtime/core.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/time.hpp"
#include "tavrine-agent/agent/components/components.hpp"
#include "tavrine-agent/agent/components/datapath.hpp"
#include "tavrine-agent/agent/components/dns_intake.hpp"
#include "tavrine-agent/agent/events.hpp"
#include "tavrine-agent/agent/firewall/tries.hpp"
#include "tavrine-agent/agent/netif/memory_trim.hpp"
#include "tavrine-agent/agent/netif/netif.hpp"
#include "tavrine-agent/agent/netif/node_peer.hpp"
#include "tavrine-agent/agent/netif/packet_pool.hpp"
#include "tavrine-agent/agent/netif/peer_link.hpp"
#include "tavrine-agent/network/network_config.hpp"
#include "tunkit/io_error.hpp"

namespace tavrine_agent::agent::netif {

using base::Instant;
using components::PubKey;
using firewall::RouteContext;
using firewall::RouteTable;

using network::PubKeyHash;

// One packet on its way to a peer.
struct OutboundPacket {
  RouteContext route;
  PubKey peer;
  Bytes packet;
};

inline constexpr std::size_t kPeerBufferCapacity = 65536;

// Packets waiting for a peer's connection, oldest first.
struct PeerOutboundBuffer {
  std::deque<OutboundPacket> queue;
  std::uint64_t queued_bytes = 0;
};

// The device's read side: the device and a buffer of `size` bytes that each read fills. A packet
// read keeps the buffer it was read into; the next read takes another from the pool.
struct DeviceReader {
  SharedTunDevice device;
  std::shared_ptr<PacketPool> pool;
  PacketPool::Lease buffer;
  std::size_t size = 0;
  static DeviceReader create(SharedTunDevice device, std::size_t mtu);
};

// What the driver reports to the agent (its event sink).
using AgentEventSink = std::shared_ptr<AgentNotifier>;

struct PeerHandles {
  std::shared_ptr<components::PeerHandle> shared;
  ActivityHold outgoing_hold;
  // The worker's record, which takes an active peer's outgoing times without a report.
  SharedNodePeerState record;
};

struct CommunicationEntry {
  std::optional<Instant> last;
  bool active = false;
};

struct NetworkCommunication {
  std::vector<std::shared_ptr<const std::string>> networks;
  std::optional<Instant> pass_time;
};

// Counters the driver keeps for the status report and for tests.
struct TunDriverCounters {
  std::uint64_t sent_packets = 0;
  std::uint64_t dropped_packets = 0;
  std::uint64_t host_unreachable_sent = 0;
  std::uint64_t ipv6_refused = 0;
};

struct TunDeviceDriverState {
  bool closed = false;
  std::optional<runtime::Waker> waker;
  std::deque<OutboundPacket> buffered_datagrams;
  std::unordered_set<PubKey, PubKeyHash> known_peers;
  std::unordered_map<PubKey, PeerOutboundBuffer, PubKeyHash> outbound_buffers;
  std::shared_ptr<components::Firewall> firewall;
  std::shared_ptr<const RouteTable> outbound_routes;
  std::shared_ptr<const std::set<components::Ipv4Addr>> dns_addresses;
  std::unordered_map<PubKey, PeerHandles, PubKeyHash> peer_handles;
  std::unordered_map<PubKey, SharedConnection, PubKeyHash> peer_connections;
  runtime::mpsc::Receiver<components::TunDeviceEvent> events;
  AgentEventSink agent_events;
  std::unordered_map<PubKey, CommunicationEntry, PubKeyHash> outgoing_communication;
  std::unordered_map<PubKey, NetworkCommunication, PubKeyHash> network_communication;
  std::optional<Instant> outgoing_deadline;
  std::optional<Instant> armed_deadline;
  std::optional<runtime::Sleep> timer;
  std::uint64_t handle_count = 0;
  SharedTunDevice device;
  std::optional<DeviceReader> reader;
  // When the device last gave a packet or the channel an event, and the timer that gives back
  // what a burst grew the reader's pool and the event queue to once neither did for a while.
  std::optional<Instant> last_active;
  std::optional<runtime::Sleep> trim_timer;
  // The transmit pass's packets, empty between passes: their room is kept so that a steady stream
  // allocates nothing, one set for the driver rather than one on every thread that ran a pass.
  std::vector<OutboundPacket> pass_routed, pass_batch;
  std::vector<Bytes> pass_payloads;
  // Told when a quiet trim let buffers go, so that their pages go back too. May be null.
  std::shared_ptr<MemoryTrim> memory_trim;
  std::shared_ptr<const components::DnsInterceptorSnapshot> client_dns_snapshot;
  // The node's DNS service: queries to `dns_addresses` go there. None with DNS off.
  std::shared_ptr<components::DnsIntake> dns_server;
  std::uint16_t mtu = 1280;
  std::uint16_t control_port = 0;
  std::shared_ptr<DatapathEndpoint> endpoint;
  // A connection whose datagram queue was nearly full after the last batch: the device is not
  // read until it has room again (the queue would drop the oldest packets instead), for at most
  // a short bound from `stall_deadline` on. Connections that stayed full past it are `slow`:
  // read past, their queues dropping their own oldest datagrams, until they have room again.
  SharedConnection congested;
  std::optional<Instant> stall_deadline;
  std::optional<runtime::Sleep> stall_timer;
  std::vector<SharedConnection> slow;
  // The ICMPv6 errors answered in the current second and when it began.
  std::optional<Instant> icmpv6_window;
  std::uint32_t icmpv6_in_window = 0;
  runtime::Handle runtime;
  TunDriverCounters counters;

  TunDeviceDriverState(runtime::Handle rt, runtime::mpsc::Receiver<components::TunDeviceEvent> rx)
      : events(std::move(rx)), runtime(std::move(rt)) {}
};

using SharedDriverState = std::shared_ptr<base::PoisonMutex<TunDeviceDriverState>>;

// A counted handle on the driver. The handle `TunDeviceDriver::create` returns is not counted;
// clones are. The drop that takes the count from 1 to 0 releases the device and per-peer state.
class TunDeviceHandle {
 public:
  explicit TunDeviceHandle(SharedDriverState state) : state_(std::move(state)) {}
  TunDeviceHandle clone() const;
  // Releases a counted handle (the destructor does not: the count is explicit).
  void drop();
  const SharedDriverState& state() const { return state_; }

 private:
  SharedDriverState state_;
};

struct TunDeviceDriverConfig {
  std::shared_ptr<components::Firewall> firewall;
  std::shared_ptr<const RouteTable> outbound_routes;
  std::shared_ptr<const std::set<components::Ipv4Addr>> dns_addresses;
  std::shared_ptr<components::DnsIntake> dns_server;
  std::uint16_t mtu = 1280;
  SharedTunDevice device;  // usually none: the device arrives by an event
  std::uint16_t control_port = 0;
  std::optional<runtime::mpsc::Receiver<components::TunDeviceEvent>> events;  // required
  AgentEventSink agent_events;
  std::shared_ptr<DatapathEndpoint> endpoint;
  std::shared_ptr<MemoryTrim> memory_trim;  // may be null
};

struct TransmitOutcome {
  bool keep_going = false;
};

class TunDeviceDriver {
 public:
  // Builds the state and spawns the driver task (detached) on `runtime`.
  static TunDeviceHandle create(const runtime::Handle& runtime, TunDeviceDriverConfig config);
  // One pass; ready with the transmit pass's receive error, or with success once closed or
  // without handles.
  static runtime::Poll<std::expected<void, tunkit::IoError>> poll(const SharedDriverState& state,
                                                                  runtime::Context& cx);
  // Releases the device and reader and empties the per-peer maps and queues.
  static void clear_device(TunDeviceDriverState& s);
};

// The task body: polls the driver until it finishes, restarting it after a failure at most once
// per second and telling the agent.
runtime::JoinHandle<void> spawn_tun_device_driver(const runtime::Handle& runtime,
                                                  TunDeviceHandle handle);
// Clears device, reader and waker; the agent sink to report the failure through (none once
// closed).
AgentEventSink reset_after_driver_failure(const TunDeviceHandle& handle);

// The transmit pass, with the state lock held.
std::expected<TransmitOutcome, tunkit::IoError> drive_transmit(TunDeviceDriverState& s, Instant now,
                                                               runtime::Context& cx);

// The send step of a transmit pass: consecutive packets of one peer leave as one batch. Counts
// one I/O operation per batch into `io_ops` and every packet sent into `forwarded`; false when it
// stopped at the I/O bound and moved the rest to the send queue.
bool send_routed_batches(TunDeviceDriverState& s, runtime::Context& cx,
                         std::deque<OutboundPacket>& routed, std::uint32_t& io_ops,
                         std::uint32_t& forwarded);

// Outgoing communication, called for every packet the transmit pass routes.
void record_outgoing_communication(TunDeviceDriverState& s, const PubKey& peer,
                                   const std::shared_ptr<const std::string>& network, Instant now);
std::optional<Instant> earliest_outgoing_deadline(const TunDeviceDriverState& s);

// Per-peer outbound buffering.
void buffer_outbound_while_connecting(TunDeviceDriverState& s, OutboundPacket packet);
void requeue_buffered_front(TunDeviceDriverState& s, const PubKey& peer, OutboundPacket packet);
void queue_buffered_for_send(TunDeviceDriverState& s, const PubKey& peer);
void drop_buffered_outbound(TunDeviceDriverState& s, const PubKey& peer, std::string_view reason);
void drop_after_connection_loss(TunDeviceDriverState& s, const PubKey& peer,
                                std::uint64_t stable_id, OutboundPacket packet,
                                std::string_view reason);

// The name of the current device, or not-found "No TUN device configured".
std::expected<std::string, tunkit::IoError> tun_device_name(const TunDeviceHandle& handle);
// The device most recently installed, or none (also without a driver).
SharedTunDevice get_current_async_device(const SharedDriverState* state);
// Puts one packet for a peer on the channel; false when the driver is gone.
bool send_tun_device_event(runtime::mpsc::UnboundedSender<components::TunDeviceEvent>& tx,
                           const PubKey& peer, Bytes packet, RouteContext route);

}  // namespace tavrine_agent::agent::netif
