#include "tavrine-agent/composition.hpp"

#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "platform/dns_policy.hpp"
#include "tavrine-agent/agent/config_fetch.hpp"
#include "tavrine-agent/agent/controller_session.hpp"
#include "tavrine-agent/agent/dns/pinned_runtime.hpp"
#include "tavrine-agent/agent/dns/service.hpp"
#include "tavrine-agent/agent/dns/windows.hpp"
#include "tavrine-agent/agent/driver/driver.hpp"
#include "tavrine-agent/agent/driver/last_known.hpp"
#include "tavrine-agent/agent/driver/seams.hpp"
#include "tavrine-agent/agent/gateway/gateway.hpp"
#include "tavrine-agent/agent/netif/netif.hpp"
#include "tavrine-agent/agent/netif/p2p_endpoint.hpp"
#include "tavrine-agent/agent/router/production.hpp"
#include "tavrine-agent/cli/service_main.hpp"
#include "tavrine-agent/dns_failover.hpp"
#include "tavrine-agent/grpc/account.hpp"
#include "tavrine-agent/grpc/bundle_handlers.hpp"
#include "tavrine-agent/grpc/server_frame.hpp"
#include "tavrine-agent/grpc/update_handlers.hpp"
#include "tavrine-agent/http_client.hpp"
#include "tavrine-p2p/super_peer/client/client.hpp"
#include "tavrine-p2p/super_peer/client/connection/connector.hpp"

