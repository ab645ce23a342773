// The running agent as one shared object: `AgentShared` (cancellation token, the driver's event
// sender, the agent state lock over `AgentInner`) and the counted `AgentHandle` on it.
//
// Concurrency: the state lock is a blocking mutex held only for short synchronous sections,
// never across a suspension. Lock order: the API server state lock, then this lock, then (one at
// a time, briefly) the peer endpoint's state lock, a NodePeer's state lock or a peer handle's
// locks. `cancel_token` and `event_tx` are used without the lock. A poisoned lock is fatal to the
// operation that meets it: it ends with the site's label followed by the poison text.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/poison_mutex.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/poll.hpp"
#include "runtime/time.hpp"
#include "tavrine-agent/agent/apply.hpp"
#include "tavrine-agent/agent/apply_tracker.hpp"
#include "tavrine-agent/agent/auth.hpp"
#include "tavrine-agent/agent/components/components.hpp"
#include "tavrine-agent/agent/components/datapath.hpp"
#include "tavrine-agent/agent/config.hpp"
#include "tavrine-agent/agent/dynamic_dns.hpp"
#include "tavrine-agent/agent/events.hpp"
#include "tavrine-agent/agent/known_networks.hpp"
#include "tavrine-agent/agent/network_runtime.hpp"
#include "tavrine-agent/agent/peer_holds.hpp"
#include "tavrine-agent/agent/status/agent_status.hpp"
#include "tavrine-agent/agent/status/status_model.hpp"
#include "tavrine-agent/network/routes.hpp"
#include "tavrine-controller-api/session.hpp"

namespace tavrine_agent::agent {

class DnsForwarder;     // dns_forwarder.hpp
class NodePeerFactory;  // node_peers.hpp

// Saves the configuration to its file.
class ConfigStore {
 public:
  virtual ~ConfigStore() = default;
  virtual CommandResult save(const config::AgentConfig& config) = 0;
};

struct SessionContext {
  std::optional<std::string> text;
};

// The controller session's outbound message queue, as the driver offers its state reports to it.
class ControllerReportQueue {
 public:
  virtual ~ControllerReportQueue() = default;
  // Queues the message without waiting; false when the queue is full or closed (the message is
  // dropped then).
  virtual bool try_send(tavrine_controller_api::session::AgentMessage message) = 0;
};

struct ControllerSession {
  config::SecretString shared_secret;
  // The last complete report the queue took; later reports are sent as changes against it.
  std::optional<tavrine_controller_api::session::AgentStateReport> last_report;
  std::shared_ptr<void> task;                      // keeps the session task running
  std::shared_ptr<ControllerReportQueue> reports;  // none: the session takes no reports
};

// One gateway pool's choice: the active member, and a member seen beating it since `since`.
struct GatewayPoolChallenger {
  network::PubKey member;
  runtime::Instant since{};
  friend bool operator==(const GatewayPoolChallenger&, const GatewayPoolChallenger&) = default;
};
struct GatewayPoolState {
  std::optional<GatewayPoolChallenger> challenger;
  std::optional<network::PubKey> active;
  friend bool operator==(const GatewayPoolState&, const GatewayPoolState&) = default;
};

// The super-peer lookup of the enabled networks that the last apply handed to the endpoint.
struct SuperPeerLookup {
  std::map<network::PubKey, std::set<std::string>> by_key;
  std::set<std::string> all;
  friend bool operator==(const SuperPeerLookup&, const SuperPeerLookup&) = default;
};

struct AgentInner {
  explicit AgentInner(config::AgentConfig cfg) : config(std::move(cfg)) {}

  // Configuration and identity. The configuration's network table holds each network's
  // persisted fields; `networks` holds its runtime state under the same key. Use
  // `insert_network` and `erase_network` so that the two never disagree.
  config::AgentConfig config;
  NetworkStates networks;
  network::PubKey public_key;
  std::uint16_t mtu = 1280;
  auth::FlowLock device_auth_flow{"device auth flow"};
  std::optional<std::string> ui_version;
  // The version shown as an available update (from the kept offer), and the install under way.
  std::optional<std::string> update_notice;
  std::optional<status::UpdateState> update_status;
  // Since when each status error key has been found; only the driver's status pass uses it.
  status::FirstSeenMap status_first_seen;

