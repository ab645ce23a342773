// The agent driver: the one task that changes the agent state while the agent runs. Each pass
// takes the agent state lock, handles every queued event in channel order, fires the deadlines
// that are due and decides whether the agent is finished. Slow work (fetches, applies) runs in
// tasks the pass spawns; the pass itself never waits.
//
// Flow: `run_driver_task` runs on the agent's runtime. Other tasks reach the driver only through
// the event channel (`send_driver_command` for commands); the handlers below run inside the
// pass with the lock held and are exposed for tests.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/poll.hpp"
#include "runtime/task.hpp"
#include "tavrine-agent/agent/driver/clock.hpp"
#include "tavrine-agent/agent/inner.hpp"

namespace tavrine_agent::agent::driver {

inline constexpr std::chrono::seconds kFetchCyclePeriod{10};
inline constexpr std::chrono::seconds kTunRetryMax{10};
inline constexpr std::string_view kEventChannelClosed = "Agent event receiver channel was closed";
// A save with nowhere to go fails: an acknowledged change must be on disk.
inline constexpr std::string_view kNoConfigStore = "no configuration store is installed";

// Saves the configuration; the error when it is not on disk.
std::optional<AgentError> save_config(AgentInner& inner);

struct ControllerSessionStart {
  std::string endpoint;
  config::SecretString shared_secret;
  network::PubKey public_key;
  std::uint64_t generation = 0;
  EventSender events;
  std::optional<std::string> context;
  // The physical interface the peer endpoint's socket is bound to, read when a stream opens.
  std::function<std::optional<std::string>()> interface_name;
};

// A started session: the object that keeps it running (releasing it ends the session) and its
// report queue (none: reports are dropped).
struct ControllerSessionHandle {
  ControllerSessionHandle() = default;
  ControllerSessionHandle(std::shared_ptr<void> task,
                          std::shared_ptr<ControllerReportQueue> reports = nullptr)
      : task(std::move(task)), reports(std::move(reports)) {}
  std::shared_ptr<void> task;
  std::shared_ptr<ControllerReportQueue> reports;
};

// What the driver needs beyond the agent state: the seams to parts that other work provides.
// Each may be left empty; the comment says what an empty one means.
struct DriverHooks {
  // Starts a controller session. Empty: no session is started, but the record and generation
  // still follow.
  std::function<ControllerSessionHandle(ControllerSessionStart)> spawn_controller_session;
  // `TAVRINE_CONTROLLER_GRPC_URL`, read when a session is about to start. Empty: the
  // environment.
  std::function<std::optional<std::string>()> controller_grpc_override;
  // The TUN device step of plan building: true when the device could not be created.
  std::function<bool(AgentInner&)> tun_device_missing;
  // The runtime drift check of the peer datapath and firewall tries. Empty: the agent core's.
  std::function<bool(AgentInner&)> runtime_state_drift;
  // The DNS server backend's "needs apply" query and the firewall's runtime drift query.
  std::function<bool()> dns_backend_query;
  std::function<bool()> firewall_runtime_drift;
  // Runs an apply; must call `done` once, with no result when the run failed or was dropped.
  // Empty: `apply::run_apply_task` over the state's components.
  std::function<void(components::ApplyPlan, std::function<void(std::optional<ApplyResult>)>)>
      spawn_apply;
  // The client DNS interceptor's resolution schedule: its earliest due renewal. Empty: the
  // schedule has none.
  std::function<std::optional<runtime::Instant>()> dns_renewal_next_due;
};

class AgentDriver {
 public:
  AgentDriver(AgentHandle handle, std::shared_ptr<DriverHooks> hooks);
  AgentDriver(AgentDriver&&) = default;

  // One pass. Ready with success when the token is cancelled or no handle is left; ready with
  // "Agent event receiver channel was closed" when every sender is gone.
  runtime::Poll<std::expected<void, std::string>> poll(runtime::Context& cx);
  // After the last pass: closes the channel so later commands fail at once ("Agent driver is not
  // running"), answers every queued command and every parked reply with that error, and
  // releases the worker maps and the controller session.
  void finish();

