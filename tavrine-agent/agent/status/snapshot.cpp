#include "tavrine-agent/agent/status/snapshot.hpp"

#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "tavrine-agent/agent/apply_merge.hpp"
#include "tavrine-agent/agent/env.hpp"
#include "tavrine-agent/agent/netif/netif.hpp"
#include "tavrine-agent/agent/netif/state_collect.hpp"
#include "tavrine-agent/agent/network_state.hpp"
#include "tavrine-agent/agent/network_views.hpp"
#include "tavrine-agent/cli/build_info.hpp"
#include "tavrine-agent/network/access_rules.hpp"
#include "tavrine-agent/network/validation.hpp"
#include "tavrine-controller-api/acl/network/acl.hpp"
#include "tavrine-controller-api/dns_name.hpp"

namespace tavrine_agent::agent::status {
namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::status";

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The policies of a definition that concern this node, the domain resources it reaches through
// gateways and those it serves as a gateway itself, as the status shows them. A definition whose
// policy cannot be compiled shows none of them (its network's status carries the evaluation's
// error). The served ones are those the DNS forwarder's snapshot holds for the network.
void fill_policy_rows(NetworkInfo& n, const network::NetworkConfig& cfg,
                      const network::PubKey& local, const std::optional<std::string>& domain,
                      std::string_view url, const components::ForwardingSnapshot* forwarding) {
  namespace acl = tavrine_controller_api::acl::network;
  const auto held = network::compiled_acl(cfg);
  const auto& compiled = held->acl;
  if (!compiled) return;
  const std::string me = local.to_string();
  for (const auto& [index, policy] : cfg.policies) {
    acl::TargetSet sources(policy.source_groups.begin(), policy.source_groups.end());
    acl::TargetSet dests(policy.destination_groups.begin(), policy.destination_groups.end());
    auto touches = compiled->policy_touches_node(me, sources, dests);
    if (!touches || !*touches) continue;
    PolicyInfo row;
    // The group sets are ordered already.
    row.source_groups = joined({policy.source_groups.begin(), policy.source_groups.end()}, ",");
    row.destination_groups =
        joined({policy.destination_groups.begin(), policy.destination_groups.end()}, ",");
    std::vector<std::string> conditions;
    for (const auto& c : policy.condition_records) conditions.push_back(c.to_string());
    row.conditions = joined(conditions, "; ");
    row.rules = network_views::protocols_text(policy.rules);
    n.policies.push_back(std::move(row));
  }
  std::sort(n.policies.begin(), n.policies.end(), [](const PolicyInfo& a, const PolicyInfo& b) {
    return std::tie(a.source_groups, a.destination_groups, a.conditions, a.rules) <
           std::tie(b.source_groups, b.destination_groups, b.conditions, b.rules);
  });

  auto routes = compiled->domain_resource_routes(
      me, network::build_acl_context(std::nullopt, cli::build_info().version));
  if (!routes) return;
  const std::string node_domain = domain.value_or(std::string(network_state::kDefaultNodeDomain));
  for (const auto& r : *routes) {
    auto key = network::PubKey::from_str(r.gateway);
    if (!key) continue;
    DomainRouteInfo row;
    row.destination = tavrine_controller_api::DomainPattern{r.name, r.wildcard}.to_string();
    row.gateway = r.gateway_ip;
    row.gateway_public_key = *key;
    if (auto node = cfg.nodes.find(*key); node != cfg.nodes.end())
      row.gateway_hostname = node->second.hostname + "." + node_domain;
    n.domain_routes.push_back(std::move(row));
  }
  // What this node serves goes through itself: the verbose report tells these rows apart by
  // their gateway address being the node's own. A node the definition does not list has none.
  auto self = cfg.nodes.find(local);
  if (forwarding && self != cfg.nodes.end()) {
    for (const auto& entry : forwarding->entries)
      if (entry.network_url == url)
        n.domain_routes.push_back(
            {entry.domain, self->second.ip, local, self->second.hostname + "." + node_domain});
  }
  std::sort(n.domain_routes.begin(), n.domain_routes.end(),
            [](const DomainRouteInfo& a, const DomainRouteInfo& b) {
              return std::tie(a.destination, a.gateway, a.gateway_public_key) <
                     std::tie(b.destination, b.gateway, b.gateway_public_key);
            });
}

std::uint8_t portmap_code(config::PortmappingProtocol p) {
  switch (p) {
    case config::PortmappingProtocol::Upnp:
      return tavrine_p2p_proto::node::kPortmapUpnp;
    case config::PortmappingProtocol::Pcp:
      return tavrine_p2p_proto::node::kPortmapPcp;
    case config::PortmappingProtocol::NatPmp:
      return tavrine_p2p_proto::node::kPortmapNatPmp;
  }
  return 0;
}

ControllerInfo controller_from_config(const config::AgentConfig& config) {
  ControllerInfo c;
  c.url = std::string(config::kDefaultControllerUrl);
  c.auth_url = std::string(config::kDefaultAuthUrl);
  c.connection_status.kind = ControllerConnectionState::Kind::LoggedOut;
  if (!config.controller) return c;
  const auto& cc = *config.controller;
  if (cc.url) c.url = *cc.url;
  if (cc.auth_url) c.auth_url = *cc.auth_url;
  c.display_login_email = cc.display_login_email;
  if (cc.shared_secret) {
    c.shared_secret = std::string(cc.shared_secret->expose());
    c.connection_status.kind = ControllerConnectionState::Kind::Initializing;
  }
  return c;
}

HostnameMap hostname_map_of(const HostnameTable& t) {
  HostnameMap m;
  for (const auto& [addr, entry] : t) m[addr] = {entry.first, entry.second};
  return m;
}

NetworkAppliedState applied_of(const NetworkSettings& s) {
  NetworkAppliedState out;
  if (s.address.value) out.ip.applied = Ipv4Net{s.address.value->ip, s.address.value->prefix_len};
  out.ip.error = s.address.error;
  out.access_rules = {s.access_rules.value, s.access_rules.error};
  out.routes = {s.routes.value, s.routes.error};
  out.forwardings = {s.forwardings.value, s.forwardings.error};
  if (s.hostnames.value) out.hostnames.applied = hostname_map_of(*s.hostnames.value);
  out.hostnames.error = s.hostnames.error;
  out.ipv6_blackhole = {s.ipv6_blackhole.value.value_or(false), s.ipv6_blackhole.error};
  return out;
}

NetworkState state_of(const agent::NetworkStatus& s) {
  return NetworkState{static_cast<NetworkState::Kind>(s.kind), s.text};
}

}  // namespace