  // Networks, forwarding and DNS bookkeeping.
  dynamic_dns::DynamicForwardings dynamic_forwardings;
  std::uint64_t dynamic_forwardings_generation = 0;
  dynamic_dns::DynamicClientRoutes client_routes;
  std::uint64_t client_routes_generation = 0;
  std::map<std::string, std::shared_ptr<const network::DomainResource>> domain_resource_map;
  std::shared_ptr<const components::DnsInterceptorSnapshot> dns_interceptor;
  std::shared_ptr<const components::ForwardingSnapshot> forwarding_snapshot;
  std::array<std::uint64_t, 4> access_fingerprints{};
  std::set<std::string> in_flight_fetches;
  std::shared_ptr<apply::NetworkConfigFetcher> config_fetcher;
  std::shared_ptr<known_networks::KnownNetworksStore> last_known_store;
  known_networks::LastKnownConfigs last_known_networks;
  std::optional<update::AgentUpdateOffer> update_offer;

  // Applied state, installed by each merge of an apply result.
  std::shared_ptr<const std::set<network::Ipv4Addr>> dns_service_addresses =
      std::make_shared<const std::set<network::Ipv4Addr>>();
  std::shared_ptr<const components::GatewaySnapshot> gateway_snapshot;
  std::optional<network::Ipv4Addr> dns_server_ip;
  SuperPeerLookup applied_super_peers;

  // Controller and command bookkeeping.
  std::optional<ControllerSession> controller_session;
  std::uint64_t controller_generation = 0;
  std::shared_ptr<const SessionContext> session_context;
  std::shared_ptr<ConfigStore> config_store;
  std::vector<ReplySender> pending_replies;
  std::map<std::string, std::vector<ReplySender>> waiting_replies;
  std::vector<ReplySender> logout_replies;
  std::set<std::string> networks_pending_removal;
  std::unordered_map<std::string, std::string> login_scoped_cache;
  std::uint64_t login_scoped_cache_seed = 0;
  std::optional<ExitNodeSelection> exit_node;
  // By pool key (`gateway_pool::pool_key`); written only by the pool pass.
  std::map<std::string, GatewayPoolState> gateway_pools;

  // Components.
  std::shared_ptr<components::TunPlatform> tun_platform;
  // The agent's own handle on the TUN device the lifecycle made; none while no network needs it.
  std::shared_ptr<netif::TunDevice> tun_current_device;
  // The TUN device driver made at start (none in tests that build the state by hand).
  std::shared_ptr<netif::TunDeviceHandle> tun_driver;
  std::optional<std::uint32_t> tun_if_index;
  std::shared_ptr<components::Firewall> firewall;
  std::shared_ptr<components::Router> router;
  std::shared_ptr<components::Gateway> gateway;
  std::shared_ptr<components::DnsServerBackend> dns_server;
  std::shared_ptr<DnsForwarder> dns_forwarder;
  std::shared_ptr<NodePeerFactory> node_peer_factory;  // builds and spawns NodePeer workers
  std::function<bool()> underlay_pin_probe;
  components::FirewallTriesPair firewall_tries;
  // Per-network byte counters by network id; they outlive every rebuild of the tries.
  firewall::TrafficMap network_traffic;
  std::shared_ptr<components::PeerEndpoint> node;
  std::shared_ptr<components::TunDeviceHandleState> tun_device;
  std::optional<runtime::mpsc::UnboundedSender<components::TunDeviceEvent>> tun_event_tx;
  std::optional<runtime::mpsc::UnboundedSender<components::TunDeviceEvent>> tun_event_tx2;
  std::shared_ptr<base::PoisonMutex<components::PeerSharedState>> peer_shared =
      std::make_shared<base::PoisonMutex<components::PeerSharedState>>("peer shared state");

  // Per-peer worker maps.
  std::map<network::PubKey, runtime::mpsc::UnboundedSender<components::PeerDatapathEvent>>
      node_peer_senders;
  std::map<network::PubKey, std::shared_ptr<components::NodePeer>> node_peer_handles;
  std::map<network::PubKey, PeerHold> want_holds;
  std::map<network::PubKey, PeerHold> keep_holds;
  std::map<network::PubKey, runtime::mpsc::UnboundedSender<components::NodePeerCommand>>
      node_peer_command_senders;

