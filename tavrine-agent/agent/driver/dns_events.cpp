// Domain-resource addresses learned from DNS answers: on a gateway they become dynamic
// forwardings for the client peer, on a client dynamic routes through the gateway. A result
// that no longer fits the definitions is stale; destinations that could steer traffic onto
// special-use ranges, into the overlay or at the node itself are dropped.
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "tavrine-agent/agent/apply_merge.hpp"
#include "tavrine-agent/agent/dns_forwarder.hpp"
#include "tavrine-agent/agent/dns_interceptor.hpp"
#include "tavrine-agent/agent/driver/dns_rules.hpp"
#include "tavrine-agent/agent/driver/driver.hpp"

namespace tavrine_agent::agent::driver {
namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::driver";
using base::log::kv;
using network::Ipv4Addr;
using network::Ipv4Net;
using network::PubKey;

void answer_dns(ReplySender& reply, CommandResult result) {
  (void)reply.send(std::move(result));
}

const network::NetworkConfig* usable_definition(AgentInner& state, const base::Url& url) {
  auto it = state.config.network.find(url);
  if (it == state.config.network.end() || it->second.disabled) return nullptr;
  auto st = state.networks.find(url);
  if (st == state.networks.end()) return nullptr;
  auto* def =
      std::get_if<std::shared_ptr<const network::NetworkConfig>>(&st->second.retrieval_result);
  return def ? def->get() : nullptr;
}

bool member_has(const network::NetworkConfig& cfg, const PubKey& key, Ipv4Addr ip) {
  auto it = cfg.nodes.find(key);
  return it != cfg.nodes.end() && it->second.ip == ip;
}

// Drops refused destinations, logging each; the rest keep their order.
std::vector<Ipv4Net> filter_destinations(const AgentInner& state, const std::vector<Ipv4Net>& in,
                                         const std::string& network_url, const std::string& domain,
                                         std::string_view side_key, const PubKey& side) {
  OwnRanges own = own_ranges(state);
  std::vector<Ipv4Net> kept;
  for (const auto& d : in) {
    if (auto why = refuse_learned_destination(d, own)) {
      if (*why == "special-use") {
        BASE_LOG_TRACE(kLog, "Ignoring special-use domain resource DNS destination",
                       kv(side_key, side.to_string()), kv("network_url", network_url),
                       kv("domain", domain), kv("destination", d.to_string()));
      } else {
        BASE_LOG_TRACE(kLog, "Ignoring domain resource DNS destination inside the overlay",
                       kv(side_key, side.to_string()), kv("network_url", network_url),
                       kv("domain", domain), kv("destination", d.to_string()), kv("reason", *why));
      }
      continue;
    }
    kept.push_back(d);
  }
  return kept;
}

void conclude(AgentInner& state, std::optional<ReplySender>& reply, bool changed) {
  if (!reply) return;
  if (!changed && !state.apply_in_flight) {
    answer_dns(*reply, {});
    return;
  }
  state.pending_replies.push_back(std::move(*reply));
}

}  // namespace

void renew_deadline(AgentInner& state, DriverHooks& hooks) {
  state.dns_renewal_at.reset();
  if (!state.dns_interceptor || !state.dns_interceptor->interceptor) return;
  state.dns_renewal_at = hooks.dns_renewal_next_due
                             ? hooks.dns_renewal_next_due()
                             : state.dns_interceptor->interceptor->next_due();
}

void resolve_appeared_client_dns(AgentInner& state, DriverHooks& hooks) {
  auto handle = runtime::Handle::try_current();
  if (!handle || !state.dns_interceptor || !state.dns_interceptor->interceptor) return;
  auto* tun = state.tun_event_tx ? &*state.tun_event_tx : nullptr;
  state.dns_interceptor->interceptor->resolve_appeared(tun, handle->now());
  renew_deadline(state, hooks);
}

void run_client_dns_renewal(AgentInner& state, DriverHooks& hooks, runtime::Instant now) {
  if (state.dns_interceptor && state.dns_interceptor->interceptor) {
    auto* tun = state.tun_event_tx ? &*state.tun_event_tx : nullptr;
    state.dns_interceptor->interceptor->drop_stale_renewal(*state.dns_interceptor, tun, now);
  }
  renew_deadline(state, hooks);
}

