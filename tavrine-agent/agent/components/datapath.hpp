// The datapath-side objects the agent core holds and talks to: the peer endpoint's per-peer
// handle with its want/keep counts, NodePeer workers and their channels, the TUN device driver's
// channel, the firewall tries and the shared snapshots that an apply hands around. The real
// implementations belong to the peer and datapath layers; these are the shapes the core relies on.
//
// Concurrency: `PeerHandle` counters are atomic and read by the endpoint on its own task; every
// other object here is shared by reference and replaced whole, never changed in place.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "base/poison_mutex.hpp"
#include "quorel-proto/bytes.hpp"
#include "runtime/mpsc.hpp"
#include "tavrine-agent/agent/firewall/tries.hpp"
#include "tavrine-agent/network/routes.hpp"

namespace tavrine_agent::agent {
struct AgentInner;     // inner.hpp
class DnsForwarder;    // dns_forwarder.hpp
class DnsInterceptor;  // dns_interceptor.hpp
}  // namespace tavrine_agent::agent
namespace tavrine_agent::agent::netif {
class TunDevice;         // netif/netif.hpp
class TunDeviceHandle;   // netif/tun_device.hpp
class DatapathEndpoint;  // netif/peer_link.hpp
}  // namespace tavrine_agent::agent::netif