  // Driver bookkeeping.
  std::optional<EventReceiver> event_rx;
  std::optional<EventSender> event_tx;
  std::optional<EventSender> event_tx2;
  std::optional<runtime::Instant> fetch_cycle_at;
  std::optional<runtime::Instant> tun_retry_at;
  std::optional<runtime::Instant> dns_renewal_at;
  std::optional<runtime::Instant> armed_deadline;
  std::shared_ptr<void> armed_timer;  // the driver's single timer, in the driver's own type
  runtime::Duration tun_retry_backoff = std::chrono::seconds(1);
  bool tun_device_missing = false;
  bool apply_in_flight = false;
  // Marked in flight by every apply run, so that the stop waits for the one under way.
  std::shared_ptr<ApplyTracker> apply_tracker;
  bool apply_rerun_requested = false;
  std::size_t handle_count = 0;
  std::optional<runtime::Waker> driver_waker;

  ~AgentInner();

  // Adds the network to both tables (replacing an entry under the same URL).
  void insert_network(network::Network persisted, NetworkState state = {});
  // Removes the network from both tables; true when it was there.
  bool erase_network(const base::Url& url);
};

struct AgentShared {
  AgentShared(config::AgentConfig config, runtime::CancellationToken token, EventSender tx);
  runtime::CancellationToken cancel_token;
  EventSender event_tx;
  base::PoisonMutex<AgentInner> state;
};

// Unwraps a lock result, ending the operation with the site's label and the poison text.
base::PoisonMutex<AgentInner>::Guard lock_state(AgentShared& shared, std::string_view label);

// A counted handle on the running agent. Copies are made only with `clone` and released with
// `drop` (or the destructor), which keep `handle_count` in step. The shared object goes with its
// last reference, whatever the count.
class AgentHandle {
 public:
  // The first, uncounted handle that start returns. Creates the event channel: the receiver is
  // kept in the state (`event_rx`) for the driver.
  static AgentHandle create(config::AgentConfig config, runtime::CancellationToken token);

  AgentHandle(AgentHandle&& other) noexcept = default;
  AgentHandle& operator=(AgentHandle&& other) noexcept;
  AgentHandle(const AgentHandle&) = delete;
  AgentHandle& operator=(const AgentHandle&) = delete;
  ~AgentHandle() { drop(); }

  // Adds 1 to the count under the lock.
  AgentHandle clone() const;
  // The release step under the lock, then gives up the shared reference. At 0 nothing happens;
  // reaching 0 empties the worker and hold maps and wakes (consumes) the driver's waker.
  void drop();

  bool valid() const { return shared_ != nullptr; }
  AgentShared& shared() const { return *shared_; }
  const std::shared_ptr<AgentShared>& shared_ptr() const { return shared_; }

 private:
  explicit AgentHandle(std::shared_ptr<AgentShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<AgentShared> shared_;
};

// The peer endpoint, or nothing once stop has taken it out. Lock label "agent_node".
std::shared_ptr<components::PeerEndpoint> agent_node(const AgentHandle& agent);

// The physical interface name the endpoint's UDP socket is bound to: the one bound family's name,
// or the common name when both are bound to the same interface; otherwise nothing.
std::optional<std::string> endpoint_primary_interface(
    const std::shared_ptr<components::PeerEndpoint>& endpoint);
// Nothing without an agent (no lock taken). Lock label "agent state lock poisoned".
std::optional<std::string> agent_primary_interface(const AgentHandle* agent);

// Posts the event for the driver without waiting. Fails only when the driver's receiving side is
// gone ("Configuration parse error: Agent driver is not running"); the event, and with it its
// reply sender, is dropped. On success it tries the lock once and wakes a stored driver waker;
// a busy or poisoned lock skips the wake (the driver drains the channel anyway).
CommandResult send_driver_command(AgentShared& shared, AgentEvent event);

}  // namespace tavrine_agent::agent
