// Agent start: turns a loaded configuration into a running agent. Binds the node's UDP socket,
// builds the components through the factories (which later parts of the system provide), spawns
// the supervised tasks (DNS request receiver unless DNS is disabled, then the driver) and the
// task monitor, which cancels the agent when a supervised task ends early; stopping the agent is
// left to its one owner (the service run or the local API's disconnect).
//
// Flow: runs on the caller's task on the agent's runtime; every task it starts runs there too.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "runtime/cancellation.hpp"
#include "runtime/task.hpp"
#include "tavrine-agent/agent/config.hpp"
#include "tavrine-agent/agent/dns_forwarder.hpp"
#include "tavrine-agent/agent/endpoint_bind.hpp"
#include "tavrine-agent/agent/error.hpp"
#include "tavrine-agent/agent/inner.hpp"
#include "tavrine-agent/agent/stop.hpp"

namespace tavrine_agent::agent::start {

inline constexpr std::string_view kRouterFailed = "Failed to initialize router for this platform";
inline constexpr std::string_view kGatewayFailed = "Failed to initialize gateway for this platform";
inline constexpr std::string_view kTunDriverFailed = "Failed to create TUN device event loop";
inline constexpr std::string_view kHttpClientFailed = "Failed to create HTTP client";

template <typename T>
using Made = std::expected<std::shared_ptr<T>, std::string>;

// What the DNS server is made for: this node, and the endpoint whose primary interface its
// resolver sockets follow.
struct DnsServerInputs {
  network::PubKey node;
  std::shared_ptr<components::PeerEndpoint> endpoint;
};

// How the components are made. Every factory must be set except `clean_unclean_dns_state`,
// `create_tun_driver`, `create_tun_platform` and `create_http_client`, which may be left empty
// (nothing to do).
struct ComponentFactories {
  // Removes the system DNS settings an unclean stop left behind, before anything is built; its
  // failure is logged and the start goes on.
  std::function<runtime::Task<std::expected<void, std::string>>()> clean_unclean_dns_state;
  // Builds the peer endpoint on the bound socket; an error fails the start with "failed to bind
  // p2p endpoint" and the text as cause.
  std::function<Made<components::PeerEndpoint>(const tavrine_p2p_proto::node::NodeOpts&,
                                               endpoint_bind::BoundUdpSocket)>
      create_endpoint;
  std::function<std::shared_ptr<components::Firewall>()> create_firewall;
  std::function<Made<components::Router>()> create_router;
  // Given a sender of the TUN device event channel, through which the gateway's workers answer
  // the peers.
  std::function<Made<components::Gateway>(
      const runtime::mpsc::UnboundedSender<components::TunDeviceEvent>&)>
      select_gateway;
  std::function<std::expected<void, std::string>()> create_tun_driver;
  // The TUN interface lifecycle (`netif::create_tun_platform`). Empty: no interface is made and
  // the overlay addresses count as applied.
  std::function<std::shared_ptr<components::TunPlatform>()> create_tun_platform;
  std::function<std::expected<void, std::string>()> create_http_client;
  std::function<std::shared_ptr<components::DnsServerBackend>(const DnsServerInputs&)>
      create_dns_server;
  // The bodies of the two supervised tasks; each should end when the token is cancelled.
  std::function<runtime::Task<void>(std::shared_ptr<components::DnsServerBackend>,
                                    runtime::CancellationToken)>
      run_dns_receiver;
  // Answers one domain-resource DNS request of a peer; without it requests go to the node's
  // resolvers from `create_forwarder_upstream`, and without that unanswered.
  ForwarderRequestHandler handle_forwarder_request;
  std::function<std::shared_ptr<ForwarderUpstream>()> create_forwarder_upstream;
  // Installs what the driver works with (stores, fetcher, last-known definitions) under the
  // agent state lock, after the components and before any task starts. May be empty.
  std::function<void(AgentInner&)> prepare_state;
  // Given a counted handle on the agent, which the driver releases when it ends.
  std::function<runtime::Task<void>(AgentHandle, runtime::CancellationToken)> run_driver;
};

struct RunningAgent {
  std::shared_ptr<stop::StopTarget> target;
  std::uint16_t udp_port = 0;
  // The first, uncounted handle on the shared agent state, for the caller to keep.
  AgentHandle agent;
};

// Under the lock ("shutdown_build_apply_plan"): clears every network's current definition and
// the dynamic forwardings, and builds the teardown plan from what is left.
components::ApplyPlan build_teardown_plan(AgentShared& shared);

// Logs "Start agent." first and "Agent started." last. Errors: "Invalid udp addresses",
// "Failed to build endpoint opts", "failed to bind p2p endpoint" (with the bind error), and the
// four component failures above (with the factory's text as cause). On failure everything built
// is released, the UDP socket included, and no task is left running.
runtime::Task<std::expected<RunningAgent, error::ContextError>> start_agent(
    config::AgentConfig config, std::filesystem::path config_path, ComponentFactories factories);

}  // namespace tavrine_agent::agent::start
