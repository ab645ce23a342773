/*
 * Gives the two tables of DNS-learned destinations their eviction policies and warnings. Each
 * function fills in a policy and passes it to the table's update, which replaces the subject's
 * entries, evicts beyond the cap and calls back for each evicted key. The tables differ in what
 * counts toward the cap and in what may be evicted.
 */
#include "tavrine-agent/agent/dynamic_dns.hpp"

#include "base/log/log.hpp"

namespace tavrine_agent::agent::dynamic_dns {
namespace {
constexpr std::string_view kForwarderLog = "tavrine_agent::agent::dns_forwarder::state";
constexpr std::string_view kInterceptorLog = "tavrine_agent::agent::dns_interceptor::state";
}  // namespace

DynamicUpdateOutcome replace_dynamic_forwardings(DynamicForwardings& table,
                                                 const DynamicValue& value,
                                                 const std::vector<Ipv4Net>& destinations,
                                                 const ForwardingSubject& subject,
                                                 const std::set<std::string>& in_flight_domains,
                                                 std::size_t cap) {
  DynamicForwardings::Scoped policy;
  // Only entries of this network and peer count toward the cap or can be evicted, so one busy peer
  // can't push out another's. The lambdas borrow the arguments, which is fine because the policy
  // is used only during the update call below.
  policy.in_scope = [&](const DynamicForwardingKey& k) {
    return k.subject.network_url == subject.network_url && k.subject.peer == subject.peer;
  };
  // Exempt entries still count toward the cap. If only exempt entries and those of this update
  // remain, eviction stops and the peer stays above the cap.
  policy.exempt = [&](const std::string& domain) { return in_flight_domains.contains(domain); };
  policy.on_evict = [cap](const DynamicForwardingKey& k) {
    BASE_LOG_WARN(kForwarderLog, "Evicting the oldest domain-resource forwarding at the cap",
                  base::log::kv("domain", k.subject.domain),
                  base::log::kv("destination", k.destination.to_string()),
                  base::log::kv("peer", k.subject.peer.to_string()),
                  base::log::kv("network_url", k.subject.network_url), base::log::kv("cap", cap));
  };
  policy.cap = cap;
  return table.update(subject, value, destinations, policy);
}

DynamicUpdateOutcome apply_dynamic_client_routes(DynamicClientRoutes& table,
                                                 const DynamicValue& value,
                                                 const std::vector<Ipv4Net>& destinations,
                                                 const ClientRouteSubject& subject,
                                                 std::size_t cap) {
  // The cap covers the whole table and nothing is exempt, not even this update's own entries: with
  // cap 2 and an empty table, three new hosts give added 3 and evicted 1, and the first host is
  // gone.
  DynamicClientRoutes::Global policy;
  policy.on_evict = [cap](const DynamicClientRouteKey& k) {
    BASE_LOG_WARN(kInterceptorLog, "Evicting the oldest domain-resource route at the cap",
                  base::log::kv("domain", k.subject.domain),
                  base::log::kv("destination", k.destination.to_string()),
                  base::log::kv("gateway", k.subject.gateway.to_string()),
                  base::log::kv("network_url", k.subject.network_url), base::log::kv("cap", cap));
  };
  policy.cap = cap;
  return table.update(subject, value, destinations, policy);
}

bool is_special_use(Ipv4Addr addr) {
  auto a = addr.octets[0];
  auto b = addr.octets[1];
  return a == 0 || a == 127 || (a == 169 && b == 254) || a >= 224;
}

}  // namespace tavrine_agent::agent::dynamic_dns
