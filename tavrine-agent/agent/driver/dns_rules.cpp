#include "tavrine-agent/agent/driver/dns_rules.hpp"

#include <algorithm>
#include <map>

#include "base/log/log.hpp"
#include "tavrine-agent/agent/dns/networks.hpp"
#include "tavrine-agent/agent/dns_interceptor.hpp"
#include "tavrine-agent/cli/build_info.hpp"
#include "tavrine-agent/network/access_rules.hpp"
#include "tavrine-controller-api/acl/network/acl.hpp"

namespace tavrine_agent::agent::driver {
namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::dns_forwarder";
using base::log::kv;

namespace acl = tavrine_controller_api::acl::network;
using tavrine_controller_api::domain_pattern_matches;
using tavrine_controller_api::DomainPattern;
using tavrine_controller_api::policy::SourceFacts;

bool member_is(const network::NetworkConfig& cfg, const network::PubKey& key,
               network::Ipv4Addr ip) {
  auto it = cfg.nodes.find(key);
  return it != cfg.nodes.end() && it->second.ip == ip;
}

// The definitions of the enabled networks, in table order.
template <typename Fn>
void for_each_definition(const AgentInner& inner, Fn&& fn) {
  for (const auto& [url, net] : inner.config.network) {
    if (net.disabled) continue;
    auto st = inner.networks.find(url);
    if (st == inner.networks.end()) continue;
    auto* def =
        std::get_if<std::shared_ptr<const network::NetworkConfig>>(&st->second.retrieval_result);
    if (def && *def) fn(url, st->second, **def);
  }
}

}  // namespace

SourceFacts local_policy_facts() {
  return network::build_acl_context(std::nullopt, cli::build_info().version);
}

