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

std::string interval_text(runtime::Duration d) {
  return fmt::format("{:.3f}s", std::chrono::duration<double>(d).count());
}

std::string resource_text(const ClientDnsResourceKey& key) {
  return key.wildcard ? "*." + key.name : key.name;
}

}  // namespace

DecodedDnsMessage decoded_gateway_answer(const ldns_pkt* answer) {
  DecodedDnsMessage out;
  out.response = ldns_pkt_qr(answer);
  out.rcode = static_cast<std::uint8_t>(ldns_pkt_get_rcode(answer) & 0x0f);
  if (ldns_pkt_edns(answer)) out.edns_upper = ldns_pkt_edns_extended_rcode(answer);
  for (const auto& r : dns::answer_records(answer)) {
    DnsAnswerRecord rec;
    rec.owner = r.owner().text();
    rec.ttl = r.ttl();
    if (r.type() == dns::kTypeA) {
      const ldns_rdf* rd = ldns_rr_rdf(r.rr(), 0);
      if (!rd || ldns_rdf_size(rd) != 4) continue;
      const std::uint8_t* b = ldns_rdf_data(rd);
      rec.type = DnsAnswerRecord::Type::A;
      rec.a = Ipv4Addr{{b[0], b[1], b[2], b[3]}};
    } else if (auto target = r.cname_target()) {
      rec.type = DnsAnswerRecord::Type::Cname;
      rec.target = target->text();
    } else {
      continue;
    }
    out.answers.push_back(std::move(rec));
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> build_self_issued_query(
    std::string_view domain, std::uint16_t id) {
  auto name = dns::Name::parse(std::string(domain) + ".");
  if (!name) return std::unexpected(name.error());
  auto q = dns::new_message();
  ldns_pkt_set_id(q.get(), id);
  ldns_pkt_set_opcode(q.get(), LDNS_PACKET_QUERY);
  ldns_pkt_set_rd(q.get(), true);
  ldns_rr* question = ldns_rr_new();
  ldns_rr_set_question(question, true);
  ldns_rr_set_owner(question, ldns_rdf_clone(name->rdf()));
  ldns_rr_set_type(question, LDNS_RR_TYPE_A);
  ldns_rr_set_class(question, LDNS_RR_CLASS_IN);
  ldns_pkt_push_rr(q.get(), LDNS_SECTION_QUESTION, question);
  std::vector<std::uint8_t> out;
  if (auto e = dns::encode_message(q.get(), 512, out); !e) return std::unexpected(e.error());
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
    table.expire(now);
    table.insert(key, PendingClientQuery{*r,
                                         domain,
                                         {payload.begin(), payload.end()},
                                         now + kPendingQueryLifetime,
                                         sport,
                                         HostOrigin{dst.to_u32(), src}});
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
    pending = (*g)->take(key);
  }
  if (!pending) {
    if (key.port != kSelfIssuedPort) return {};
    BASE_LOG_TRACE(kLog, "Dropping a gateway answer to a self-issued query nothing is waiting for",
                   kv("peer", peer.to_string()), kv("client_ip", ip_text(key.client_ip)),
                   kv("dns_id", key.dns_id));
    return {GatewayOutcome::Kind::Consumed};
  }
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
  auto answer = decoded_gateway_answer(m->get());
  auto addresses = gateway_answer_addresses(answer, pending->domain);
  // The pending lock is released by now: the schedule has a lock of its own.
  if (addresses)
    schedule_after_answer(*pending, gateway_answer_min_ttl(answer, pending->domain), now);
  const auto& r = pending->resource;
  std::vector<std::uint8_t> rewritten;
  if (!pending->host) {
    BASE_LOG_TRACE(kLog, "Consuming the answer to a self-issued client DNS query",
                   kv("peer", peer.to_string()), kv("gateway_ip", ip_text(key.gateway_ip)),
                   kv("client_ip", ip_text(key.client_ip)), kv("domain", pending->domain));
  } else {
    auto packet =
        udp(pending->host->local_dns_ip, 53, pending->host->local_client_ip, key.port, payload);
    if (!packet) {
      BASE_LOG_DEBUG(kLog, "Failed to rewrite gateway DNS response", kv("error", packet.error()),
                     kv("peer", peer.to_string()));
      return {GatewayOutcome::Kind::Consumed};
    }
    BASE_LOG_TRACE(kLog, "Rewrote gateway DNS response back to local DNS endpoint",
                   kv("peer", peer.to_string()), kv("gateway_ip", ip_text(key.gateway_ip)),
                   kv("client_ip", ip_text(key.client_ip)),
                   kv("local_dns_ip", ip_text(pending->host->local_dns_ip)),
                   kv("local_client_ip", ip_text(pending->host->local_client_ip)),
                   kv("domain", pending->domain), kv("query_type", dns::kTypeA));
    rewritten = std::move(*packet);
  }
  if (!addresses) {
    if (!pending->host) return {GatewayOutcome::Kind::Consumed};
    return {GatewayOutcome::Kind::Deliver, std::move(rewritten), {}, r.reply_context};
  }
  auto reply = emit_client_dns_resolution(*pending, *addresses);
  if (!reply) return {GatewayOutcome::Kind::Consumed};
  GatewayOutcome out{GatewayOutcome::Kind::AwaitRoute, std::move(rewritten), {}, r.reply_context};
  if (pending->host) out.apply_failed = build_apply_failed_response(*pending, peer);
  out.reply = std::move(*reply);
  return out;
}

std::optional<runtime::oneshot::Receiver<CommandResult>> DnsInterceptor::emit_client_dns_resolution(
    const PendingClientQuery& query, const std::vector<Ipv4Addr>& addresses) {
  const auto& r = query.resource;
  std::vector<network::Ipv4Net> destinations;
  std::vector<std::string> texts;
  for (const auto& a : addresses) {
    destinations.push_back(network::Ipv4Net{a, 32});
    texts.push_back(a.to_string());
  }
  BASE_LOG_TRACE(kLog, "Emitting dynamic client DNS route update",
                 kv("gateway", r.gateway.to_string()), kv("gateway_ip", ip_text(r.gateway_ip)),
                 kv("client_ip", ip_text(r.client_ip)), kv("network_url", r.network_url),
                 kv("domain", query.domain), kv("resource", r.domain),
                 kv("destinations", fmt::format("[{}]", fmt::join(texts, ", "))));
  auto url = base::Url::parse(r.network_url);
  auto [tx, rx] = runtime::oneshot::channel<CommandResult>();
  bool sent = url && route_sink_ &&
              route_sink_
                  ->send(ClientDnsResolved{*url,
                                           {r.pattern_name, r.wildcard},
                                           query.domain,
                                           std::move(destinations),
                                           r.gateway,
                                           Ipv4Addr::from_u32(r.gateway_ip),
                                           Ipv4Addr::from_u32(r.client_ip),
                                           std::move(tx)})
                  .has_value();
  if (!sent) return std::nullopt;
  return std::move(rx);
}

std::vector<std::uint8_t> DnsInterceptor::build_apply_failed_response(
    const PendingClientQuery& query, const network::PubKey& peer) {
  auto message = build_error_response(query.query, dns::kRcodeServFail);
  auto packet =
      message
          ? udp(query.host->local_dns_ip, 53, query.host->local_client_ip, query.port, *message)
          : std::expected<std::vector<std::uint8_t>, std::string>(std::unexpected(message.error()));
  if (!packet) {
    BASE_LOG_DEBUG(kLog, "Failed to build client DNS apply-failed response",
                   kv("error", packet.error()), kv("peer", peer.to_string()));
    return {};
  }
  return std::move(*packet);
}

// ---- the interceptor's own queries --------------------------------------------------------------

void DnsInterceptor::carry_over(const std::vector<components::ClientResource>* previous,
                                const std::vector<components::ClientResource>& current) {
  std::set<ClientDnsResourceKey> old_keys, new_keys;
  if (previous)
    for (const auto& r : *previous) old_keys.insert(ClientDnsResourceKey::of(r));
  for (const auto& r : current) new_keys.insert(ClientDnsResourceKey::of(r));
  {
    auto g = appeared_.lock();
    if (!g) base::fatal("client DNS appeared resource lock poisoned");
    auto& appeared = **g;
    std::erase_if(appeared, [&](const components::ClientResource& r) {
      return !new_keys.contains(ClientDnsResourceKey::of(r));
    });
    for (const auto& r : current)
      if (!r.wildcard && !old_keys.contains(ClientDnsResourceKey::of(r))) appeared.push_back(r);
  }
  auto g = schedule_.lock();
  if (!g) base::fatal("client DNS resolution schedule lock poisoned");
  std::erase_if((*g)->entries, [&](const auto& e) { return !new_keys.contains(e.first); });
}

void DnsInterceptor::issue_self_issued_queries(
    TunEventSender* tun, const std::vector<components::ClientResource>& resources,
    RenewalReason why, runtime::Instant now) {
  if (resources.empty()) return;
  expire_pending_client_queries(pending_, now);
  for (const auto& r : resources) {
    const std::string domain = tavrine_controller_api::normalize_dns_name(r.pattern_name);
    std::optional<std::vector<std::uint8_t>> packet;
    {
      auto g = pending_.lock();
      if (!g) base::fatal("client DNS pending query lock poisoned");
      auto& table = **g;
      // The same domain always starts from the same ID; a slot held by another query is passed
      // over, one held by this resource's own earlier query is taken over. (The same name of
      // another network at the same addresses passes it over too: taking it would hand that
      // network's answer to this one.)
      PendingQueryKey key{r.gateway, r.dns_ip, r.client_ip, kSelfIssuedPort, 0};
      const auto own = ClientDnsResourceKey::of(r);
      bool free = false;
      const std::uint16_t first = self_issued_id(domain);
      for (std::uint16_t i = 0; i < 8 && !free; ++i) {
        key.dns_id = static_cast<std::uint16_t>(first + i);
        const PendingClientQuery* held = table.get(key);
        free = !held || (held->domain == domain && ClientDnsResourceKey::of(held->resource) == own);
      }
      if (!free) {
        BASE_LOG_DEBUG(kLog, "No free transaction ID for a self-issued client DNS query",
                       kv("domain", domain), kv("gateway", r.gateway.to_string()));
      } else if (auto query = build_self_issued_query(domain, key.dns_id); !query) {
        BASE_LOG_DEBUG(kLog, "Failed to build self-issued client DNS query",
                       kv("error", query.error()), kv("domain", domain));
      } else if (auto p = udp(r.client_ip, kSelfIssuedPort, r.dns_ip, 53, *query); !p) {
        BASE_LOG_DEBUG(kLog, "Failed to build self-issued gateway DNS query packet",
                       kv("error", p.error()), kv("domain", domain));
      } else {
        table.insert(key,
                     PendingClientQuery{r, domain, std::move(*query), now + kPendingQueryLifetime,
                                        kSelfIssuedPort, std::nullopt});
        packet = std::move(*p);
      }
    }
    if (packet) {
      BASE_LOG_DEBUG(kLog, "Resolving a domain resource without waiting for a host query",
                     kv("gateway", r.gateway.to_string()), kv("gateway_ip", ip_text(r.gateway_ip)),
                     kv("client_ip", ip_text(r.client_ip)), kv("network_url", r.network_url),
                     kv("domain", domain), kv("why", renewal_reason_text(why)));
      bool sent =
          tun &&
          tun->send(components::TunDeviceEvent(components::SendToPeer{
                        r.reply_context, quorel_proto::Bytes(std::move(*packet)), r.gateway}))
              .has_value();
      if (!sent)
        BASE_LOG_DEBUG(kLog, "Dropped self-issued client DNS query: the datapath is gone",
                       kv("gateway", r.gateway.to_string()), kv("domain", domain));
    }
    // Sent or not, the resource is tried again after the next delay.
    auto g = schedule_.lock();
    if (!g) base::fatal("client DNS resolution schedule lock poisoned");
    auto [it, added] = (*g)->entries.try_emplace(ClientDnsResourceKey::of(r));
    const std::uint32_t previous = added ? 0 : it->second.attempts;
    const std::uint32_t attempts =
        added ? 1
              : (previous == std::numeric_limits<std::uint32_t>::max() ? previous : previous + 1);
    const auto delay = retry_delay(attempts);
    if (!added && previous == 2)
      BASE_LOG_WARN(kLog,
                    "Cannot resolve a domain resource through its gateway; its existing routes "
                    "stay as they are and it will be retried",
                    kv("resource", r.domain), kv("gateway", r.gateway.to_string()),
                    kv("attempts", attempts), kv("interval", interval_text(delay)));
    else if (attempts > 1)
      BASE_LOG_DEBUG(kLog, "A domain resource is still waiting for an answer from its gateway",
                     kv("resource", r.domain), kv("gateway", r.gateway.to_string()),
                     kv("attempts", attempts), kv("interval", interval_text(delay)));
    it->second = ScheduleEntry{now + delay, attempts};
  }
}

void DnsInterceptor::resolve_appeared(TunEventSender* tun, runtime::Instant now) {
  std::vector<components::ClientResource> list;
  {
    auto g = appeared_.lock();
    if (!g) base::fatal("client DNS appeared resource lock poisoned");
    list.swap(**g);
  }
  issue_self_issued_queries(tun, list, RenewalReason::Appeared, now);
}

void DnsInterceptor::drop_stale_renewal(const components::DnsInterceptorSnapshot& snapshot,
                                        TunEventSender* tun, runtime::Instant now) {
  std::vector<ClientDnsResourceKey> due;
  {
    auto g = schedule_.lock();
    if (!g) base::fatal("client DNS resolution schedule lock poisoned");
    for (const auto& [key, entry] : (*g)->entries)
      if (entry.due <= now) due.push_back(key);
  }
  std::vector<components::ClientResource> renew;
  std::vector<ClientDnsResourceKey> stale;
  for (auto& key : due) {
    auto it = std::find_if(
        snapshot.client_resources.begin(), snapshot.client_resources.end(),
        [&](const components::ClientResource& r) { return ClientDnsResourceKey::of(r) == key; });
    if (it == snapshot.client_resources.end())
      stale.push_back(std::move(key));
    else
      renew.push_back(*it);
  }
  if (!stale.empty()) {
    auto g = schedule_.lock();
    if (!g) base::fatal("client DNS resolution schedule lock poisoned");
    for (const auto& key : stale) {
      BASE_LOG_TRACE(
          kLog, "Dropping a domain resource's renewal: this configuration no longer carries it",
          kv("resource", resource_text(key)), kv("gateway", key.gateway.to_string()));
      (*g)->entries.erase(key);
    }
  }
  issue_self_issued_queries(tun, renew, RenewalReason::TtlExpired, now);
}

void DnsInterceptor::schedule_after_answer(const PendingClientQuery& query,
                                           std::optional<std::uint32_t> ttl, runtime::Instant now) {
  if (query.resource.wildcard) return;
  const auto key = ClientDnsResourceKey::of(query.resource);
  auto g = schedule_.lock();
  if (!g) base::fatal("client DNS resolution schedule lock poisoned");
  auto& entries = (*g)->entries;
  auto it = entries.find(key);
  auto note_recovery = [&] {
    if (it != entries.end() && it->second.attempts >= 3)
      BASE_LOG_INFO(kLog, "A domain resource's gateway is answering again",
                    kv("resource", query.resource.domain),
                    kv("gateway", query.resource.gateway.to_string()));
  };
  if (!ttl) {
    // An answer without addresses ends the retries: nothing to renew until one has some.
    if (it != entries.end() && it->second.attempts != 0) {
      note_recovery();
      entries.erase(it);
    }
    return;
  }
  const auto delay = renewal_delay(key, *ttl);
  BASE_LOG_TRACE(kLog, "Scheduling the next renewal of a domain resource",
                 kv("resource", query.resource.domain),
                 kv("gateway", query.resource.gateway.to_string()), kv("ttl", *ttl),
                 kv("interval", interval_text(delay)));
  note_recovery();
  entries.insert_or_assign(key, ScheduleEntry{now + delay, 0});
}

std::optional<runtime::Instant> DnsInterceptor::next_due() {
  auto g = schedule_.lock();
  if (!g) base::fatal("client DNS resolution schedule lock poisoned");
  return (*g)->next_due();
}

std::optional<ScheduleEntry> DnsInterceptor::schedule_entry(const ClientDnsResourceKey& key) {
  auto g = schedule_.lock();
  if (!g) base::fatal("client DNS resolution schedule lock poisoned");
  auto it = (*g)->entries.find(key);
  if (it == (*g)->entries.end()) return std::nullopt;
  return it->second;
}

std::vector<components::ClientResource> DnsInterceptor::appeared() {
  auto g = appeared_.lock();
  if (!g) base::fatal("client DNS appeared resource lock poisoned");
  return **g;
}

std::size_t DnsInterceptor::pending_count() {
  auto g = pending_.lock();
  if (!g) base::fatal("client DNS pending query lock poisoned");
  return (*g)->size();
}

}  // namespace tavrine_agent::agent
