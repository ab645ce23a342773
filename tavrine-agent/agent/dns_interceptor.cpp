#include "tavrine-agent/agent/dns_interceptor.hpp"

#include <fmt/format.h>

#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "tavrine-agent/agent/dns/ldns.hpp"
#include "tavrine-agent/agent/dns/reply_packet.hpp"
#include "tavrine-agent/agent/dns/wire.hpp"
#include "tavrine-agent/agent/dns_forwarder.hpp"
#include "tavrine-controller-api/dns_name.hpp"

namespace tavrine_agent::agent {
namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::dns_interceptor";
using base::log::kv;
using network::Ipv4Addr;
using tavrine_controller_api::DomainMatchKind;
using tavrine_controller_api::ip::IpAddr;
using tavrine_controller_api::ip::SocketAddr;

std::string ip_text(std::uint32_t v) {
  return Ipv4Addr::from_u32(v).to_string();
}

std::expected<std::vector<std::uint8_t>, std::string> udp(std::uint32_t src, std::uint16_t sport,
                                                          std::uint32_t dst, std::uint16_t dport,
                                                          std::span<const std::uint8_t> payload) {
  auto p = dns::build_ipv4_udp_packet(SocketAddr{IpAddr{Ipv4Addr::from_u32(src)}, sport},
                                      SocketAddr{IpAddr{Ipv4Addr::from_u32(dst)}, dport}, payload);
  if (!p) return std::unexpected(p.error().text);
  return std::move(*p);
}

// The best resource for `domain`: the longest pattern, an exact one before a wildcard of the
// same length; the resources of the query's source address first.
const components::ClientResource* best_match(const components::DnsInterceptorSnapshot& snapshot,
                                             const std::string& domain, std::uint32_t source) {
  for (int pass = 0; pass < 2; ++pass) {
    const components::ClientResource* best = nullptr;
    std::pair<std::size_t, DomainMatchKind> best_weight{};
    for (const auto& r : snapshot.client_resources) {
      if (pass == 0 && r.client_ip != source) continue;
      tavrine_controller_api::DomainPattern pattern{r.pattern_name, r.wildcard};
      auto m = pattern.match_name(domain);
      if (!m) continue;
      if (!best || m->first > best_weight.first ||
          (m->first == best_weight.first && m->second == DomainMatchKind::Exact &&
           best_weight.second == DomainMatchKind::Wildcard)) {
        best = &r;
        best_weight = *m;
      }
    }
    if (best) return best;
  }
  return nullptr;
}

}  // namespace

std::optional<std::vector<Ipv4Addr>> answer_addresses(std::span<const std::uint8_t> wire) {
  auto m = dns::decode_message(wire);
  if (!m) return std::nullopt;
  auto rcode = ldns_pkt_get_rcode(m->get());
  if (rcode == LDNS_RCODE_NXDOMAIN) return std::vector<Ipv4Addr>{};
  if (rcode != LDNS_RCODE_NOERROR) return std::nullopt;
  std::vector<Ipv4Addr> out;
  auto q = dns::first_question(m->get());
  if (!q) return out;
  // The answer name set: the question's name and the targets of its CNAME chain.
  std::vector<dns::Name> names{q->name};
  auto records = dns::answer_records(m->get());
  for (std::size_t round = 0; round < records.size(); ++round) {
    bool grew = false;
    for (const auto& r : records)
      if (auto t = r.cname_target();
          t && std::find(names.begin(), names.end(), r.owner()) != names.end() &&
          std::find(names.begin(), names.end(), *t) == names.end()) {
        names.push_back(*t);
        grew = true;
      }
    if (!grew) break;
  }
  for (const auto& r : records) {
    if (r.type() != dns::kTypeA || std::find(names.begin(), names.end(), r.owner()) == names.end())
      continue;
    const ldns_rdf* rd = ldns_rr_rdf(r.rr(), 0);
    if (!rd || ldns_rdf_size(rd) != 4) continue;
    const std::uint8_t* b = ldns_rdf_data(rd);
    out.push_back(Ipv4Addr{{b[0], b[1], b[2], b[3]}});
  }
  return out;
}