BuildInfo current_build_info() {
  auto b = cli::build_info();
  return BuildInfo{b.version, b.commit, b.dirty, b.build_time, b.debug, b.features};
}

AgentStatus status_from_config(const config::AgentConfig& config, const std::string& config_path) {
  AgentStatus s;
  tavrine_p2p_proto::node::NodeOptsBuilder builder;
  builder.id(config.identity);
  builder.udp_addrs(env::env_udp_addrs().value_or(std::vector<tavrine_p2p_proto::node::IpAddr>{}));
  builder.super_peers({});
  std::vector<std::uint8_t> portmapping;
  for (auto p : config.portmapping.value_or(config::default_portmapping())) {
    portmapping.push_back(portmap_code(p));
  }
  builder.portmapping(std::move(portmapping));
  builder.udp_port(env::env_udp_port());
  builder.super_peer_early_data(env::env_flag("SUPER_PEER_EARLY_DATA", false));
  builder.node_peer_early_data(env::env_flag("NODE_PEER_EARLY_DATA", false));
  auto opts = builder.build();
  if (!opts) base::fatal("Failed to build node opts");
  s.opts = std::move(*opts);
  s.version_info = current_build_info();
  s.controller = controller_from_config(config);
  s.config_path = config_path;
  s.dns_disabled = config.dns && config.dns->disabled.value_or(false);
  s.ui_notifications_enabled = !config.ui || config.ui->notifications_enabled.value_or(true);
  s.agent_status = ConnectionState::Disconnected;
  return s;
}