std::vector<ServedDomainResource> served_domain_resources(const network::NetworkConfig& cfg,
                                                          const network::PubKey& local) {
  // Domain resources come only from the definition's resources: without any, the compilation
  // that every apply would run finds none to serve.
  if (cfg.resources.empty()) return {};
  const auto held = network::compiled_acl(cfg);
  const auto& compiled = held->acl;
  if (!compiled) return {};
  auto served = compiled->served_domain_resources(local.to_string());
  if (!served) return {};
  std::vector<ServedDomainResource> out;
  for (auto& s : *served) {
    ServedDomainResource r{DomainPattern{std::move(s.name), s.wildcard}, {}};
    for (auto& c : s.clients) {
      auto key = network::PubKey::from_str(c.public_key);
      if (!key) return {};
      r.clients.insert_or_assign(*key, DomainClient{c.ip, std::move(c.rules)});
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<ClientDomainRoute> client_domain_routes(const network::NetworkConfig& cfg,
                                                    const network::PubKey& local,
                                                    const SourceFacts& facts) {
  if (cfg.resources.empty()) return {};  // no domain resource to route to, as above
  const auto held = network::compiled_acl(cfg);
  const auto& compiled = held->acl;
  if (!compiled) return {};
  auto routes = compiled->domain_resource_routes(local.to_string(), facts);
  if (!routes) return {};
  std::vector<ClientDomainRoute> out;
  for (auto& r : *routes) {
    auto key = network::PubKey::from_str(r.gateway);
    if (!key) return {};
    out.push_back(
        {DomainPattern{std::move(r.name), r.wildcard}, std::move(r.rules), *key, r.gateway_ip});
  }
  return out;
}

namespace {

// Matches against what a definition gives, found once by the caller: a prune matches each of up
// to thousands of learned entries, and finding what a definition gives evaluates all of it.
std::optional<RuleSet> forwarder_rules_among(const std::vector<ServedDomainResource>& all_served,
                                             const network::NetworkConfig& cfg,
                                             const DomainPattern& resource, std::string_view domain,
                                             const network::PubKey& peer,
                                             network::Ipv4Addr peer_ip) {
  if (!member_is(cfg, peer, peer_ip)) return std::nullopt;
  std::optional<RuleSet> result;
  for (const auto& served : all_served) {
    if (!(served.pattern == resource) || !domain_pattern_matches(served.pattern, domain)) continue;
    auto client = served.clients.find(peer);
    if (client == served.clients.end()) continue;
    tavrine_controller_api::policy::merge(result,
                                          client->second.rules.value_or(RuleSet::make_all()));
  }
  return result;
}

std::optional<RuleSet> client_rules_among(const std::vector<ClientDomainRoute>& routes,
                                          const network::NetworkConfig& cfg,
                                          const DomainPattern& resource, std::string_view domain,
                                          const network::PubKey& gateway,
                                          network::Ipv4Addr gateway_ip) {
  // The best route: the longest pattern name; on equal length a later exact name replaces a
  // picked wildcard, otherwise the earlier route stays.
  const ClientDomainRoute* best = nullptr;
  for (const auto& r : routes) {
    if (!r.pattern.match_name(domain)) continue;
    if (!best || r.pattern.name.size() > best->pattern.name.size() ||
        (r.pattern.name.size() == best->pattern.name.size() && !r.pattern.wildcard &&
         best->pattern.wildcard))
      best = &r;
  }
  if (!best || best->gateway != gateway || best->gateway_ip != gateway_ip ||
      !(best->pattern == resource))
    return std::nullopt;
  if (!member_is(cfg, gateway, gateway_ip)) return std::nullopt;
  std::optional<RuleSet> result;
  for (const auto& r : routes)
    if (r.gateway == gateway && r.pattern == resource && domain_pattern_matches(r.pattern, domain))
      tavrine_controller_api::policy::merge(result, r.rules);
  return result;
}

}  // namespace

std::optional<RuleSet> match_forwarder_resolution(
    const network::NetworkConfig& cfg, const network::PubKey& local, const DomainPattern& resource,
    std::string_view domain, const network::PubKey& peer, network::Ipv4Addr peer_ip) {
  return forwarder_rules_among(served_domain_resources(cfg, local), cfg, resource, domain, peer,
                               peer_ip);
}

std::optional<RuleSet> match_client_resolution(
    const network::NetworkConfig& cfg, const network::PubKey& local, const SourceFacts& facts,
    const DomainPattern& resource, std::string_view domain, const network::PubKey& gateway,
    network::Ipv4Addr gateway_ip) {
  return client_rules_among(client_domain_routes(cfg, local, facts), cfg, resource, domain, gateway,
                            gateway_ip);
}

dynamic_dns::DynamicValue dynamic_value(const RuleSet& rules) {
  if (rules.all) return std::nullopt;
  return rules.rules;
}

namespace {

// The applied definition of an enabled network by its URL text; none otherwise.
const network::NetworkConfig* definition_for(const AgentInner& inner, const std::string& url_text,
                                             const NetworkState** state = nullptr) {
  auto url = base::Url::parse(url_text);
  if (!url) return nullptr;
  auto net = inner.config.network.find(*url);
  if (net == inner.config.network.end() || net->second.disabled) return nullptr;
  auto st = inner.networks.find(*url);
  if (st == inner.networks.end()) return nullptr;
  auto* def =
      std::get_if<std::shared_ptr<const network::NetworkConfig>>(&st->second.retrieval_result);
  if (!def || !*def) return nullptr;
  if (state) *state = &st->second;
  return def->get();
}

}  // namespace

void prune_dynamic_dns_state(AgentInner& inner) {
  // Each definition is evaluated once for all its entries.
  std::map<const network::NetworkConfig*, std::vector<ServedDomainResource>> served;
  std::map<const network::NetworkConfig*, std::vector<ClientDomainRoute>> routes_of;
  auto forwardings = inner.dynamic_forwardings.prune(
      [&](const dynamic_dns::DynamicForwardingKey& k) -> std::optional<dynamic_dns::DynamicValue> {
        const auto& s = k.subject;
        const auto* cfg = definition_for(inner, s.network_url);
        if (!cfg) return std::nullopt;
        auto [it, fresh] = served.try_emplace(cfg);
        if (fresh) it->second = served_domain_resources(*cfg, inner.public_key);
        auto rules =
            forwarder_rules_among(it->second, *cfg, DomainPattern{s.pattern, s.pattern_flag != 0},
                                  s.domain, s.peer, s.peer_ip);
        if (!rules) return std::nullopt;
        return dynamic_value(*rules);
      });
  if (forwardings.changed) ++inner.dynamic_forwardings_generation;
  if (forwardings.changed)
    BASE_LOG_TRACE("tavrine_agent::agent::dns_forwarder::state",
                   "Removed invalid dynamic domain-resource forwarding entries",
                   kv("removed", forwardings.removed),
                   kv("remaining", inner.dynamic_forwardings.size()));
  const auto facts = local_policy_facts();
  auto routes = inner.client_routes.prune(
      [&](const dynamic_dns::DynamicClientRouteKey& k) -> std::optional<dynamic_dns::DynamicValue> {
        const auto& s = k.subject;
        const NetworkState* st = nullptr;
        const auto* cfg = definition_for(inner, s.network_url, &st);
        if (!cfg || !st->desired_state.address.value || cfg->nodes.empty() ||
            !member_is(*cfg, inner.public_key, s.client_ip))
          return std::nullopt;
        auto [it, fresh] = routes_of.try_emplace(cfg);
        if (fresh) it->second = client_domain_routes(*cfg, inner.public_key, facts);
        auto rules =
            client_rules_among(it->second, *cfg, DomainPattern{s.pattern, s.pattern_flag != 0},
                               s.domain, s.gateway, s.gateway_ip);
        if (!rules) return std::nullopt;
        return dynamic_value(*rules);
      });
  if (routes.changed) ++inner.client_routes_generation;
  if (routes.changed)
    BASE_LOG_TRACE("tavrine_agent::agent::dns_interceptor::state",
                   "Removed invalid dynamic client DNS route entries",
                   kv("removed", routes.removed), kv("remaining", inner.client_routes.size()));
}

std::optional<components::ExitDnsService> exit_dns_service(
    const network::NetworkConfig& cfg, const network::PubKey& local,
    const std::optional<std::vector<tavrine_controller_api::ip::IpAddr>>& underlay) {
  auto self = cfg.nodes.find(local);
  if (self == cfg.nodes.end()) return std::nullopt;
  const network::Ipv4Net everything{network::Ipv4Addr{}, 0};
  auto route = cfg.routes.find(everything);
  if (route == cfg.routes.end()) return std::nullopt;
  const auto& gateways = route->second.gateways;
  auto is_gateway = [&](const network::PubKey& k) {
    return std::find(gateways.begin(), gateways.end(), k) != gateways.end();
  };
  if (!is_gateway(local)) return std::nullopt;
  auto rules =
      network::evaluate_network_acl_for_node(cfg, local, underlay, cli::build_info().version);
  if (!rules) return std::nullopt;
  components::ExitDnsService out;
  out.gateway_ip = self->second.ip.to_u32();
  for (const auto& [key, rule] : *rules) {
    if (rule.direction != network::AccessDirection::In ||
        rule.action.kind == network::AccessAction::Kind::Deny || !(rule.dest == everything) ||
        is_gateway(rule.public_key))
      continue;
    if (auto node = cfg.nodes.find(rule.public_key); node != cfg.nodes.end())
      out.entitled.insert({rule.public_key, node->second.ip.to_u32()});
  }
  if (out.entitled.empty()) return std::nullopt;
  return out;
}

std::shared_ptr<const components::ForwardingSnapshot> build_forwarding_snapshot(
    const AgentInner& inner) {
  auto snapshot = std::make_shared<components::ForwardingSnapshot>();
  std::optional<std::vector<tavrine_controller_api::ip::IpAddr>> underlay;
  if (inner.node) underlay = inner.node->underlay_addresses();
  for_each_definition(inner, [&](const base::Url& url, const NetworkState& st,
                                 const network::NetworkConfig& cfg) {
    // A network whose definition the status reports as failing serves no DNS until it recovers.
    using K = NetworkStatus::Kind;
    const auto k = st.status.kind;
    if (k == K::RetrieveConfigError || k == K::NotAMemberError || k == K::InvalidConfigError)
      return;
    auto subnet = dns::overlay_subnet(st);
    auto context = std::make_shared<const std::string>(url.href());
    for (const auto& served : served_domain_resources(cfg, inner.public_key)) {
      components::ForwardingEntry entry{std::string(url.href()), served.pattern.to_string(), {}};
      for (const auto& [key, client] : served.clients)
        entry.clients.insert({key, client.ip.to_u32()});
      entry.pattern_name = served.pattern.name;
      entry.wildcard = served.pattern.wildcard;
      // Peers ask the network's DNS service address; without an address of its own in the
      // network this node is asked nothing.
      if (subnet) entry.gateway_ip = dns::dns_service_address(*subnet).to_u32();
      entry.reply_context.network = context;
      snapshot->entries.push_back(std::move(entry));
    }
    if (auto exit = exit_dns_service(cfg, inner.public_key, underlay)) {
      exit->network_url = std::string(url.href());
      exit->reply_context.network = context;
      BASE_LOG_TRACE(kLog, "Serving exit-node DNS for the default route's clients",
                     kv("network_url", exit->network_url),
                     kv("gateway_ip", network::Ipv4Addr::from_u32(exit->gateway_ip).to_string()),
                     kv("entitled_peers", exit->entitled.size()));
      snapshot->exit_services.push_back(std::move(*exit));
    }
  });
  snapshot->forwarder = inner.dns_forwarder;
  return snapshot;
}

std::shared_ptr<const components::DnsInterceptorSnapshot> build_client_dns_snapshot(
    const AgentInner& inner) {
  auto snapshot = std::make_shared<components::DnsInterceptorSnapshot>();
  auto facts = local_policy_facts();
  for_each_definition(
      inner, [&](const base::Url& url, const NetworkState& st, const network::NetworkConfig& cfg) {
        if (!st.has_address()) return;
        auto self = cfg.nodes.find(inner.public_key);
        auto subnet = dns::overlay_subnet(st);
        if (self == cfg.nodes.end() || !subnet) return;
        auto context = std::make_shared<const std::string>(url.href());
        for (const auto& r : client_domain_routes(cfg, inner.public_key, facts)) {
          components::ClientResource res{std::string(url.href()), r.pattern.to_string(), r.gateway};
          res.pattern_name = r.pattern.name;
          res.wildcard = r.pattern.wildcard;
          res.gateway_ip = r.gateway_ip.to_u32();
          res.dns_ip = dns::dns_service_address(*subnet).to_u32();
          res.client_ip = self->second.ip.to_u32();
          res.reply_context.network = context;
          snapshot->client_resources.push_back(std::move(res));
        }
      });
  // The pending queries, the schedule and the appeared resources outlive the snapshot they were
  // made under, as long as some resource is left.
  const auto* previous = inner.dns_interceptor.get();
  if (previous && previous->interceptor && !snapshot->client_resources.empty())
    snapshot->interceptor = previous->interceptor;
  else
    snapshot->interceptor = std::make_shared<DnsInterceptor>(inner.event_tx);
  snapshot->interceptor->carry_over(previous ? &previous->client_resources : nullptr,
                                    snapshot->client_resources);
  return snapshot;
}

}  // namespace tavrine_agent::agent::driver
