#include "tavrine-agent/composition.hpp"

#include "base/log/log.hpp"
#include "tavrine-agent/agent/components/dns_platform.hpp"
#include "tavrine-agent/agent/driver/driver.hpp"
#include "tavrine-agent/agent/driver/last_known.hpp"
#include "tavrine-agent/agent/driver/seams.hpp"
#include "tavrine-agent/agent/netif/p2p_endpoint.hpp"
#include "tavrine-agent/agent/router/production.hpp"
#include "tavrine-agent/cli/service_main.hpp"
#include "tavrine-agent/grpc/agent_service.hpp"
#include "tavrine-agent/grpc/stub_service.hpp"

namespace tavrine_agent::composition {
namespace {

constexpr std::string_view kLog = "tavrine_agent::agent";

// The gateway backend while this build has none: a network that asks this node to forward to
// its resources gets the refusal in its applied state instead of a silent success.
class AbsentGateway : public agent::components::Gateway {
 public:
  runtime::Task<void> apply(agent::components::ApplyPlan& plan) override {
    for (auto& [url, state] : plan.network_table) {
      const auto& wanted = state.desired_state.forwardings;
      if (wanted.value && !wanted.value->empty()) {
        state.applied_state.forwardings = {std::nullopt, std::string(kNoGateway)};
      } else {
        state.applied_state.forwardings = wanted;
      }
    }
    co_return;
  }
  void stop() override {}
};

}  // namespace

agent::start::ComponentFactories production_factories(const std::filesystem::path& config_path) {
  namespace c = agent::components;
  agent::start::ComponentFactories f;
  auto folder = config_path.parent_path();
  if (folder.empty()) folder = ".";
  f.dns_platform = c::make_file_dns_platform(folder);
  f.create_endpoint = [](const tavrine_p2p_proto::node::NodeOpts& opts,
                          agent::endpoint_bind::BoundUdpSocket socket)
      -> agent::start::Made<c::PeerEndpoint> {
    return agent::netif::create_p2p_endpoint(opts, std::move(socket), {});
  };
  // The userspace firewall, the router over the system table and the TUN interface lifecycle.
  agent::router::use_production_routing(f);
  f.select_gateway = []() -> agent::start::Made<c::Gateway> {
    return std::make_shared<AbsentGateway>();
  };
  f.create_dns_server = []() -> std::shared_ptr<c::DnsServerBackend> {
    BASE_LOG_WARN(kLog, "{}", kNoDnsServer);
    return nullptr;
  };
  f.prepare_state = [config_path](agent::AgentInner& inner) {
    auto known = agent::config::known_networks_path(config_path);
    inner.config_store = std::make_shared<agent::driver::FileConfigStore>(config_path);
    inner.last_known_store = std::make_shared<agent::driver::FileLastKnownStore>(known);
    inner.config_fetcher = std::make_shared<agent::driver::CurlDefinitionFetcher>();
    std::error_code ec;
    if (!std::filesystem::exists(known, ec)) return;
    auto records = agent::driver::FileLastKnownStore::load(known);
    if (!records) {
      BASE_LOG_WARN(kLog, "Could not read the last-known network configs {}: {}", known.string(),
                    records.error());
      return;
    }
    agent::driver::apply_last_known_configs(inner, std::move(*records));
  };
  auto hooks = std::make_shared<agent::driver::DriverHooks>();
  f.run_driver = [hooks](agent::AgentHandle handle, runtime::CancellationToken) {
    return agent::driver::run_driver_task(agent::driver::AgentDriver(std::move(handle), hooks));
  };
  return f;
}

cli::service_state::AgentStarter production_agent_starter() {
  return [](agent::config::AgentConfig config, std::filesystem::path config_path) {
    auto factories = production_factories(config_path);
    return agent::start::start_agent(std::move(config), std::move(config_path),
                                     std::move(factories));
  };
}

cli::service_runtime::RunDeps production_run_deps() {
  cli::service_runtime::RunDeps deps;
  deps.start_agent = production_agent_starter();
  deps.api_service =
      [](const cli::service_state::ApiServiceContext& ctx) -> std::shared_ptr<rpc::grpc::Service> {
    // The method handlers are the stand-in until the local API handlers land; every request is
    // still checked against the token file.
    return std::make_shared<grpc::AgentServiceServer>(
        std::make_shared<grpc::StubAgentService>(),
        cli::service_runtime::token_header_check(ctx.state->token_path));
  };
  return deps;
}

}  // namespace tavrine_agent::composition