namespace tavrine_agent::composition {
namespace {

constexpr std::string_view kLog = "tavrine_agent::agent";

// The receiver task of the DNS server; it holds the server for as long as it runs.
runtime::Task<void> run_dns_receiver(std::shared_ptr<agent::dns::DnsService> dns) {
  auto receiver = dns->run_receiver();
  co_await receiver;
}

}  // namespace

agent::start::ComponentFactories production_factories(const std::filesystem::path& config_path) {
  namespace c = agent::components;
  agent::start::ComponentFactories f;
  // The overlay's name-resolution rule lives in the system resolver's settings of the TUN
  // interface; a rule an unclean stop left there goes before the agent starts.
  auto policy = platform::dns_policy::open_resolved_policy(agent::netif::configured_tun_name());
  f.clean_unclean_dns_state = [policy] { return agent::dns::clean_unclean_dns_state(policy); };
  f.create_endpoint =
      [](const tavrine_p2p_proto::node::NodeOpts& opts,
         agent::endpoint_bind::BoundUdpSocket socket) -> agent::start::Made<c::PeerEndpoint> {
    agent::netif::P2pEndpointDeps deps;
    // One super-peer client per URL of the node's set, over the production connection steps;
    // a host the system cannot resolve is asked of the DNS failover resolver.
    deps.super_peer_clients = [](const agent::netif::SuperPeerEnvironment& env) {
      namespace spc = tavrine_p2p::super_peer::client;
      spc::ClientFactoryInputs in{
          env.events,
          env.runtime,
          spc::connection::production_connector(env.tls.super_peer_h2, env.underlay),
          env.transport,
          dns_failover::super_peer_failover(dns_failover::DnsFailover::global()),
          env.mode,
          env.opts.super_peer_compressed_contexts,
          env.opts.node_ecn_dscp,
          env.opts.node_quic_forwarding,
          nullptr};
      auto transport = env.transport;
      in.fixed_targets = [transport](const tavrine_p2p_proto::node::SuperPeerUrl& url) {
        return spc::connection::fixed_targets(url, transport);
      };
      return spc::super_peer_factory(std::move(in));
    };
    return agent::netif::create_p2p_endpoint(opts, std::move(socket), std::move(deps));
  };
  // The userspace firewall, the router over the system table and the TUN interface lifecycle.
  agent::router::use_production_routing(f);
  f.select_gateway = [](const auto& tun_events) -> agent::start::Made<c::Gateway> {
    return agent::gateway::select_gateway_backend(tun_events);
  };
  f.create_dns_server =
      [policy](const agent::start::DnsServerInputs& in) -> std::shared_ptr<c::DnsServerBackend> {
    auto settings = std::make_shared<agent::dns::WindowsDnsSettings>(
        policy, [](std::set<agent::dns::Ipv4Addr> service) {
          return agent::dns::read_system_dns_servers(std::move(service),
                                                     agent::dns::system_resolver_files());
        });
    std::weak_ptr<c::PeerEndpoint> endpoint = in.endpoint;
    agent::dns::InterfaceNameProvider interface_name = [endpoint] {
      return agent::endpoint_primary_interface(endpoint.lock());
    };
    return std::make_shared<agent::dns::DnsService>(
        agent::dns::DnsService::Config{in.node, std::move(interface_name), std::move(settings)});
  };
  f.run_dns_receiver = [](std::shared_ptr<c::DnsServerBackend> dns, runtime::CancellationToken) {
    return run_dns_receiver(std::dynamic_pointer_cast<agent::dns::DnsService>(std::move(dns)));
  };
  // A gateway answers its peers' domain-resource queries through the host's own resolvers.
  f.create_forwarder_upstream = [] { return agent::system_dns_resolver(); };
  f.prepare_state = [config_path](agent::AgentInner& inner) {
    inner.config_store = std::make_shared<agent::driver::FileConfigStore>(config_path);
    inner.last_known_store = std::make_shared<agent::known_networks::FileKnownNetworksStore>(
        agent::config::known_networks_path(config_path));
    auto client = http_client::build_http_client(
        std::chrono::seconds(30), http_client::build_tls_client_config(false), false, std::nullopt);
    if (!client) base::fatal("Failed to create HTTP client: {}", client.error());
    inner.config_fetcher = std::make_shared<agent::config_fetch::NetworkConfigFetcher>(*client);
    agent::driver::seed_last_known_configs(inner);
  };
  auto hooks = std::make_shared<agent::driver::DriverHooks>();
  // The DNS server asks for its reconciliation on every cycle: it reads the system's rule back,
  // so a rule changed by hand, a resolver restarted or a TUN link made afresh is set again.
  hooks->dns_backend_query = [] { return true; };
  // A node whose configuration holds the controller's shared secret keeps its session.
  hooks->spawn_controller_session = [](agent::driver::ControllerSessionStart start) {
    auto interface = std::move(start.interface_name);
    return agent::controller_session::spawn_controller_session(
        std::move(start), std::move(interface), agent::controller_session::open_controller_session);
  };
  f.run_driver = [hooks](agent::AgentHandle handle, runtime::CancellationToken) {
    return agent::driver::run_driver_task(agent::driver::AgentDriver(std::move(handle), hooks));
  };
  return f;
}

grpc::AgentStarter production_agent_starter() {
  return [](agent::config::AgentConfig config, std::filesystem::path config_path)
             -> runtime::Task<std::expected<agent::start::RunningAgent, agent::AgentError>> {
    auto factories = production_factories(config_path);
    auto started = co_await agent::start::start_agent(std::move(config), std::move(config_path),
                                                      std::move(factories));
    if (!started) co_return std::unexpected(agent::AgentError::wrapped(started.error().full()));
    co_return std::move(*started);
  };
}

cli::service_runtime::RunDeps production_run_deps() {
  cli::service_runtime::RunDeps deps;
  // The local API handlers over this agent start and the production stop sequence; every call
  // is checked against the token file by the server.
  deps.start_agent = production_agent_starter();
  // The update and support bundle calls over the same handlers, and the account and
  // controller-network calls beneath them.
  deps.handlers =
      [inner = grpc::api_handlers(deps.start_agent, deps.stop_agent, [](auto service) {
         return std::make_shared<grpc::AccountService>(std::move(service));
       })](std::shared_ptr<const grpc::ApiService> service) -> std::shared_ptr<grpc::AgentService> {
    auto rest = inner(service);
    auto bundles = std::make_shared<grpc::BundleService>(service, std::move(rest));
    return std::make_shared<grpc::UpdateService>(std::move(service), std::move(bundles));
  };
  deps.join_networks = [](grpc::ServerContext context, std::vector<std::string> keys)
      -> runtime::Task<std::expected<std::size_t, grpc::JoinFailure>> {
    std::vector<agent::config::SecretString> secret_keys;
    for (auto& k : keys) secret_keys.emplace_back(std::move(k));
    auto joining =
        grpc::join_networks_with_keys(context.state, std::move(secret_keys), grpc::JoinOptions{});
    auto joined = co_await std::move(joining);
    if (!joined) co_return std::unexpected(std::move(joined.error()));
    co_return joined->size();
  };
  return deps;
}

}  // namespace tavrine_agent::composition
