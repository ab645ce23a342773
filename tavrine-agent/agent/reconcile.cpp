/*
 * Computes what a network should look like next, without touching the state it reads. The result
 * starts as a copy of the current values, and the latest retrieval result then overwrites parts of
 * it. A definition passes through name, domain and DNS first, then through membership, access
 * rules and routes, each step relying on the ones before. The final status is settled last, where
 * a disabled network overrides whatever the retrieval gave.
 */
#include "tavrine-agent/agent/reconcile.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "tavrine-agent/agent/netif/state_collect.hpp"
#include "tavrine-agent/network/access_rules.hpp"
#include "tavrine-agent/network/routes.hpp"

namespace tavrine_agent::agent::reconcile {
namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::reconcile";
using base::log::kv;
using K = NetworkStatus::Kind;

// Keeps an absent value apart from an empty one in the log: None against Some("").
std::string debug_text(const std::optional<std::string>& s) {
  return s ? fmt::format("Some(\"{}\")", *s) : std::string("None");
}

}  // namespace

ReconcileResult reconcile_network_config(const network::Network& network, const NetworkState& state,
                                         const ReconcileInputs& in) {
  // The values follow the field order of ReconcileResult. Name and domain share one type, so
  // swapping them would still compile.
  ReconcileResult out{state.status,          network.name,
                      state.domain,          network.dns_disabled_reason,
                      state.super_peer_urls, state.super_peer_keys,
                      state.desired_state,   false};
  // Returns ahead of the disabled check below, so the status stays what it was: a network that was
  // Ok remains Ok.
  if (in.marked_for_removal) {
    out.super_peer_urls.clear();
    out.super_peer_keys.clear();
    out.desired_state = {};
    return out;
  }
  // Stays empty unless this pass produces an error status; if so, the status already in the result
  // stands.
  std::optional<NetworkStatus> next;
  if (std::holds_alternative<std::monostate>(state.retrieval_result)) {
    BASE_LOG_TRACE(kLog, "Network config is None");
  } else if (auto* err = std::get_if<std::shared_ptr<const AgentError>>(&state.retrieval_result)) {
    std::string text = (*err)->to_string();
    BASE_LOG_WARN(kLog, "Failed to retrieve network config: {}", text);
    // The network keeps running on its last applied state; only its status tells.
    next = NetworkStatus{K::RetrieveConfigError, std::move(text)};
  } else {
    const network::NetworkConfig& cfg =
        **std::get_if<std::shared_ptr<const network::NetworkConfig>>(&state.retrieval_result);
    BASE_LOG_TRACE(kLog, "Network config retrieved successfully");
    auto peers = netif::network_peers_except_self(in.node, cfg);
    out.super_peer_urls.clear();
    for (const auto& sp : peers.super_peers) out.super_peer_urls.push_back(sp.url());
    out.super_peer_keys = std::move(peers.others);
    // Only the two config errors are reset. A NotAMemberError passes through, even when the
    // definition now lists this node.
    if (state.status.kind == K::RetrieveConfigError || state.status.kind == K::InvalidConfigError) {
      BASE_LOG_TRACE(kLog, "Resetting config error status after successful config retrieval");
      out.status = {K::Pending, {}};
    }
    // A definition without a name also counts as a change if the network had one.
    if (cfg.name != network.name) {
      BASE_LOG_TRACE(kLog, "Network name changed from '{}' to '{}'", debug_text(network.name),
                     debug_text(cfg.name));
      out.name = cfg.name;
      out.name_changed = true;
    }
    std::optional<std::string> domain;
    if (cfg.domain) {
      domain = network_state::node_domain_for_hostnames(*cfg.domain);
      if (!domain) {
        BASE_LOG_WARN(kLog, "Network domain cannot carry node hostnames, using {}",
                      network_state::kDefaultNodeDomain, kv("domain", *cfg.domain));
      }
    }
    // Compares the converted domain, not the configured text, so a different spelling with the
    // same converted form is no change.
    if (domain != state.domain) {
      BASE_LOG_TRACE(kLog, "Network domain changed from '{}' to '{}'", debug_text(state.domain),
                     debug_text(domain));
      out.domain = std::move(domain);
    }
    // Must come before the desired state is built, since host names are collected only when no
    // reason is set. On clears a reason even if the definition itself would give one.
    switch (in.dns) {
      case DnsDecision::On:
        out.dns_disabled_reason.reset();
        break;
      case DnsDecision::Off:
        out.dns_disabled_reason =
            network::DnsDisabledReason{network::DnsDisabledReason::Kind::Local, {}};
        break;
      case DnsDecision::PerNetwork:
        out.dns_disabled_reason = network_state::dns_disabled_reason_for_node(cfg, in.node);
        break;
    }
    auto self = cfg.nodes.find(in.node);
    if (self == cfg.nodes.end()) {
      BASE_LOG_TRACE(kLog, "I'm not member of this network.");
      // Only the settings are emptied here; the peer lists taken from the definition stay, unlike
      // for an invalid config.
      out.desired_state = {};
      next = NetworkStatus{K::NotAMemberError, {}};
    } else {
      auto rules = network::evaluate_network_acl(cfg, in.node, in.facts.addresses,
                                                 in.active_gateways, in.facts.agent_version);
      // A placeholder that is never reported: it survives only when the rules failed, and then the
      // error text comes from the rules.
      std::expected<network::EffectiveRouteTable, network::NetworkConfigError> routes =
          std::unexpected(network::NetworkConfigError{});
      if (rules) {
        routes =
            network_state::effective_routes_from_rules(cfg, in.node, *rules, in.active_gateways);
      }
      if (!rules || !routes) {
        next = NetworkStatus{K::InvalidConfigError,
                             (!rules ? rules.error() : routes.error()).to_string()};
        out.desired_state = {};
        out.super_peer_urls.clear();
        out.super_peer_keys.clear();
      } else {
        // Built from scratch, so a setting that the new definition no longer yields ends up unset
        // instead of keeping its old value.
        NetworkSettings desired;
        if (!out.dns_disabled_reason)
          desired.hostnames.value = network_state::collect_node_hostnames(cfg);
        auto served = network_state::collect_gateway_destinations(cfg, in.node);
        // No destinations leaves the setting unset, not set to an empty list.
        if (!served.empty()) desired.forwardings.value = std::move(served);
        // Only the network that holds the selected exit node keeps a default route through it,
        // programmed as its two halves; IPv6 is then blackholed so that it cannot leave beside
        // the tunnel.
        auto table = network_state::select_exit_default_route(std::move(*routes), in.exit_node);
        network::static_split_routes(table);
        // Has to follow the split, because it looks for the halves in the table, and precede the
        // move of the table below.
        if (network::has_static_split_routes(table)) desired.ipv6_blackhole.value = true;
        desired.routes.value = std::move(table);
        desired.address.value = OverlayAddress{self->second.ip, cfg.network.prefix};
        desired.access_rules.value = std::move(*rules);
        out.desired_state = std::move(desired);
      }
    }
  }
  // Comes after the retrieval handling, so a disabled network still picks up a new name or domain
  // while its peers and settings are emptied.
  if (network.disabled) {
    out.status = {K::Disabled, {}};
    out.super_peer_urls.clear();
    out.super_peer_keys.clear();
    out.desired_state = {};
  } else if (next) {
    out.status = std::move(*next);
  } else if (out.status.kind == K::Disabled) {
    // The network was enabled again and no error came up, so it starts over.
    out.status = {K::Initializing, {}};
  }
  return out;
}

}  // namespace tavrine_agent::agent::reconcile