namespace tavrine_agent::agent::components {

using network::Ipv4Addr;
using network::Ipv4Net;
using network::PubKey;

// The peer endpoint's per-peer record. A positive want count asks the endpoint for a connection,
// a positive keep count asks it to keep the peer's connections.
struct PeerHandle {
  explicit PeerHandle(PubKey key, std::function<void()> wake_endpoint = {})
      : key(key), wake_endpoint_driver(std::move(wake_endpoint)) {}
  PubKey key;
  std::atomic<std::uint32_t> want{0};
  std::atomic<std::uint32_t> keep{0};
  // The super peers through which offers to the peer go; none until the agent sets it (then
  // every super peer), and an empty set admits none.
  mutable base::PoisonMutex<std::optional<std::set<std::string>>> signalling_scope{
      "peer signalling scope"};
  // Wakes the endpoint's driver (takes the endpoint state lock briefly). May be empty.
  std::function<void()> wake_endpoint_driver;
  void wake_driver() const {
    if (wake_endpoint_driver) wake_endpoint_driver();
  }
};

// One side of the firewall tries: the route table of the outbound (tx) or inbound (rx) path.
using RouteTable = firewall::RouteTable;

struct FirewallTriesPair {
  std::shared_ptr<const RouteTable> rx = std::make_shared<RouteTable>();
  std::shared_ptr<const RouteTable> tx = std::make_shared<RouteTable>();
};

// What the gateway's intake did with a packet from a peer.
enum class GatewayVerdict : std::uint8_t {
  NotForwarded,  // not the gateway's: the datapath goes on with it
  Queued,        // handed to a worker
  Dropped,       // dropped (and logged) by the gateway
};

// The gateway's view for the datapath, built by each apply that forwards and then immutable:
// the peer workers of every peer call it at once, without a lock. `handle_packet` never waits.
class GatewaySnapshot {
 public:
  virtual ~GatewaySnapshot() = default;
  // Whether packets to `dst` (host order) belong to the gateway.
  virtual bool is_forwarded(std::uint32_t dst) const = 0;
  // The intake: `packet` is a whole IPv4 packet whose header (`header_len` bytes) was checked;
  // `route` goes with every reply to the peer.
  virtual GatewayVerdict handle_packet(const PubKey& peer, const firewall::RouteContext& route,
                                       const quorel_proto::Bytes& packet,
                                       std::size_t header_len) const = 0;
};

// A client peer of a DNS forwarder entry: its key and its address in the network.
struct ForwarderClient {
  PubKey key;
  std::uint32_t ip = 0;
  friend auto operator<=>(const ForwarderClient&, const ForwarderClient&) = default;
};
struct ForwardingEntry {
  std::string network_url;
  std::string domain;
  std::set<ForwarderClient> clients;
  // What the forwarder's intake matches: the resource, the service address peers ask in the
  // network, and the network's context for the answers.
  std::string pattern_name;
  bool wildcard = false;
  std::uint32_t gateway_ip = 0;
  firewall::RouteContext reply_context;
};
// Exit-node DNS of a network whose default route this node carries: the route's clients may
// ask this node's overlay address for any name.
struct ExitDnsService {
  std::string network_url;
  std::set<ForwarderClient> entitled;
  std::uint32_t gateway_ip = 0;
  firewall::RouteContext reply_context;
};
struct ForwardingSnapshot {
  std::vector<ForwardingEntry> entries;
  std::vector<ExitDnsService> exit_services;
  std::shared_ptr<DnsForwarder> forwarder;  // the request queue; absent in tests of the tables
};

// A client DNS resource as the interceptor holds it: which gateway serves it.
struct ClientResource {
  std::string network_url;
  std::string domain;
  PubKey gateway;
  // What the interceptor matches and addresses: the resource, the gateway and this node's
  // address in the network, and the network's context.
  std::string pattern_name;
  bool wildcard = false;
  std::uint32_t gateway_ip = 0;  // the gateway's overlay address, the routes' next hop
  std::uint32_t dns_ip = 0;      // the network's DNS service address, where queries go
  std::uint32_t client_ip = 0;
  firewall::RouteContext reply_context;
};
struct DnsInterceptorSnapshot {
  std::vector<ClientResource> client_resources;
  // The pending queries and the driver's event road; kept from one snapshot to the next.
  std::shared_ptr<DnsInterceptor> interceptor;
};

using NodePeerInstanceId = std::uint64_t;

// The current TUN device handed to a worker (NodePeer command) or to the TUN device driver (TUN
// device event); none: stop using the one held.
struct ForwardTunDevice {
  std::shared_ptr<netif::TunDevice> device;
};
struct SetTunDevice {
  std::shared_ptr<netif::TunDevice> device;
};

// Commands to a NodePeer worker; each replaces the worker's copy.
struct PeerSharedState {
  std::map<std::string, std::string> values;
};
using NodePeerCommand = std::variant<std::monostate,                                 // 0 unused
                                     std::shared_ptr<const RouteTable>,              // 1 rx tries
                                     std::shared_ptr<const GatewaySnapshot>,         // 2
                                     std::shared_ptr<const ForwardingSnapshot>,      // 3
                                     std::shared_ptr<const DnsInterceptorSnapshot>,  // 4
                                     std::shared_ptr<base::PoisonMutex<PeerSharedState>>,  // 5
                                     ForwardTunDevice>;                                    // 6

// `present`: the peer's outgoing traffic is active; `a`: when (steady-clock nanoseconds).
struct OutgoingCommunication {
  bool present = false;
  std::uint64_t a = 0;
  std::uint32_t b = 0;
  friend bool operator==(const OutgoingCommunication&, const OutgoingCommunication&) = default;
};
// Traffic for `network` at `a` (steady-clock nanoseconds); `flag`: the outgoing direction.
struct OutgoingNetworkCommunication {
  bool flag = true;
  std::uint64_t a = 0, b = 0;
  std::uint32_t c = 0;
  std::shared_ptr<const std::string> network;
  friend bool operator==(const OutgoingNetworkCommunication&,
                         const OutgoingNetworkCommunication&) = default;
};
// A worker's update of one network's last traffic time in one direction.
struct NetworkActivity {
  std::shared_ptr<const std::string> network;
  bool outgoing = false;
  std::uint64_t at = 0;  // steady-clock nanoseconds
  friend bool operator==(const NetworkActivity&, const NetworkActivity&) = default;
};
struct TunDeviceHandleState;
using PeerDatapathEvent =
    std::variant<std::monostate,                                // 0 unused
                 OutgoingCommunication,                         // 1
                 NetworkActivity,                               // 2
                 std::shared_ptr<const std::set<std::string>>,  // 3 configured network URLs
                 std::shared_ptr<const RouteTable>,             // 4 rx tries
                 std::shared_ptr<TunDeviceHandleState>>;        // 5

// A running NodePeer worker. Released through `shared_ptr`: the destructor of the last
// reference is the worker's last release (it notifies the driver and the TUN device driver).
class NodePeer {
 public:
  virtual ~NodePeer() = default;
  virtual PubKey key() const = 0;
  virtual NodePeerInstanceId instance_id() const = 0;
  // The worker's endpoint handle, or nothing when it lost it. Takes the worker's state lock.
  virtual std::shared_ptr<PeerHandle> shared_handle() const = 0;
};

// The TUN device driver's channel items that the core sends.
struct RoutePeer {
  PubKey peer;
  std::shared_ptr<NodePeer> worker;  // none: stop routing to the peer
};
struct ReleaseTunDevice {};
// A packet for a peer, injected by the gateway and the DNS parts.
struct SendToPeer {
  firewall::RouteContext route;
  quorel_proto::Bytes packet;
  PubKey peer;
};
using TunDeviceEvent =
    std::variant<SendToPeer, std::monostate,                     // 0, 1 unused here
                 RoutePeer,                                      // 2
                 std::monostate,                                 // 3 unused here
                 std::shared_ptr<const RouteTable>,              // 4 tx tries
                 std::shared_ptr<const std::set<Ipv4Addr>>,      // 5 DNS service addresses
                 std::shared_ptr<const DnsInterceptorSnapshot>,  // 6
                 ReleaseTunDevice,                               // 7
                 SetTunDevice>;                                  // 8

// The TUN device driver's shared state; the driver layer fills it.
struct TunDeviceHandleState {
  std::optional<std::uint32_t> if_index;
};

// The TUN interface lifecycle over the agent state, called by the driver under the state lock.
class TunPlatform {
 public:
  virtual ~TunPlatform() = default;
  // Brings the device and the networks' applied addresses in line with the networks; true when
  // the device could not be created or handed over (the driver then retries).
  virtual bool attach(AgentInner& inner) = 0;
  // Releases the device and forgets every applied address (after a TUN device driver failure).
  virtual void detach(AgentInner& inner) = 0;
};

}  // namespace tavrine_agent::agent::components