 private:
  AgentHandle handle_;
  std::shared_ptr<DriverHooks> hooks_;
  runtime::WaitForCancellation cancelled_;
};

// Polls the driver to completion, logs a closed channel at error level ("I/O error: {}"), then
// finishes it and releases its handle.
runtime::Task<void> run_driver_task(AgentDriver driver);

// Starts an apply run, or notes that another one must follow the run in flight (false then).
bool request_apply(AgentInner& inner, DriverHooks& hooks);
// Starts one definition fetch per URL not already being fetched; true when it started one.
bool start_config_fetch_tasks(AgentInner& inner, network::PubKey node, std::vector<base::Url> urls);
// The fetch cycle: re-arms itself 10 s after `now`, checks the controller session, fetches the
// enabled manual networks, reports the agent state to the controller and reconciles. True when it
// made progress.
bool run_fetch_cycle(AgentInner& inner, DriverHooks& hooks, runtime::Instant now);

void handle_driver_event(AgentInner& inner, DriverHooks& hooks, AgentEvent event);
void handle_driver_command(AgentInner& inner, DriverHooks& hooks, AgentCommand command);
void handle_controller_fetched(AgentInner& inner, DriverHooks& hooks, event::ControllerFetched ev);
void handle_network_fetched(AgentInner& inner, DriverHooks& hooks, event::NetworkFetched ev);
void handle_apply_completed(AgentInner& inner, DriverHooks& hooks, event::ApplyCompleted ev);
void handle_domain_resource_resolved(AgentInner& inner, DriverHooks& hooks,
                                     DomainResourceResolved ev);
void handle_client_dns_resolved(AgentInner& inner, DriverHooks& hooks, ClientDnsResolved ev);
// The client interceptor's renewal deadline: the schedule's earliest due resource, none without
// an interceptor.
void renew_deadline(AgentInner& inner, DriverHooks& hooks);
// After a snapshot is installed: the resources that appeared in it are resolved at once.
void resolve_appeared_client_dns(AgentInner& inner, DriverHooks& hooks);
// The renewal deadline came: the due resources are resolved again.
void run_client_dns_renewal(AgentInner& inner, DriverHooks& hooks, runtime::Instant now);

// The least plan builder: the TUN device step, then a copy of the network table whose applied
// parts are what the plan programs (the desired state of every network).
components::ApplyPlan build_apply_plan(AgentInner& inner, DriverHooks& hooks);

// Rebuilds every network's desired state and status from its retrieval result: the per-network
// definition merge the gateway pools run. A failed retrieval keeps the last desired state, so the
// network keeps running on what was applied. True when a desired state changed.
// A network whose definition carries another name takes that name, and the configuration is
// saved (a failed save is logged).
bool refresh_desired_states(AgentInner& inner);

// An optional name as the log lines show it: None, or Some("text").
std::string debug_name(const std::optional<std::string>& name);

// The network overlay ranges and the node's own overlay addresses, which learned DNS
// destinations must never name.
struct OwnRanges {
  std::vector<network::Ipv4Net> overlays;
  std::vector<network::Ipv4Addr> own_addresses;
};
OwnRanges own_ranges(const AgentInner& inner);

// Why a learned destination is refused ("special-use", "overlay", "own address"), or nothing when
// it may be used. Special-use: 0/8, 127/8, 169.254/16, 224/4 and above.
std::optional<std::string_view> refuse_learned_destination(const network::Ipv4Net& destination,
                                                           const OwnRanges& own);

bool is_controller_managed(const base::Url& url);

// The super-peer lookup of the enabled networks.
SuperPeerLookup build_super_peer_lookup(const AgentInner& inner);
// The networks this node's peer-to-peer exclusions name: of every enabled network whose applied
// definition lists this node, the destinations of each exclusion that applies to the node's
// groups and underlay addresses.
std::set<tavrine_controller_api::ip::IpNet> collect_ignored_routes(
    const AgentInner& inner,
    const std::optional<std::vector<tavrine_controller_api::ip::IpAddr>>& underlay);

// A fetcher that also hands back the text to keep as the network's last-known definition.
class RecordFetcher : public apply::NetworkConfigFetcher {
 public:
  // `with_credentials`: the full URL text with user name and password, when the network was
  // added with them; never logged.
  virtual runtime::Task<NetworkFetchOutcome> fetch_record(
      base::Url url, std::optional<config::SecretString> with_credentials,
      network::PubKey node) = 0;
  runtime::Task<std::expected<network::NetworkConfig, error::ContextError>> fetch(
      network::PubKey node, base::Url url, std::optional<std::string> name) override;
};

}  // namespace tavrine_agent::agent::driver
