// The interfaces through which the agent core drives the components that other parts of the
// system provide: firewall, router, gateway, DNS server backend and peer endpoint. Each is held
// through a shared handle; the core never depends on an implementation. Fakes for tests are in
// `components/fakes.hpp`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/core.hpp"
#include "runtime/task.hpp"
#include "tavrine-agent/agent/components/datapath.hpp"
#include "tavrine-agent/agent/dynamic_dns.hpp"
#include "tavrine-agent/agent/firewall/verdict.hpp"
#include "tavrine-agent/agent/network_runtime.hpp"
#include "tavrine-agent/network/network.hpp"
#include "tavrine-controller-api/ip.hpp"

namespace tavrine_agent::agent::components {

// What one apply run asks of the components, and what they leave in it. The components record
// their outputs in place; the core merges them back into the agent state.
struct ApplyPlan {
  // Per network URL: whether the network still has a current definition (false in a teardown).
  std::map<std::string, bool> networks;
  bool teardown = false;
  // Written by the DNS server backend's step.
  std::set<tavrine_controller_api::ip::Ipv4Addr> dns_service_addresses;
  std::optional<tavrine_controller_api::ip::Ipv4Addr> dns_server_ip;
  // The MTU of the overlay interface for this apply.
  std::uint16_t mtu = 1280;
  // Forwarded destinations that belong to no single network (the domain resources' addresses).
  std::set<tavrine_controller_api::ip::Ipv4Net> extra_forwardings;
  // Written by the gateway's step: its view for the datapath, none when nothing is forwarded.
  std::shared_ptr<const GatewaySnapshot> gateway_snapshot;
  // The copy of the network states the plan was built from; the steps record in each entry's
  // applied state what they applied.
  NetworkStates network_table;
  // The snapshots the plan builder installed, carried through for the merge.
  std::shared_ptr<const ForwardingSnapshot> forwarding_snapshot;
  std::shared_ptr<const DnsInterceptorSnapshot> dns_interceptor;
  // For the router: the TUN interface index when known, the routes to program for a network
  // besides its own (its own route wins per destination), by URL text, and the networks' names.
  // The router reconciles each network's applied routes and IPv6 blackhole status, which the
  // plan carries as last applied.
  std::optional<std::uint32_t> tun_if_index;
  std::map<std::string, network::EffectiveRouteTable> extra_routes;
  std::map<std::string, std::string> network_names;
};

// What the firewall builds its tries from: the agent's networks and learned DNS destinations.
struct FirewallInputs {
  const NetworkStates* networks = nullptr;
  // The persisted records under the same keys, for the disabled flag; may be null.
  const std::map<base::Url, network::Network>* persisted = nullptr;
  const dynamic_dns::DynamicForwardings* dynamic_forwardings = nullptr;
  const dynamic_dns::DynamicClientRoutes* client_routes = nullptr;
  const std::map<std::string, std::shared_ptr<const network::DomainResource>>* domain_resources =
      nullptr;
  const std::vector<ClientResource>* client_resources = nullptr;  // absent without interceptor
  const ForwardingSnapshot* forwarding_snapshot = nullptr;
  const TunDeviceHandleState* tun_device = nullptr;
  // The per-network byte counters, kept across rebuilds; a rebuild prunes and extends it. Null:
  // counters live only as long as the tables.
  firewall::TrafficMap* traffic = nullptr;
};

struct FirewallRebuild {
  std::set<PubKey> needed_peers;
  std::optional<FirewallTriesPair> tries;  // only when asked to refresh
};

// The datapath's packet filter. Shared by the TUN transmit loop and every peer worker, which
// call the evaluations concurrently; `packet` is the whole IPv4 packet, `header_len` its IHL
// times 4 (already checked to lie within the packet), `now` the caller's monotonic time. The
// evaluations never allocate in steady state (the connection tracker only when a flow table
// grows), take at most one lock per packet (none for an inbound route without a rule list) and
// never fail; the verdicts hold reference-counted handles into the route table's entries.
class Firewall {
 public:
  virtual ~Firewall() = default;
  // The peers the tries need and, with `refresh`, the two new parts of the tries.
  virtual FirewallRebuild rebuild(const FirewallInputs& inputs, bool refresh) = 0;
  // Called synchronously before the router's step.
  virtual void plan_hook(const ApplyPlan& plan) = 0;
  // The tries the inputs yield, built afresh without side effects (the drift check's reference).
  virtual FirewallTriesPair build_tries(const FirewallInputs& inputs) = 0;
  // Whether a packet from `sender` may be written to the TUN device.
  virtual firewall::InboundVerdict evaluate_inbound(const RouteTable& rx,
                                                    std::span<const std::uint8_t> packet,
                                                    std::size_t header_len, const PubKey& sender,
                                                    runtime::Instant now) = 0;
  // The same question for a packet addressed into the gateway's prefix set.
  virtual firewall::InboundVerdict evaluate_inbound_gateway(const RouteTable& rx,
                                                            std::span<const std::uint8_t> packet,
                                                            std::size_t header_len,
                                                            const PubKey& sender,
                                                            runtime::Instant now) = 0;
  // The peer an outbound packet goes to; never blocks a routed packet.
  virtual std::optional<firewall::OutboundRoute> evaluate_outbound(
      const RouteTable& tx, std::span<const std::uint8_t> packet, std::size_t header_len,
      runtime::Instant now) = 0;
};

class Router {
 public:
  virtual ~Router() = default;
  // Programs the system routes to match the plan.
  virtual runtime::Task<void> apply(ApplyPlan& plan) = 0;
};

class Gateway {
 public:
  virtual ~Gateway() = default;
  // Serves the plan's forwardings and records in each network's applied state what it serves.
  virtual runtime::Task<void> apply(ApplyPlan& plan) = 0;
  // Stops the ICMP, TCP and UDP workers.
  virtual void stop() = 0;
};

class DnsServerBackend {
 public:
  virtual ~DnsServerBackend() = default;
  // Serves the plan's names and records each network's applied host names.
  virtual runtime::Task<void> apply(ApplyPlan& plan) = 0;
  virtual void shutdown() = 0;
};

class PeerEndpoint {
 public:
  virtual ~PeerEndpoint() = default;
  // Marks the endpoint closing; synchronous.
  virtual void close(std::uint32_t code, std::string_view reason) = 0;
  // Completes once every connection has drained; unbounded, so callers bound it.
  virtual runtime::Task<void> shutdown() = 0;
  virtual std::uint16_t local_port() const = 0;
  // The interface names the UDP socket is bound to, per family, from the binding watch.
  struct InterfaceBinding {
    std::optional<std::string> ipv4;
    std::optional<std::string> ipv6;
  };
  virtual InterfaceBinding interface_binding() const { return {}; }
  // Every address of the host's interfaces as the underlay observer last read them; none before
  // its first reading or when the endpoint has no observer.
  virtual std::optional<std::vector<tavrine_controller_api::ip::IpAddr>> underlay_addresses()
      const {
    return std::nullopt;
  }
  // Whether the underlay pin to the physical network interface is in effect.
  virtual bool has_state_entry() const { return false; }
  // What the datapath reads and sends through: each peer's current connection. Null when this
  // endpoint carries no peer traffic.
  virtual std::shared_ptr<netif::DatapathEndpoint> datapath() { return nullptr; }
  // Registers the peer as wanted by a NodePeer worker; the handle keeps the endpoint alive.
  virtual std::shared_ptr<PeerHandle> add_peer(const PubKey& peer) {
    return std::make_shared<PeerHandle>(peer);
  }
  // The peer's current connections (under the peer connections lock), as opaque ids.
  virtual std::vector<std::uint64_t> connected_peers(const PeerHandle& peer) {
    (void)peer;
    return {};
  }
  // Starts super-peer clients for new URLs and stops those of URLs no longer named; false when
  // nothing was applied (the endpoint is closed, or this build has no super-peer client).
  virtual bool set_super_peers(const std::vector<std::string>& urls) {
    (void)urls;
    return false;
  }
  // Replaces the networks the endpoint never dials a peer's candidate in; false when the set is
  // the one it already had (or this endpoint dials nothing).
  virtual bool set_ignored_routes(const std::set<tavrine_controller_api::ip::IpNet>& routes) {
    (void)routes;
    return false;
  }
  // Registers one connection with the NAT traversal state under the signalling scope.
  virtual void register_connection_nat_traversal(std::uint64_t connection,
                                                 const std::set<std::string>& scope) {
    (void)connection;
    (void)scope;
  }
};

struct Components {
  std::shared_ptr<Firewall> firewall;
  std::shared_ptr<Router> router;
  std::shared_ptr<Gateway> gateway;
  std::shared_ptr<DnsServerBackend> dns_server;  // absent when DNS is disabled
};

// Firewall hook, router, gateway, then the DNS server backend when present (without one the
// host names stand as wanted); each awaited before the next. Each step records what it applied
// in the plan's network table. No lock, no time limit, not cancelled by the agent's token.
runtime::Task<ApplyPlan> apply_plan(ApplyPlan plan, Components components);

}  // namespace tavrine_agent::agent::components