void handle_domain_resource_resolved(AgentInner& state, DriverHooks& hooks,
                                     DomainResourceResolved ev) {
  std::string url(ev.network_url.href());
  std::set<std::string> in_flight;
  if (state.dns_forwarder && state.dns_forwarder->shares())
    in_flight = state.dns_forwarder->shares()->other_domains(ShareKey{url, ev.peer}, ev.domain);
  const network::NetworkConfig* cfg = usable_definition(state, ev.network_url);
  std::optional<RuleSet> match;
  if (cfg)
    match = match_forwarder_resolution(*cfg, state.public_key, ev.resource, ev.domain, ev.peer,
                                       ev.peer_ip);
  if (!match) {
    BASE_LOG_TRACE(kLog, "Ignoring stale domain resource DNS resolution event",
                   kv("peer", ev.peer.to_string()), kv("peer_ip", ev.peer_ip.to_string()),
                   kv("network_url", url), kv("domain", ev.domain),
                   kv("resource", ev.resource.to_string()));
    if (ev.reply)
      answer_dns(
          *ev.reply,
          std::unexpected(AgentError::config_parse("stale domain-resource forwarding update")));
    return;
  }
  auto kept = filter_destinations(state, ev.destinations, url, ev.domain, "peer", ev.peer);
  dynamic_dns::ForwardingSubject subject{
      url,       ev.resource.name, static_cast<std::uint8_t>(ev.resource.wildcard),
      ev.domain, ev.peer,          ev.peer_ip};
  auto out = dynamic_dns::replace_dynamic_forwardings(
      state.dynamic_forwardings, dynamic_value(*match), kept, subject, in_flight);
  if (!out.unchanged) ++state.dynamic_forwardings_generation;
  for (const auto& d : out.ignored)
    BASE_LOG_TRACE(kLog, "Ignoring non-host domain resource DNS destination",
                   kv("peer", ev.peer.to_string()), kv("network_url", url), kv("domain", ev.domain),
                   kv("destination", d.to_string()));
  if (out.added || out.removed || out.evicted || !out.ignored.empty())
    BASE_LOG_TRACE(kLog, "Replaced dynamic domain-resource forwarding entries",
                   kv("peer", ev.peer.to_string()), kv("peer_ip", ev.peer_ip.to_string()),
                   kv("network_url", url), kv("domain", ev.domain), kv("added", out.added),
                   kv("removed", out.removed), kv("evicted", out.evicted),
                   kv("ignored", out.ignored.size()));
  conclude(state, ev.reply, !out.unchanged);
  if (out.unchanged) return;
  state.forwarding_snapshot = build_forwarding_snapshot(state);
  broadcast_shared_state_to_node_peers(state);
  request_apply(state, hooks);
}

void handle_client_dns_resolved(AgentInner& state, DriverHooks& hooks, ClientDnsResolved ev) {
  std::string url(ev.network_url.href());
  const network::NetworkConfig* cfg = usable_definition(state, ev.network_url);
  std::optional<RuleSet> match;
  if (cfg && state.networks[ev.network_url].desired_state.address.value &&
      member_has(*cfg, state.public_key, ev.client_ip))
    match = match_client_resolution(*cfg, state.public_key, local_policy_facts(), ev.resource,
                                    ev.domain, ev.gateway, ev.gateway_ip);
  if (!match) {
    BASE_LOG_TRACE(
        kLog, "Ignoring stale client DNS resolution event", kv("gateway", ev.gateway.to_string()),
        kv("gateway_ip", ev.gateway_ip.to_string()), kv("client_ip", ev.client_ip.to_string()),
        kv("network_url", url), kv("domain", ev.domain), kv("resource", ev.resource.to_string()));
    renew_deadline(state, hooks);
    if (ev.reply)
      answer_dns(*ev.reply,
                 std::unexpected(AgentError::config_parse("stale client DNS route update")));
    return;
  }
  auto kept = filter_destinations(state, ev.destinations, url, ev.domain, "gateway", ev.gateway);
  dynamic_dns::ClientRouteSubject subject{
      url,         ev.resource.name, static_cast<std::uint8_t>(ev.resource.wildcard),
      ev.domain,   ev.gateway,       ev.gateway_ip,
      ev.client_ip};
  auto out = dynamic_dns::apply_dynamic_client_routes(state.client_routes, dynamic_value(*match),
                                                      kept, subject);
  if (!out.unchanged) ++state.client_routes_generation;
  for (const auto& d : out.ignored)
    BASE_LOG_TRACE(kLog, "Ignoring non-host client DNS destination",
                   kv("gateway", ev.gateway.to_string()), kv("network_url", url),
                   kv("domain", ev.domain), kv("destination", d.to_string()));
  if (!out.unchanged)
    BASE_LOG_TRACE(kLog, "Applied dynamic client DNS route entries",
                   kv("gateway", ev.gateway.to_string()),
                   kv("gateway_ip", ev.gateway_ip.to_string()),
                   kv("client_ip", ev.client_ip.to_string()), kv("network_url", url),
                   kv("domain", ev.domain), kv("added", out.added), kv("removed", out.removed),
                   kv("evicted", out.evicted), kv("remaining", state.client_routes.size()));
  renew_deadline(state, hooks);
  conclude(state, ev.reply, !out.unchanged);
  if (out.unchanged) return;
  state.dns_interceptor = build_client_dns_snapshot(state);
  broadcast_client_dns_snapshot(state);
  request_apply(state, hooks);
}

}  // namespace tavrine_agent::agent::driver
