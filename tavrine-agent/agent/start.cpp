/*
 * Brings an agent up in one coroutine and prepares what its stop will need. start_agent binds the
 * socket, runs the factories one after another, places the results in the shared agent state under
 * its lock, and only then spawns tasks. The StopTarget it returns holds closures over that same
 * state, through which the stop later takes the endpoint, gets its plan from build_teardown_plan
 * and merges the result. One cancellation token links the handle, the supervised tasks, their
 * monitor and the stop.
 */
#include "tavrine-agent/agent/start.hpp"

#include "base/log/log.hpp"
#include "runtime/core.hpp"
#include "tavrine-agent/agent/apply_merge.hpp"
#include "tavrine-agent/agent/netif/agent_datapath.hpp"
#include "tavrine-agent/agent/tasks.hpp"

namespace tavrine_agent::agent::start {
namespace {

constexpr std::string_view kLog = "tavrine_agent::agent";
constexpr std::string_view kInnerLog = "tavrine_agent::agent::inner";

error::ContextError failure(std::string_view message, std::string cause = {}) {
  return error::ContextError{std::string(message), std::move(cause)};
}

}  // namespace

// The lock is held throughout, and the plan gets its own copy of the network table, so it can be
// applied after the lock is released; the merge closure set in start_agent brings the outcome
// back. The definitions must be cleared before attach, which looks at them to decide whether an
// address is still wanted, and the table is copied after attach so that the plan sees what attach
// changed.
components::ApplyPlan build_teardown_plan(AgentShared& shared) {
  auto inner = lock_state(shared, "shutdown_build_apply_plan");
  components::ApplyPlan plan;
  plan.teardown = true;
  for (auto& [url, state] : inner->networks) {
    state.desired_state = {};
    plan.networks.emplace(std::string(url.href()), false);
  }
  // Nothing wants an address any more: the interface goes, with its host firewall rules.
  if (inner->tun_platform) inner->tun_device_missing = inner->tun_platform->attach(*inner);
  // The generation moves only when there was something to clear, so it stays a sign of real
  // change.
  if (inner->dynamic_forwardings.size() > 0) {
    inner->dynamic_forwardings.clear();
    ++inner->dynamic_forwardings_generation;
  }
  plan.network_table = inner->networks;
  plan.dns_service_addresses = *inner->dns_service_addresses;
  plan.dns_server_ip = inner->dns_server_ip;
  plan.forwarding_snapshot = inner->forwarding_snapshot;
  plan.mtu = inner->mtu;
  plan.dns_interceptor = inner->dns_interceptor;
  add_router_inputs(*inner, plan);
  return plan;
}

// The factories live in this coroutine's frame and go with it, while the spawned tasks run on. A
// run_driver or run_dns_receiver closure that is itself a coroutine would lose its captures; it
// should pass what it needs as parameters to a separate coroutine.
runtime::Task<std::expected<RunningAgent, error::ContextError>> start_agent(
    config::AgentConfig config, std::filesystem::path config_path, ComponentFactories f) {
  (void)config_path;  // the configuration store of the driver takes it
  BASE_LOG_INFO(kLog, "Start agent.");
  if (f.clean_unclean_dns_state) {
    auto cleaning = f.clean_unclean_dns_state();
    if (auto cleaned = co_await cleaning; !cleaned)
      BASE_LOG_WARN(kInnerLog, "Failed to clean unclean DNS startup state: {}", cleaned.error());
  }
  runtime::CancellationToken token;

  auto opts = endpoint_bind::build_node_opts(config);
  if (!opts) co_return std::unexpected(failure(opts.error()));
  auto socket = endpoint_bind::bind_endpoint_socket(*opts);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  // Read now, because the socket is moved into the endpoint below.
  std::uint16_t port = socket->port();

  // Built in order; an early return releases what exists, the endpoint and its socket included.
  auto made_endpoint = f.create_endpoint(*opts, std::move(*socket));
  if (!made_endpoint)
    co_return std::unexpected(failure(endpoint_bind::kFailedToBindEndpoint, made_endpoint.error()));
  auto endpoint = std::move(*made_endpoint);
  // DNS is on unless the section is present and says disabled: no section, or a section without
  // the value, both leave it enabled. When off, dns stays null and no receiver task is started.
  bool dns_enabled = !(config.dns && config.dns->disabled.value_or(false));
  std::shared_ptr<components::DnsServerBackend> dns;
  if (dns_enabled) dns = f.create_dns_server(DnsServerInputs{opts->id.pk, endpoint});

  auto firewall = f.create_firewall();
  auto router = f.create_router();
  if (!router) co_return std::unexpected(failure(kRouterFailed, router.error()));
  // Made before the gateway, which needs a sender at construction; the pair itself moves into
  // start_datapath later.
  auto tun_events = runtime::mpsc::unbounded_channel<components::TunDeviceEvent>();
  auto gateway = f.select_gateway(tun_events.first);
  if (!gateway) co_return std::unexpected(failure(kGatewayFailed, gateway.error()));
  if (f.create_tun_driver) {
    if (auto tun = f.create_tun_driver(); !tun)
      co_return std::unexpected(failure(kTunDriverFailed, tun.error()));
  }
  if (f.create_http_client) {
    if (auto http = f.create_http_client(); !http)
      co_return std::unexpected(failure(kHttpClientFailed, http.error()));
  }

  // Every step that can fail lies above: from here on there is no error return, so no spawned task
  // has to be undone.
  auto agent = AgentHandle::create(config, token);
  // The forwarder's driver runs free of the supervised set and ends with the forwarder handle.
  auto [forwarder, forwarder_inputs] = DnsForwarder::create();
  auto handler = f.handle_forwarder_request;
  std::shared_ptr<ForwarderContext> forwarder_context;
  if (!handler && f.create_forwarder_upstream) {
    // tun_events is left unset here and filled in once the datapath runs, still before the
    // forwarder task is spawned.
    forwarder_context = std::make_shared<ForwarderContext>();
    forwarder_context->upstream = f.create_forwarder_upstream();
    forwarder_context->driver_events = agent.shared().event_tx;
    forwarder_context->mtu = lock_state(agent.shared(), "agent_start")->mtu;
    handler = make_forwarder_request_handler(forwarder_context);
  }
  if (!handler) handler = [](ForwarderRequest&) -> runtime::Task<void> { co_return; };
  {
    auto inner = lock_state(agent.shared(), "agent_start");
    for (const auto& [url, persisted] : inner->config.network)
      inner->networks.emplace(url, NetworkState{});
    if (f.create_tun_platform) inner->tun_platform = f.create_tun_platform();
    inner->firewall = firewall;
    inner->router = *router;
    inner->gateway = *gateway;
    inner->dns_server = dns;
    inner->dns_forwarder = std::move(forwarder);
    inner->node = endpoint;
    netif::start_datapath(*inner, agent.shared().event_tx, port, endpoint->datapath(),
                          std::move(tun_events));
    // The probe is stored in the agent state, so a strong pointer would keep the endpoint alive
    // after the stop has taken it. Once the endpoint is gone the probe answers false.
    std::weak_ptr<components::PeerEndpoint> weak_node = endpoint;
    inner->underlay_pin_probe = [weak_node] {
      auto node = weak_node.lock();
      return node && node->has_state_entry();
    };
    inner->fetch_cycle_at = runtime::now();
    if (f.prepare_state) f.prepare_state(*inner);
    // The answers reach the peers through the TUN device driver, which the datapath started.
    if (forwarder_context) forwarder_context->tun_events = inner->tun_event_tx;
  }
  runtime::spawn(run_domain_resource_forwarder(std::move(forwarder_inputs), std::move(handler)));
  // Drops the local reference, so that this function does not hold the endpoint beside the one in
  // the agent state that take_endpoint removes.
  endpoint.reset();

  auto target = std::make_shared<stop::StopTarget>();
  target->cancel_token = token;
  target->applies = std::make_shared<ApplyTracker>();
  lock_state(agent.shared(), "agent_start")->apply_tracker = target->applies;
  target->components = {firewall, *router, *gateway, dns};
  std::shared_ptr<AgentShared> shared = agent.shared_ptr();
  target->take_endpoint = [shared] {
    // The exchange leaves null behind, so a second call gets nothing. The lock is released at the
    // end of this statement, before the caller can drop the endpoint.
    return std::exchange(lock_state(*shared, "shutdown_take_endpoint")->node, nullptr);
  };
  target->build_teardown_plan = [shared] { return build_teardown_plan(*shared); };
  target->merge = [shared](components::ApplyPlan plan) {
    auto inner = lock_state(*shared, "shutdown_merge_apply_result");
    merge_apply_result(*inner, std::move(plan));
  };

  tasks::TaskSet supervised;
  if (dns) supervised.insert(runtime::spawn(f.run_dns_receiver(dns, token)));
  supervised.insert(runtime::spawn(f.run_driver(agent.clone(), token)));
  runtime::spawn(tasks::run_task_monitor(std::move(supervised), token));
  BASE_LOG_INFO(kLog, "Agent started.");
  co_return RunningAgent{std::move(target), port, std::move(agent)};
}

}  // namespace tavrine_agent::agent::start