DnsInterceptor::LocalOutcome DnsInterceptor::handle_local_query(
    const components::DnsInterceptorSnapshot& snapshot, const std::set<Ipv4Addr>& local_dns,
    std::span<const std::uint8_t> p, std::size_t header_len, runtime::Instant now) {
  if (local_dns.empty() || p.size() < 20) return {};
  const Ipv4Addr dst = dns::read_ipv4(p, 16);
  if (!local_dns.contains(dst)) return {};
  if (p[9] != 17 || p.size() < header_len + 8 || dns::read_u16(p, header_len + 2) != 53) return {};
  const std::uint32_t src = dns::read_ipv4(p, 12).to_u32();
  const std::uint16_t sport = dns::read_u16(p, header_len);
  auto payload = p.subspan(header_len + 8);
  BASE_LOG_TRACE(kLog, "Received local DNS packet for client resource matching",
                 kv("source_ip", ip_text(src)), kv("source_port", sport),
                 kv("local_dns_ip", dst.to_string()));
  auto m = dns::decode_message(payload);
  if (!m) {
    BASE_LOG_DEBUG(kLog, "Failed to decode local DNS query for client resource matching",
                   kv("error", m.error()));
    return {};
  }
  auto q = dns::first_question(m->get());
  if (ldns_pkt_qr(m->get()) || !q || (q->type != dns::kTypeA && q->type != dns::kTypeAaaa))
    return {};
  std::string domain = tavrine_controller_api::normalize_dns_name(q->name.text());
  const auto* r = best_match(snapshot, domain, src);
  if (!r) {
    BASE_LOG_TRACE(kLog, "No client DNS resource matched", kv("source_ip", ip_text(src)),
                   kv("domain", domain), kv("query_type", q->type));
    return {};
  }
  if (q->type == dns::kTypeAaaa) {
    auto message = build_empty_response(payload);
    auto packet = message ? udp(dst.to_u32(), 53, src, sport, *message)
                          : std::expected<std::vector<std::uint8_t>, std::string>(
                                std::unexpected(message.error()));
    if (!packet) {
      BASE_LOG_DEBUG(kLog, "Failed to build empty client DNS AAAA response",
                     kv("error", packet.error()), kv("domain", domain));
      return {};
    }
    BASE_LOG_TRACE(kLog, "Answering client DNS AAAA query with empty NOERROR response",
                   kv("gateway", r->gateway.to_string()), kv("gateway_ip", ip_text(r->gateway_ip)),
                   kv("client_ip", ip_text(src)), kv("domain", domain));
    return {LocalOutcome::Kind::Respond, std::move(*packet), {}, {}};
  }
  PendingQueryKey key{r->gateway, r->dns_ip, r->client_ip, sport, dns::read_u16(payload, 0)};
  {
    auto g = pending_.lock();
    if (!g) base::fatal("client DNS pending query lock poisoned");
    auto& table = **g;
    std::erase_if(table, [&](const auto& e) { return e.second.deadline <= now; });
    // Past the cap the query goes unanswered by the gateway path rather than growing the table.
    if (table.size() >= kPendingQueryCap && !table.contains(key)) return {};
    table.insert_or_assign(key, PendingClientQuery{dst.to_u32(),
                                                   src,
                                                   domain,
                                                   {payload.begin(), payload.end()},
                                                   now + kPendingQueryLifetime,
                                                   *r});
  }
  auto packet = udp(r->client_ip, sport, r->dns_ip, 53, payload);
  if (!packet) {
    BASE_LOG_DEBUG(kLog, "Failed to build gateway DNS query packet", kv("error", packet.error()),
                   kv("domain", domain));
    return {};
  }
  BASE_LOG_TRACE(kLog, "Forwarding client DNS query to gateway",
                 kv("gateway", r->gateway.to_string()), kv("gateway_ip", ip_text(r->gateway_ip)),
                 kv("client_ip", ip_text(src)), kv("domain", domain), kv("query_type", q->type));
  return {LocalOutcome::Kind::Forward, std::move(*packet), r->gateway, r->reply_context};
}

