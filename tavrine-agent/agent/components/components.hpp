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
#include <string>
#include <string_view>

#include "runtime/task.hpp"
#include "tavrine-agent/agent/components/datapath.hpp"
#include "tavrine-agent/agent/network_runtime.hpp"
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
  // Written by the gateway's step: its IPv4 forwarding destinations.
  std::optional<std::set<tavrine_controller_api::ip::Ipv4Net>> gateway_snapshot;
  // The copy of the network states the plan was built from; the steps record in each entry's
  // applied state what they applied.
  NetworkStates network_table;
  // The snapshots the plan builder installed, carried through for the merge.
  std::shared_ptr<const ForwardingSnapshot> forwarding_snapshot;
  std::shared_ptr<const DnsInterceptorSnapshot> dns_interceptor;
};

class Firewall {
 public:
  virtual ~Firewall() = default;
  // Called synchronously before the router's step.
  virtual void plan_hook(const ApplyPlan& plan) = 0;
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
  virtual runtime::Task<void> apply(ApplyPlan& plan) = 0;
  // Stops the ICMP, TCP and UDP workers.
  virtual void stop() = 0;
};

class DnsServerBackend {
 public:
  virtual ~DnsServerBackend() = default;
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
  // Whether the underlay pin to the physical network interface is in effect.
  virtual bool has_state_entry() const { return false; }
  // Registers the peer as wanted by a NodePeer worker; the handle keeps the endpoint alive.
  virtual std::shared_ptr<PeerHandle> add_peer(const PubKey& peer) {
    return std::make_shared<PeerHandle>(peer);
  }
};

struct Components {
  std::shared_ptr<Firewall> firewall;
  std::shared_ptr<Router> router;
  std::shared_ptr<Gateway> gateway;
  std::shared_ptr<DnsServerBackend> dns_server;  // absent when DNS is disabled
};

// Firewall hook, router, gateway, then the DNS server backend when present; each awaited before
// the next. No lock, no time limit, not cancelled by the agent's token.
runtime::Task<ApplyPlan> apply_plan(ApplyPlan plan, Components components);

}  // namespace tavrine_agent::agent::components