AgentStatus status_from_agent(const AgentHandle& agent, const std::string& config_path) {
  auto endpoint = agent_node(agent);
  if (!endpoint) {
    BASE_LOG_TRACE(kLog,
                   "Agent endpoint unavailable (shutting down); returning config-only status");
    std::optional<config::AgentConfig> copy;
    {
      auto g = lock_state(agent.shared(), "status_from_agent_config");
      copy.emplace(g->config);
    }
    return status_from_config(*copy, config_path);
  }
  AgentStatus s;
  runtime::Instant now = runtime::now();
  const auto* source = dynamic_cast<const EndpointStatusSource*>(endpoint.get());
  std::optional<config::AgentConfig> config_copy;
  {
    auto g = lock_state(agent.shared(), "status_from_agent_config");
    config_copy.emplace(g->config);
  }
  if (source) {
    s.opts = source->status_snapshot();
    s.portmapping = source->port_mapping_status(now);
  } else {
    s.opts = status_from_config(*config_copy, "").opts;
  }
  s.bound_udp_port = endpoint->local_port();

  if (source) {
    BASE_LOG_TRACE(kLog, "Getting peers");
    for (auto& [url, info] : source->super_peer_snapshot()) {
      info.connect_attempt_in_progress = info.h2.transport.connect_attempt_in_progress ||
                                         info.h3.transport.connect_attempt_in_progress;
      info.last_connect_error = info.h2.transport.last_connect_error
                                    ? info.h2.transport.last_connect_error
                                    : info.h3.transport.last_connect_error;
      s.super_peers.insert_or_assign(url, std::move(info));
    }
  }

  {
    auto g = lock_state(agent.shared(), "status_from_agent_node_peers");
    for (const auto& [key, worker] : g->node_peer_handles) {
      NodePeerInfo info;
      if (auto* peer = dynamic_cast<NodePeerStatusSource*>(worker.get())) {
        auto facts = peer->refresh_connections(now);
        info.connection = choose_connection(facts.connections);
        info.last_tx_ms = facts.last_tx_ms;
        info.last_rx_ms = facts.last_rx_ms;
        info.relay_candidate_addresses = std::move(facts.relay_candidate_addresses);
        info.last_signal_offer_ms = facts.last_signal_offer_ms;
        info.last_signal_offer_rx_ms = facts.last_signal_offer_rx_ms;
        info.next_signal_offer = facts.next_signal_offer;
        info.wanted = facts.wanted;
        info.set_connections(std::move(facts.connections));
        info.set_signal_offer_candidates(std::move(facts.signal_offer_tx_candidate_addresses),
                                         std::move(facts.signal_offer_rx_candidate_addresses));
        info.network_activity = std::move(facts.network_activity);
      }
      s.node_peers.insert_or_assign(key, std::move(info));
    }
  }

  {
    BASE_LOG_TRACE(kLog, "Locking state to get status");
    auto g = lock_state(agent.shared(), "status_from_agent_networks");
    std::optional<std::vector<tavrine_controller_api::ip::IpAddr>> underlay;
    if (g->node) underlay = g->node->underlay_addresses();
    // The routes learned from domain-resource answers are wanted as much as the definition's.
    const auto client_routes = client_dns_routes_by_network(g->client_routes);
    for (const auto& [url, persisted] : g->config.network) {
      NetworkInfo n;
      n.name = persisted.name;
      n.disabled = persisted.disabled;
      if (persisted.url_with_credentials) {
        n.config_url_with_credentials = std::string(persisted.url_with_credentials->expose());
      }
      n.dns_disabled_reason = persisted.dns_disabled_reason;
      if (auto it = g->networks.find(url); it != g->networks.end()) {
        const auto& rt = it->second;
        n.status = state_of(rt.status);
        n.domain = rt.domain;
        n.running_from_last_known_config = rt.from_last_known && !persisted.disabled &&
                                           rt.status.kind != agent::NetworkStatus::Kind::Disabled;
        auto learned = client_routes.find(std::string(url.href()));
        n.desired_state = applied_of(clone_network_state(
            rt.desired_state, learned == client_routes.end() ? nullptr : &learned->second));
        n.current_state = applied_of(rt.applied_state);
        // The node names come from the definition this node is in, not from what was applied.
        n.node_hostnames = hostname_map_of(netif::node_address_map_for_key(rt, g->public_key));
        const auto* def =
            std::get_if<std::shared_ptr<const network::NetworkConfig>>(&rt.retrieval_result);
        if (!persisted.disabled && def && *def) {
          fill_policy_rows(n, **def, g->public_key, rt.domain, url.href(),
                           g->forwarding_snapshot.get());
          auto ignored = network::network_ignored_destinations(**def, g->public_key, underlay);
          n.ignored_destinations.assign(ignored.begin(), ignored.end());
        }
      } else {
        n.node_hostnames.emplace();
      }
      std::string key(url.href());
      for (const auto& [peer, info] : s.node_peers) {
        if (auto a = info.network_activity.find(key); a != info.network_activity.end()) {
          n.peer_activity[peer] = a->second;
        }
      }
      s.networks.emplace(std::move(key), std::move(n));
    }
    s.system_dns_server_ip = g->dns_server_ip;
    s.dns_disabled = g->dns_server == nullptr;
    s.ui_notifications_enabled =
        !g->config.ui || g->config.ui->notifications_enabled.value_or(true);
    s.config_path = config_path;
    BASE_LOG_TRACE(kLog, "Networks retrieved");
  }

  {
    auto g = lock_state(agent.shared(), "status_from_agent_meta");
    s.update_version = g->update_notice;
    s.update_status = g->update_status;
    s.ui_version = g->ui_version;
    s.controller = controller_from_config(g->config);
    if (g->config.controller) {
      using K = config::ControllerConnectionStatus::Kind;
      using S = ControllerConnectionState::Kind;
      const auto& cs = g->config.controller->status;
      switch (cs.kind) {
        case K::NoLogin:
          s.controller.connection_status = {
              s.controller.shared_secret ? S::Initializing : S::LoggedOut, ""};
          break;
        case K::Connected:
          s.controller.connection_status = {S::Ok, ""};
          break;
        case K::Disconnected:
          s.controller.connection_status = {S::Initializing, ""};
          break;
        case K::Error:
          s.controller.connection_status = {S::Err, cs.error};
          break;
      }
    }
    LoginState login;
    {
      auto flow = g->device_auth_flow.lock();
      if (flow) {
        const auto& st = (*flow)->status;
        if (auto* p = std::get_if<auth::Pending>(&st)) {
          login.kind = LoginState::Kind::Pending;
          login.user_code = p->user_code;
          login.verification_url = p->verification_url;
          login.verification_url_complete = p->verification_url_complete;
        } else if (auto* f = std::get_if<auth::Failed>(&st)) {
          login.kind = LoginState::Kind::Failed;
          login.message = f->message;
        } else if (auto* ok = std::get_if<auth::Succeeded>(&st)) {
          login.kind = LoginState::Kind::Succeeded;
          login.email = ok->email.value_or("");
        }
      }
    }
    s.login_status = login;
  }
  {
    // The device the interface lifecycle created; a name it cannot tell leaves the field absent.
    auto g = lock_state(agent.shared(), "status tun_device_name");
    if (g->tun_current_device) {
      if (auto name = g->tun_current_device->name()) s.tun_device_name = std::move(*name);
      auto counters = g->tun_current_device->counters();
      s.tun_device_counters = TunDeviceCounters{counters.oversized_reads, counters.refused_writes};
    }
  }
  s.version_info = current_build_info();
  s.agent_status = ConnectionState::Connected;
  return s;
}

}  // namespace tavrine_agent::agent::status