DnsInterceptor::GatewayOutcome DnsInterceptor::handle_gateway_response(
    const network::PubKey& peer, std::span<const std::uint8_t> p, std::size_t header_len,
    runtime::Instant now) {
  if (p.size() < 20 || p[9] != 17 || p.size() < header_len + 8 + 2 ||
      dns::read_u16(p, header_len) != 53)
    return {};
  auto payload = p.subspan(header_len + 8);
  PendingQueryKey key{peer, dns::read_ipv4(p, 12).to_u32(), dns::read_ipv4(p, 16).to_u32(),
                      dns::read_u16(p, header_len + 2), dns::read_u16(payload, 0)};
  std::optional<PendingClientQuery> pending;
  {
    auto g = pending_.lock();
    if (!g) base::fatal("client DNS pending query lock poisoned");
    auto& table = **g;
    if (auto it = table.find(key); it != table.end()) {
      pending = std::move(it->second);
      table.erase(it);
    }
  }
  if (!pending) return {};
  if (now >= pending->deadline) {
    BASE_LOG_TRACE(kLog, "Dropping expired client DNS gateway response",
                   kv("peer", peer.to_string()), kv("gateway_ip", ip_text(key.gateway_ip)),
                   kv("client_ip", ip_text(key.client_ip)), kv("domain", pending->domain));
    return {GatewayOutcome::Kind::Consumed};
  }
  auto m = dns::decode_message(payload);
  if (!m) {
    BASE_LOG_DEBUG(kLog, "Dropping malformed gateway DNS response", kv("error", m.error()),
                   kv("peer", peer.to_string()));
    return {GatewayOutcome::Kind::Consumed};
  }
  if (!ldns_pkt_qr(m->get())) return {GatewayOutcome::Kind::Consumed};
  auto addresses = answer_addresses(payload);
  auto packet = udp(pending->local_dns_ip, 53, pending->host_ip, key.client_port, payload);
  if (!packet) {
    BASE_LOG_DEBUG(kLog, "Failed to rewrite gateway DNS response", kv("error", packet.error()),
                   kv("peer", peer.to_string()));
    return {GatewayOutcome::Kind::Consumed};
  }
  BASE_LOG_TRACE(kLog, "Rewrote gateway DNS response back to local DNS endpoint",
                 kv("peer", peer.to_string()), kv("gateway_ip", ip_text(key.gateway_ip)),
                 kv("client_ip", ip_text(key.client_ip)),
                 kv("local_dns_ip", ip_text(pending->local_dns_ip)),
                 kv("local_client_ip", ip_text(pending->host_ip)), kv("domain", pending->domain),
                 kv("query_type", dns::kTypeA));
  const auto& r = pending->resource;
  if (!addresses) return {GatewayOutcome::Kind::Deliver, std::move(*packet), {}, r.reply_context};
  std::vector<network::Ipv4Net> destinations;
  std::vector<std::string> texts;
  for (const auto& a : *addresses) {
    destinations.push_back(network::Ipv4Net{a, 32});
    texts.push_back(a.to_string());
  }
  BASE_LOG_TRACE(kLog, "Emitting dynamic client DNS route update",
                 kv("gateway", r.gateway.to_string()), kv("gateway_ip", ip_text(r.gateway_ip)),
                 kv("client_ip", ip_text(r.client_ip)), kv("network_url", r.network_url),
                 kv("domain", pending->domain), kv("resource", r.domain),
                 kv("destinations", fmt::format("[{}]", fmt::join(texts, ", "))));
  auto url = base::Url::parse(r.network_url);
  auto [tx, rx] = runtime::oneshot::channel<CommandResult>();
  bool sent = url && route_sink_ &&
              route_sink_
                  ->send(ClientDnsResolved{*url,
                                           {r.pattern_name, r.wildcard},
                                           pending->domain,
                                           std::move(destinations),
                                           r.gateway,
                                           Ipv4Addr::from_u32(r.gateway_ip),
                                           Ipv4Addr::from_u32(r.client_ip),
                                           std::move(tx)})
                  .has_value();
  if (!sent) return {GatewayOutcome::Kind::Consumed};
  GatewayOutcome out{GatewayOutcome::Kind::AwaitRoute, std::move(*packet), {}, r.reply_context};
  auto servfail = build_error_response(pending->query, dns::kRcodeServFail);
  if (servfail) {
    if (auto f = udp(pending->local_dns_ip, 53, pending->host_ip, key.client_port, *servfail))
      out.apply_failed = std::move(*f);
  }
  if (out.apply_failed.empty())
    BASE_LOG_DEBUG(kLog, "Failed to build client DNS apply-failed response",
                   kv("error", servfail ? "packet" : servfail.error()),
                   kv("peer", peer.to_string()));
  out.reply = std::move(rx);
  return out;
}

std::size_t DnsInterceptor::pending_count() {
  auto g = pending_.lock();
  if (!g) base::fatal("client DNS pending query lock poisoned");
  return (*g)->size();
}

}  // namespace tavrine_agent::agent
