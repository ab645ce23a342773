/*
 * Answers DNS queries that peers send to this node's DNS service addresses. The intake at the end
 * checks a raw packet, picks the domain resource or exit service it belongs to, and either replies
 * at once, leaves the packet alone, or queues a request. A driver loop takes requests from the
 * queue and runs each in its own task, where a handler resolves the name, asks for forwarding to
 * the addresses where needed, and sends the reply through the tunnel. Per-peer shares limit what
 * one peer may have queued or running, and a cache shared by the handlers holds earlier domain
 * results.
 */
#include "tavrine-agent/agent/dns_forwarder.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "runtime/core.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/semaphore.hpp"
#include "tavrine-agent/agent/dns/ldns.hpp"
#include "tavrine-agent/agent/dns/reply_packet.hpp"
#include "tavrine-agent/agent/dns/wire.hpp"
#include "tavrine-agent/agent/netif/tun_device.hpp"

namespace tavrine_agent::agent {
namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::dns_forwarder";
constexpr std::string_view kExitLog = "tavrine_agent::agent::dns_forwarder::exit";
using base::log::kv;
using network::Ipv4Addr;
using namespace std::chrono_literals;

// Unwraps a lock guard, ending the process if the lock was poisoned, since the counts behind it
// can no longer be relied on. The reference is valid while the guard lives, so callers keep the
// guard in a named local.
template <typename Guard>
auto& locked(std::expected<Guard, base::PoisonError>& g) {
  if (!g) base::fatal("DNS forwarder share lock poisoned");
  return **g;
}

// Runs one request to its end. The request is a by-value parameter and so lives in this
// coroutine's frame, which the handler's reference needs. Key and domain come as separate copies
// because the handler may change the request, and release must undo exactly what take counted.
runtime::Task<void> run_request(ForwarderRequest request, runtime::SemaphorePermit permit,
                                ShareKey key, std::string domain,
                                std::shared_ptr<ForwarderShares> shares,
                                ForwarderRequestHandler handle) {
  co_await handle(request);
  shares->release(key, domain);
  // The permit and the admission go back when the frame ends, after the share.
  (void)permit;
}

}  // namespace

// Gives back the slot held so far before taking over the other one; without that, the overwritten
// slot would stay counted against its peer.
Admission& Admission::operator=(Admission&& o) noexcept {
  if (this != &o) {
    give_back();
    shares_ = std::move(o.shares_);
    key_ = std::move(o.key_);
  }
  return *this;
}

void Admission::give_back() {
  // Moving the pointer out first leaves this object empty, so a second call, or a call on a
  // moved-from admission, does nothing.
  if (auto shares = std::move(shares_)) shares->unadmit(key_);
}

// Reserves one of the peer's kForwarderPerPeer slots in a network, or returns none when all are
// taken. The slot covers a request from submission until it is destroyed, waiting time included.
// The returned Admission holds a shared pointer to the table, so the table outlives every slot;
// this requires the object itself to be owned by a shared_ptr, as create arranges.
std::optional<Admission> ForwarderShares::admit(const ShareKey& key) {
  auto g = table_.lock();
  auto& entry = locked(g)[key];
  if (entry.admitted >= kForwarderPerPeer) return std::nullopt;
  ++entry.admitted;
  return Admission(shared_from_this(), key);
}

// Called through Admission::give_back. An entry goes away once it has neither slots nor domains in
// flight, so the table does not grow with peers that have gone quiet.
void ForwarderShares::unadmit(const ShareKey& key) {
  auto g = table_.lock();
  auto& table = locked(g);
  auto it = table.find(key);
  if (it == table.end()) return;
  if (it->second.admitted > 0) --it->second.admitted;
  // The same test stands in release, because either call may be the last one for an entry. In
  // run_request the domain is released first, so there it is normally this one that erases.
  if (it->second.admitted == 0 && it->second.in_flight.empty()) table.erase(it);
}

// Counts per domain rather than keeping a set, because one peer can have the same domain in flight
// several times.
void ForwarderShares::take(const ShareKey& key, std::string_view domain) {
  auto g = table_.lock();
  auto& entry = locked(g)[key];
  auto it = entry.in_flight.find(domain);
  if (it == entry.in_flight.end())
    entry.in_flight.emplace(std::string(domain), 1);
  else
    ++it->second;
}

void ForwarderShares::release(const ShareKey& key, std::string_view domain) {
  auto g = table_.lock();
  auto& table = locked(g);
  auto it = table.find(key);
  if (it == table.end()) return;
  auto d = it->second.in_flight.find(domain);
  // With two requests for one domain the first release lowers 2 to 1 and keeps the domain listed;
  // the second reaches 0 and removes it.
  if (d != it->second.in_flight.end() && --d->second == 0) it->second.in_flight.erase(d);
  if (it->second.admitted == 0 && it->second.in_flight.empty()) table.erase(it);
}

// The other domains that this peer currently has in flight in this network; empty for an unknown
// key. The names are copied, so the result stays usable after the lock is released.
std::set<std::string> ForwarderShares::other_domains(const ShareKey& key, std::string_view domain) {
  auto g = table_.lock();
  auto& table = locked(g);
  std::set<std::string> out;
  auto it = table.find(key);
  if (it == table.end()) return out;
  for (const auto& [d, n] : it->second.in_flight)
    if (d != domain) out.insert(d);
  return out;
}

// Returns a copy made under the lock, which later changes to the table do not touch.
std::map<ShareKey, ForwarderShares::Entry> ForwarderShares::snapshot() {
  auto g = table_.lock();
  return locked(g);
}

// Makes the two ends of the forwarder: the object that accepts requests and the inputs for the
// driver. Both hold the same shares, because slots are taken at submission and domains are counted
// when the driver dequeues.
std::pair<std::shared_ptr<DnsForwarder>, DnsForwarder::DriverInputs> DnsForwarder::create() {
  auto [tx, rx] = runtime::mpsc::channel<ForwarderRequest>(kForwarderQueue);
  auto shares = std::make_shared<ForwarderShares>();
  std::shared_ptr<DnsForwarder> fwd(new DnsForwarder(std::move(tx), shares));
  return {std::move(fwd), DriverInputs{std::move(rx), std::move(shares)}};
}

// Does not wait: the request is queued at once or refused. The peer's slot is taken before the
// queue is tried, so a peer over its limit cannot use up queue places that other peers need.
DnsForwarder::Submit DnsForwarder::submit(ForwarderRequest request) {
  auto admission = shares_->admit(ShareKey{request.network_url, request.peer});
  if (!admission) return Submit::PeerLimit;
  // The slot travels inside the request, so whatever destroys the request also frees the slot.
  request.admission = std::move(*admission);
  auto sent = tx_.try_send(std::move(request));
  if (sent) return Submit::Queued;
  // The refused request, and its admission with it, is released here.
  return sent.error().kind == runtime::mpsc::TrySendError<ForwarderRequest>::Kind::full
             ? Submit::QueueFull
             : Submit::Closed;
}

// Runs until the request channel yields nothing more. At most kForwarderPermits requests are
// handled at a time, while the rest wait in the bounded queue, which is what makes submit report
// QueueFull under load.
runtime::Task<void> run_domain_resource_forwarder(DnsForwarder::DriverInputs inputs,
                                                  ForwarderRequestHandler handle_request) {
  BASE_LOG_TRACE(kLog, "Domain resource DNS forwarder driver started");
  runtime::Semaphore permits(kForwarderPermits);
  for (;;) {
    // The permit comes before the request. In the other order a request would leave the queue and
    // then wait here, outside the queue's limit.
    auto permit = co_await permits.acquire();
    if (!permit) break;  // the pool is never closed; kept for completeness of the match
    auto request = co_await inputs.requests.recv();
    if (!request) break;  // the permit goes back with `permit`
    BASE_LOG_TRACE(kLog, "Dequeued DNS forwarder request",
                   base::log::kv("peer", request->peer.to_string()),
                   base::log::kv("peer_ip", request->peer_ip.to_string()),
                   base::log::kv("network_url", request->network_url),
                   base::log::kv("domain", request->domain));
    // Copied out before the request is moved into the task below.
    ShareKey key{request->network_url, request->peer};
    std::string domain = request->domain;
    // Counted before the task is spawned, so other_domains already sees this domain when the task
    // first runs.
    inputs.shares->take(key, domain);
    runtime::spawn(run_request(std::move(*request), std::move(*permit), std::move(key),
                               std::move(domain), inputs.shares, handle_request));
  }
  BASE_LOG_TRACE(kLog, "Domain resource DNS forwarder driver stopped");
}

}  // namespace tavrine_agent::agent

// ---- cache ------------------------------------------------------------------------------------

namespace tavrine_agent::agent {

// Finds an entry and drops it if its time is up; an entry expiring exactly now counts as expired.
// An entry without an address list is a remembered negative result. Positive results are copied
// out with the life they have left, so they remain usable after the caller unlocks the cache.
ForwarderCache::Lookup ForwarderCache::lookup(const std::string& domain, runtime::Instant now) {
  auto it = entries_.find(domain);
  if (it == entries_.end()) return Miss{};
  if (it->second.expires_at <= now) {
    remove(domain);
    return Miss{};
  }
  if (!it->second.addresses) return Negative{};
  return Positive{*it->second.addresses, it->second.expires_at - now};
}

// Like lookup, but a negative entry also gives none.
std::optional<ForwarderCache::Positive> ForwarderCache::lookup_fresh_positive(
    const std::string& domain, runtime::Instant now) {
  auto r = lookup(domain, now);
  if (auto* p = std::get_if<Positive>(&r)) return std::move(*p);
  return std::nullopt;
}

// Keeps the entry for the TTL, held between 5 seconds and one hour: 2 s is kept for 5 s, 300 s
// stays 300 s, and 86400 s becomes 3600 s.
void ForwarderCache::insert_positive(const ShareKey& owner, const std::string& domain,
                                     std::vector<Ipv4Addr> addresses, runtime::Duration ttl,
                                     runtime::Instant now) {
  runtime::Duration life = ttl;
  // Compares whole seconds, so 4.9 s counts as 4 and is also raised to 5 s.
  if (std::chrono::duration_cast<std::chrono::seconds>(ttl) <= 4s)
    life = 5s;
  else if (ttl > 3600s)
    life = 3600s;
  insert(domain, Entry{owner, std::move(addresses), now + life});
}

// Without a hint, or with one above 15 seconds, the entry lives 15 seconds. Shorter hints are used
// but not below 5 seconds: 10 s stays 10 s, 3 s becomes 5 s.
void ForwarderCache::insert_negative(const ShareKey& owner, const std::string& domain,
                                     std::optional<runtime::Duration> hint, runtime::Instant now) {
  runtime::Duration life = 15s;
  if (hint && *hint <= 15s)
    life = std::chrono::duration_cast<std::chrono::seconds>(*hint) < 5s ? runtime::Duration(5s)
                                                                        : *hint;
  insert(domain, Entry{owner, std::nullopt, now + life});
}

void ForwarderCache::insert(const std::string& domain, Entry entry) {
  // Removing the old entry first keeps the counts right, also when the domain passes from one
  // owner to another, and puts a refreshed domain at the back of the order.
  remove(domain);
  // Copied because the entry is moved away on the next line and the owner is still needed for
  // counting and eviction.
  ShareKey owner = entry.owner;
  entries_.emplace(domain, std::move(entry));
  order_.push_back(domain);
  // The loop rereads this reference, and remove lowers the very same counter. It stays valid
  // because remove erases a counter only at zero, which the loop cannot reach as long as kPerOwner
  // is at least 1.
  auto& count = owner_counts_[owner];
  ++count;
  while (count > kPerOwner) {
    // Picks the owner's oldest insertion and passes over other owners' entries, so a peer asking
    // for many domains pushes out its own results and nobody else's. Lookups do not change the
    // order.
    auto it = std::find_if(order_.begin(), order_.end(), [&](const std::string& d) {
      auto e = entries_.find(d);
      return e != entries_.end() && e->second.owner == owner;
    });
    if (it == order_.end()) break;
    // Copied before the erase, since remove takes a reference and would otherwise read a destroyed
    // string.
    std::string victim = *it;
    order_.erase(it);
    remove(victim);
  }
}

// Keeps the three containers in step: the entry, its owner's count and its place in the order.
// Does nothing for an unknown domain. The argument must not refer to a string stored inside these
// containers, because they are erased from while it is still in use.
void ForwarderCache::remove(const std::string& domain) {
  if (auto it = entries_.find(domain); it != entries_.end()) {
    auto c = owner_counts_.find(it->second.owner);
    if (c != owner_counts_.end() && --c->second == 0) owner_counts_.erase(c);
    entries_.erase(it);
  }
  std::erase(order_, domain);
}

std::size_t ForwarderCache::owned_by(const ShareKey& owner) const {
  auto it = owner_counts_.find(owner);
  return it == owner_counts_.end() ? 0 : it->second;
}

// ---- wire -------------------------------------------------------------------------------------

namespace {

// A response header for `query`: its ID, opcode and RD, QR and RA set, and its first question.
dns::PktPtr response_to(const ldns_pkt* query, std::uint8_t rcode) {
  auto r = dns::new_message();
  ldns_pkt_set_id(r.get(), ldns_pkt_id(query));
  ldns_pkt_set_qr(r.get(), true);
  ldns_pkt_set_opcode(r.get(), ldns_pkt_get_opcode(query));
  ldns_pkt_set_rd(r.get(), ldns_pkt_rd(query));
  ldns_pkt_set_ra(r.get(), true);
  ldns_pkt_set_rcode(r.get(), rcode);
  // The question is cloned because the new packet takes ownership of what is pushed, while the
  // original stays with the query. A query without a question gives a response without one.
  const ldns_rr_list* q = ldns_pkt_question(query);
  if (q && ldns_rr_list_rr_count(q) > 0)
    ldns_pkt_push_rr(r.get(), LDNS_SECTION_QUESTION, ldns_rr_clone(ldns_rr_list_rr(q, 0)));
  return r;
}

// Uses 65535, the longest message a DNS length field can state; the tighter limit of a tunnel
// packet is applied beforehand by fit_answers.
std::expected<std::vector<std::uint8_t>, std::string> encode(const ldns_pkt* message) {
  std::vector<std::uint8_t> out;
  if (auto e = dns::encode_message(message, 65535, out); !e) return std::unexpected(e.error());
  return out;
}

// The NOERROR answer to `q` with as many of `records`, from the front, as fit `limit` bytes;
// records that do not fit are left out and TC tells the client so.
std::expected<std::vector<std::uint8_t>, std::string> encode_fitted(
    const ldns_pkt* q, const std::vector<dns::Record>& records, std::size_t limit) {
  // All records go in first and the surplus is then cut from the end, so the client gets the
  // leading ones in their order.
  auto r = response_to(q, dns::kRcodeNoError);
  for (const auto& record : records) dns::push_answer(r.get(), record);
  dns::fit_answers(r.get(), limit);
  return encode(r.get());
}

}  // namespace

// Answers with one A record per address, each owned by the name in the query's question, so the
// client sees its own spelling. An undecodable query or one without a question is an error, as
// there is no name to answer for.
std::expected<std::vector<std::uint8_t>, std::string> build_positive_answer(
    std::span<const std::uint8_t> query, const std::vector<Ipv4Addr>& addresses,
    std::uint64_t ttl_seconds, std::size_t room) {
  auto q = dns::decode_message(query);
  if (!q) return std::unexpected(q.error());
  auto question = dns::first_question(q->get());
  if (!question) return std::unexpected(std::string("query without question"));
  // Zero becomes 1: a cached entry with 900 ms left counts as 0 whole seconds and is sent with a
  // TTL of 1. Larger values are capped at what the 32-bit field holds.
  auto ttl = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(ttl_seconds, 1, 4294967295u));
  std::vector<dns::Record> records;
  for (const auto& a : addresses) records.push_back(dns::Record::a(question->name, ttl, a));
  return encode_fitted(q->get(), records, room);
}

// NOERROR with the question and no answers tells the client that the name exists but has no data
// of the asked type.
std::expected<std::vector<std::uint8_t>, std::string> build_empty_response(
    std::span<const std::uint8_t> query) {
  auto q = dns::decode_message(query);
  if (!q) return std::unexpected(q.error());
  return encode(response_to(q->get(), dns::kRcodeNoError).get());
}

std::expected<std::vector<std::uint8_t>, std::string> build_error_response(
    std::span<const std::uint8_t> query, std::uint8_t rcode) {
  // A decodable query gets its ID, opcode, RD flag and question echoed, so the client can match
  // the reply.
  if (auto q = dns::decode_message(query)) return encode(response_to(q->get(), rcode).get());
  // For an undecodable query the first two bytes still serve as the ID, as that is where a DNS
  // header keeps it; a shorter query gets ID 0. No question is echoed.
  auto r = dns::new_message();
  ldns_pkt_set_id(r.get(), query.size() >= 2 ? dns::read_u16(query, 0) : 0);
  ldns_pkt_set_qr(r.get(), true);
  ldns_pkt_set_ra(r.get(), true);
  ldns_pkt_set_rcode(r.get(), rcode);
  return encode(r.get());
}

std::expected<std::vector<std::uint8_t>, std::string> build_records_answer(
    std::span<const std::uint8_t> query, const std::vector<dns::Record>& records,
    std::size_t room) {
  // The size limit is the smaller of the tunnel's room and what the client accepts, the latter
  // raised to at least 512. With room for 1200 bytes, an EDNS size of 400 gives 512, and a query
  // without EDNS gives 1200, because 4096 exceeds the room.
  auto q = dns::decode_message(query);
  if (!q) return std::unexpected(q.error());
  // A client takes what the agent's own DNS service would send it: its EDNS size, or 4096 bytes
  // without EDNS.
  return encode_fitted(q->get(), records,
                       std::min(room, std::max<std::size_t>(512, dns::reply_size_limit(q->get()))));
}

std::expected<std::vector<std::uint8_t>, std::string> build_response_packet(
    const PeerDnsPacket& query, std::span<const std::uint8_t> message) {
  using tavrine_controller_api::ip::IpAddr;
  using tavrine_controller_api::ip::SocketAddr;
  // Source and destination are swapped: the reply comes from the service address and port 53 that
  // the client asked, and goes to the port it asked from. A client would not accept it from
  // another address.
  auto p =
      dns::build_ipv4_udp_packet(SocketAddr{IpAddr{query.destination_ip}, 53},
                                 SocketAddr{IpAddr{query.source_ip}, query.source_port}, message);
  if (!p) return std::unexpected(p.error().text);
  return std::move(*p);
}

// ---- request handling -------------------------------------------------------------------------

namespace {

// The most DNS message bytes one answer packet through the tunnel carries.
std::size_t packet_room(const ForwarderContext& context) {
  // An MTU no larger than the headers gives 0 instead of a difference below zero; every answer
  // record is then cut and the reply is marked truncated.
  return context.mtu > dns::kIpv4UdpHeaders ? context.mtu - dns::kIpv4UdpHeaders : 0;
}

std::string addresses_text(const std::vector<Ipv4Addr>& addresses) {
  std::vector<std::string> t;
  for (const auto& a : addresses) t.push_back(a.to_string());
  return fmt::format("[{}]", fmt::join(t, ", "));
}

// Wraps the message in a packet and hands it to the tunnel for the requesting peer. A failure to
// build the message, build the packet or queue it is logged and goes no further, so the client
// then receives no reply. The label names the outcome in the log lines.
void send_queued_dns_response(ForwarderContext& context, const ForwarderRequest& request,
                              std::string_view label,
                              std::expected<std::vector<std::uint8_t>, std::string> message) {
  // An error in the message is carried over as the packet's error, so one branch below reports
  // both.
  std::expected<std::vector<std::uint8_t>, std::string> packet =
      message
          ? build_response_packet(request.packet, *message)
          : std::expected<std::vector<std::uint8_t>, std::string>(std::unexpected(message.error()));
  if (!packet) {
    BASE_LOG_DEBUG(kLog, "Failed to build domain resource DNS response",
                   kv("error", packet.error()), kv("peer", request.peer.to_string()),
                   kv("domain", request.domain), kv("response_kind", label));
    return;
  }
  // Read now because the packet is moved into the tunnel event, and the last log line still needs
  // its length.
  const std::size_t len = packet->size();
  if (!context.tun_events || !netif::send_tun_device_event(*context.tun_events, request.peer,
                                                           quorel_proto::Bytes(std::move(*packet)),
                                                           request.reply_context)) {
    BASE_LOG_WARN(kLog, "Failed to queue domain resource DNS response",
                  kv("peer", request.peer.to_string()), kv("domain", request.domain),
                  kv("response_kind", label));
    return;
  }
  BASE_LOG_TRACE(kLog, "Queued domain resource DNS response to peer",
                 kv("peer", request.peer.to_string()), kv("domain", request.domain),
                 kv("response_kind", label),
                 kv("source_ip", request.packet.destination_ip.to_string()),
                 kv("destination_ip", request.packet.source_ip.to_string()), kv("packet_len", len));
}

// Asks the driver to forward the peer's traffic for this domain to the given addresses, each as a
// /32, and waits until that has been applied. True means applied; false means the event could not
// be sent, was dropped without a reply, or failed. An empty list is sent as well, so the driver
// also learns that a domain has no addresses.
runtime::Task<bool> emit_dynamic_forwarding_update(const std::vector<Ipv4Addr>& addresses,
                                                   const ForwarderRequest& request,
                                                   ForwarderContext& context) {
  std::vector<network::Ipv4Net> destinations;
  for (const auto& a : addresses) destinations.push_back(network::Ipv4Net{a, 32});
  BASE_LOG_TRACE(kLog, "Emitting dynamic domain-resource forwarding update",
                 kv("peer", request.peer.to_string()), kv("peer_ip", request.peer_ip.to_string()),
                 kv("network_url", request.network_url), kv("domain", request.domain),
                 kv("resource", request.pattern.to_string()),
                 kv("destinations", addresses_text(addresses)));
  auto url = base::Url::parse(request.network_url);
  // The sending half travels with the event. If the driver destroys it unanswered, the wait below
  // ends without a value, which is the cancelled case.
  auto [tx, rx] = runtime::oneshot::channel<CommandResult>();
  bool sent = false;
  if (url && context.driver_events)
    sent = context.driver_events
               ->send(DomainResourceResolved{*url, request.pattern, request.domain,
                                             std::move(destinations), request.peer, request.peer_ip,
                                             std::move(tx)})
               .has_value();
  if (!sent) {
    BASE_LOG_WARN(kLog, "Failed to queue dynamic domain-resource forwarding update",
                  kv("peer", request.peer.to_string()), kv("domain", request.domain));
    co_return false;
  }
  auto reply = co_await std::move(rx);
  if (!reply) {
    BASE_LOG_WARN(kLog, "Dynamic domain-resource forwarding apply was cancelled",
                  kv("peer", request.peer.to_string()), kv("domain", request.domain));
    co_return false;
  }
  if (!*reply) {
    BASE_LOG_WARN(kLog, "Dynamic domain-resource forwarding apply failed",
                  kv("peer", request.peer.to_string()), kv("domain", request.domain),
                  kv("error", reply->error().to_string()));
    co_return false;
  }
  co_return true;
}

}  // namespace

// Resolves one domain resource query: first from the cache, then from the upstream resolver, then
// from the cache again if the upstream failed. Whenever there is a result, positive or negative,
// the forwarding update must succeed before the reply goes out, so a client does not receive
// addresses that are not yet forwarded. Each path sends through `finish` and returns its label,
// such as "cached-positive" or "servfail".
runtime::Task<std::string> handle_domain_resource_request(ForwarderRequest& request,
                                                          ForwarderContext& context) {
  BASE_LOG_TRACE(kLog, "Handling domain resource DNS request", kv("peer", request.peer.to_string()),
                 kv("peer_ip", request.peer_ip.to_string()), kv("network_url", request.network_url),
                 kv("domain", request.domain));
  auto finish = [&](std::string label,
                    std::expected<std::vector<std::uint8_t>, std::string> message) {
    send_queued_dns_response(context, request, label, std::move(message));
    return label;
  };
  if (auto q = dns::decode_message(request.message); !q) {
    BASE_LOG_DEBUG(kLog, "Failed to decode queued domain resource DNS query",
                   kv("error", q.error()), kv("peer", request.peer.to_string()),
                   kv("domain", request.domain));
    co_return finish("formerr", build_error_response(request.message, dns::kRcodeFormErr));
  }
  ShareKey key{request.network_url, request.peer};
  // Holds the lock just while `fn` runs. The lookups and updates are awaited outside it, so a slow
  // upstream does not block other requests from using the cache.
  auto with_cache = [&](auto&& fn) {
    auto g = context.cache.lock();
    if (!g) base::fatal("DNS forwarder cache lock poisoned");
    return fn(**g);
  };
  auto applied = [&](const char* label, auto message) -> std::string {
    return finish(label, std::move(message));
  };
  // The client gets SERVFAIL rather than the addresses, so it can ask again later.
  auto apply_failed = [&] {
    return finish("apply-failed", build_error_response(request.message, dns::kRcodeServFail));
  };

  auto hit =
      with_cache([&](ForwarderCache& c) { return c.lookup(request.domain, runtime::now()); });
  if (auto* p = std::get_if<ForwarderCache::Positive>(&hit)) {
    BASE_LOG_TRACE(kLog, "Domain resource DNS positive cache hit",
                   kv("peer", request.peer.to_string()), kv("domain", request.domain),
                   kv("addresses", addresses_text(p->addresses)));
    // The update is repeated on a cache hit, because the cache is keyed by domain alone and the
    // entry may stem from another peer's query.
    if (!co_await emit_dynamic_forwarding_update(p->addresses, request, context))
      co_return apply_failed();
    // The client is told the time the cache entry has left, not the original TTL, so its copy does
    // not run much beyond ours.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(p->remaining).count();
    co_return applied("cached-positive", build_positive_answer(request.message, p->addresses,
                                                               static_cast<std::uint64_t>(secs),
                                                               packet_room(context)));
  }
  if (std::holds_alternative<ForwarderCache::Negative>(hit)) {
    BASE_LOG_TRACE(kLog, "Domain resource DNS negative cache hit",
                   kv("peer", request.peer.to_string()), kv("domain", request.domain));
    // An empty list stands for "no addresses", and must be applied like any other result.
    if (!co_await emit_dynamic_forwarding_update({}, request, context)) co_return apply_failed();
    co_return applied("cached-negative", build_empty_response(request.message));
  }

  Ipv4LookupResult looked;
  if (context.upstream)
    looked = co_await context.upstream->lookup_ipv4(request.domain);
  else
    looked.error = "DNS resolver configuration failed: no resolver";
  // An Addresses result with an empty list is not accepted here; it falls through to the negative
  // path.
  if (looked.kind == Ipv4LookupResult::Kind::Addresses && !looked.addresses.empty()) {
    BASE_LOG_TRACE(kLog, "Domain resource DNS upstream returned IPv4 addresses",
                   kv("peer", request.peer.to_string()), kv("domain", request.domain),
                   kv("addresses", addresses_text(looked.addresses)));
    // Cached before the update is applied, so after a failed apply the client's next query can
    // find the addresses here and retry just the update. The list is copied, as it is used again
    // below.
    with_cache([&](ForwarderCache& c) {
      c.insert_positive(key, request.domain, looked.addresses, looked.ttl, runtime::now());
      return 0;
    });
    if (!co_await emit_dynamic_forwarding_update(looked.addresses, request, context))
      co_return apply_failed();
    // The client gets the upstream's own TTL, not the adjusted cache life: with a TTL of 2 s the
    // entry is kept for 5 s but the answer says 2.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(looked.ttl).count();
    co_return applied("resolved-positive", build_positive_answer(request.message, looked.addresses,
                                                                 static_cast<std::uint64_t>(secs),
                                                                 packet_room(context)));
  }
  if (looked.kind != Ipv4LookupResult::Kind::Failed) {
    BASE_LOG_TRACE(kLog, "Domain resource DNS upstream returned no IPv4 addresses",
                   kv("peer", request.peer.to_string()), kv("domain", request.domain));
    // How long to remember the empty result: the TTL that came with an empty address list, or else
    // the upstream's negative TTL if it gave one. With neither, the cache uses its default.
    std::optional<runtime::Duration> hint;
    if (looked.kind == Ipv4LookupResult::Kind::Addresses)
      hint = looked.ttl;
    else if (looked.negative_ttl)
      hint = std::chrono::seconds(*looked.negative_ttl);
    with_cache([&](ForwarderCache& c) {
      c.insert_negative(key, request.domain, hint, runtime::now());
      return 0;
    });
    if (!co_await emit_dynamic_forwarding_update({}, request, context)) co_return apply_failed();
    co_return applied("resolved-empty", build_empty_response(request.message));
  }
  BASE_LOG_DEBUG(kLog, "Domain resource DNS upstream lookup failed", kv("error", looked.error),
                 kv("domain", request.domain));
  // The first lookup found nothing, but other tasks could run while this one awaited the upstream,
  // and one of them may have stored the same domain. Despite the label used below, an expired
  // entry is not served.
  auto fresh = with_cache(
      [&](ForwarderCache& c) { return c.lookup_fresh_positive(request.domain, runtime::now()); });
  if (fresh) {
    BASE_LOG_TRACE(kLog,
                   "Serving domain resource DNS response from positive cache after upstream "
                   "failure",
                   kv("peer", request.peer.to_string()), kv("domain", request.domain),
                   kv("addresses", addresses_text(fresh->addresses)));
    if (!co_await emit_dynamic_forwarding_update(fresh->addresses, request, context))
      co_return apply_failed();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(fresh->remaining).count();
    co_return applied("stale-positive", build_positive_answer(request.message, fresh->addresses,
                                                              static_cast<std::uint64_t>(secs),
                                                              packet_room(context)));
  }
  BASE_LOG_TRACE(kLog, "Serving domain resource DNS SERVFAIL after upstream failure without cache",
                 kv("peer", request.peer.to_string()), kv("domain", request.domain));
  co_return finish("servfail", build_error_response(request.message, dns::kRcodeServFail));
}

// Counts a failure and warns at most once a minute. The first failure warns at once, and the count
// restarts with each warning. With failures at 0, 20 and 70 seconds, the warnings come at 0 with a
// count of 1 and at 70 with a count of 2.
void record_exit_upstream_failure(ForwarderContext& context, const ForwarderRequest& request,
                                  std::string_view error) {
  BASE_LOG_DEBUG(kExitLog, "Exit-node DNS upstream lookup failed",
                 kv("network_url", request.network_url), kv("domain", request.domain),
                 kv("error", error));
  // The health record belongs to the shared context, so concurrent requests update it under this
  // lock.
  auto g = context.exit_health.lock();
  if (!g) base::fatal("exit upstream health");
  auto& health = **g;
  health.consecutive_failures += 1;
  const auto now = runtime::now();
  if (health.last_warned && now < *health.last_warned + 60s) return;
  health.last_warned = now;
  BASE_LOG_WARN(kExitLog,
                "Exit-node DNS upstream keeps failing; clients see SERVFAIL until it recovers",
                kv("network_url", request.network_url),
                kv("consecutive_failures", health.consecutive_failures));
  health.consecutive_failures = 0;
}

// Answers an exit-node query with whatever record type the client asked for. Unlike the domain
// resource path it neither uses the cache nor asks for a forwarding update; the upstream's result
// is translated straight into a reply.
runtime::Task<std::string> answer_exit_dns_query(ForwarderRequest& request,
                                                 ForwarderContext& context) {
  auto finish = [&](std::string label,
                    std::expected<std::vector<std::uint8_t>, std::string> message) {
    send_queued_dns_response(context, request, label, std::move(message));
    return label;
  };
  if (auto q = dns::decode_message(request.message); !q) {
    BASE_LOG_DEBUG(kExitLog, "Failed to decode queued exit-node DNS query", kv("error", q.error()),
                   kv("peer", request.peer.to_string()), kv("domain", request.domain));
    co_return finish("formerr", build_error_response(request.message, dns::kRcodeFormErr));
  }
  RecordLookupResult looked;
  if (context.upstream)
    looked = co_await context.upstream->lookup_records(request.domain, request.query_type);
  else
    looked.error = "DNS resolver configuration failed: no resolver";
  switch (looked.kind) {
    case RecordLookupResult::Kind::Records:
      BASE_LOG_TRACE(kExitLog, "Answering exit-node DNS query from the node's own resolvers",
                     kv("peer", request.peer.to_string()), kv("network_url", request.network_url),
                     kv("domain", request.domain), kv("query_type", request.query_type),
                     kv("records", looked.records.size()));
      co_return finish("exit-resolved",
                       build_records_answer(request.message, looked.records, packet_room(context)));
    // NXDOMAIN is a regular result here and does not count as an upstream failure; it merely
    // shares the builder that sets a response code.
    case RecordLookupResult::Kind::NxDomain:
      co_return finish("exit-nxdomain", build_error_response(request.message, dns::kRcodeNxDomain));
    case RecordLookupResult::Kind::NoData:
      co_return finish("exit-nodata", build_empty_response(request.message));
    // Leaves the switch so that the failure is recorded and answered with SERVFAIL below.
    case RecordLookupResult::Kind::Failed:
      break;
  }
  record_exit_upstream_failure(context, request, looked.error);
  co_return finish("exit-servfail", build_error_response(request.message, dns::kRcodeServFail));
}

// The returned lambda is a coroutine whose captured context lives in the lambda object, not in the
// coroutine's frame. The caller must therefore keep the lambda, and the request it gets by
// reference, alive until the task has finished; run_request does so by holding both as parameters.
ForwarderRequestHandler make_forwarder_request_handler(std::shared_ptr<ForwarderContext> context) {
  return [context](ForwarderRequest& request) -> runtime::Task<void> {
    if (request.kind == ForwarderRequest::Kind::Exit)
      (void)co_await answer_exit_dns_query(request, *context);
    else
      (void)co_await handle_domain_resource_request(request, *context);
  };
}

// ---- intake -----------------------------------------------------------------------------------

namespace {

// Builds an error reply to be sent directly, without the queue. If even that cannot be built, the
// outcome is Drop rather than a handover to the firewall.
PeerDnsOutcome immediate_error_response(std::span<const std::uint8_t> query,
                                        const PeerDnsPacket& packet, std::uint8_t rcode,
                                        const firewall::RouteContext& reply_context) {
  auto message = build_error_response(query, rcode);
  std::expected<std::vector<std::uint8_t>, std::string> built =
      message
          ? build_response_packet(packet, *message)
          : std::expected<std::vector<std::uint8_t>, std::string>(std::unexpected(message.error()));
  if (!built) {
    BASE_LOG_DEBUG(kLog, "Failed to build domain resource DNS error response",
                   kv("error", built.error()));
    return {PeerDnsOutcome::Kind::Drop, {}, {}};
  }
  BASE_LOG_TRACE(kLog, "Built immediate domain resource DNS error response",
                 kv("source_ip", packet.destination_ip.to_string()),
                 kv("destination_ip", packet.source_ip.to_string()), kv("response_code", rcode));
  return {PeerDnsOutcome::Kind::Respond, std::move(*built), reply_context};
}

// Admits the request under its peer's share and queues it; SERVFAIL at once when either fails.
PeerDnsOutcome enqueue_forwarder_request(const components::ForwardingSnapshot& snapshot,
                                         ForwarderRequest request,
                                         std::span<const std::uint8_t> query) {
  // These copies are needed after the request has been moved into submit, for the log lines and
  // the refusal reply. `query` still refers to the caller's packet and is unaffected by the move.
  const auto reply_context = request.reply_context;
  const auto packet = request.packet;
  const auto peer = request.peer;
  const auto network_url = request.network_url;
  const auto domain = request.domain;
  // A snapshot without a forwarder is treated like a closed queue.
  auto submitted = snapshot.forwarder ? snapshot.forwarder->submit(std::move(request))
                                      : DnsForwarder::Submit::Closed;
  switch (submitted) {
    case DnsForwarder::Submit::Queued:
      return {PeerDnsOutcome::Kind::Queued, {}, reply_context};
    case DnsForwarder::Submit::PeerLimit:
      BASE_LOG_WARN(kLog, "DNS forwarder request refused: peer exhausted its forwarder share",
                    kv("peer", peer.to_string()), kv("network_url", network_url),
                    kv("domain", domain), kv("cap", kForwarderPerPeer));
      break;
    case DnsForwarder::Submit::QueueFull:
    case DnsForwarder::Submit::Closed:
      BASE_LOG_WARN(kLog, "DNS forwarder queue is unavailable", kv("peer", peer.to_string()),
                    kv("domain", domain));
      break;
  }
  // Reached when the request was refused. Replying now spares the client from waiting for a
  // timeout.
  return immediate_error_response(query, packet, dns::kRcodeServFail, reply_context);
}

}  // namespace

// Decides what happens to one IPv4 packet from a peer. An outcome left at its defaults means the
// packet is not for this service and goes on to the firewall, which is also what a client without
// access gets. `header_len` is the length of the IPv4 header; the fixed offsets below assume at
// least its 20 basic bytes.
PeerDnsOutcome handle_peer_packet(const components::ForwardingSnapshot& snapshot,
                                  const network::PubKey& peer, std::span<const std::uint8_t> p,
                                  std::size_t header_len) {
  // The length is tested first, as the later reads rely on it. The 8 bytes are the UDP header,
  // protocol 17 is UDP, and the destination port sits 2 bytes into that header.
  if (p.size() < header_len + 8 || p[9] != 17 || dns::read_u16(p, header_len + 2) != 53) return {};
  // Bytes 12 and 16 of an IPv4 header hold the source and destination address.
  PeerDnsPacket packet{dns::read_ipv4(p, 12), dns::read_u16(p, header_len), dns::read_ipv4(p, 16)};
  auto payload = p.subspan(header_len + 8);
  BASE_LOG_TRACE(
      kLog, "Received peer DNS packet", kv("peer", peer.to_string()),
      kv("source_ip", packet.source_ip.to_string()), kv("source_port", packet.source_port),
      kv("destination_ip", packet.destination_ip.to_string()), kv("destination_port", 53));
  const auto dst = packet.destination_ip.to_u32();
  // Points into the snapshot, which outlives this call. An address may serve an exit service,
  // domain resources or both, so the entries are still examined when an exit is found.
  const components::ExitDnsService* exit = nullptr;
  for (const auto& e : snapshot.exit_services)
    if (e.gateway_ip == dst) {
      exit = &e;
      break;
    }
  if (!exit && std::none_of(snapshot.entries.begin(), snapshot.entries.end(),
                            [&](const auto& e) { return e.gateway_ip == dst; })) {
    BASE_LOG_TRACE(
        kLog, "Ignoring DNS packet: destination is not one of this node's DNS service IPs",
        kv("peer", peer.to_string()), kv("destination_ip", packet.destination_ip.to_string()),
        kv("resource_count", snapshot.entries.size()));
    return {};
  }
  auto q = dns::decode_message(payload);
  if (!q) {
    BASE_LOG_DEBUG(kLog, "Failed to decode domain resource DNS query; deferring to firewall",
                   kv("error", q.error()), kv("peer", peer.to_string()));
    return {};
  }
  auto question = dns::first_question(q->get());
  if (!question) {
    BASE_LOG_TRACE(kLog, "Domain resource DNS query without question; deferring to firewall",
                   kv("peer", peer.to_string()));
    return {};
  }
  // Brings the name into the normalised form in which patterns are matched and results are cached,
  // so different spellings of one name meet.
  std::string domain = tavrine_controller_api::normalize_dns_name(question->name.text());
  BASE_LOG_TRACE(kLog, "Decoded peer DNS query", kv("peer", peer.to_string()),
                 kv("source_ip", packet.source_ip.to_string()),
                 kv("gateway_ip", packet.destination_ip.to_string()), kv("domain", domain),
                 kv("query_type", question->type));
  // `matched` says that some resource at this address covers the domain, `chosen` that one of
  // those also admits this client. Keeping them apart lets a resource the client may not use still
  // count as a match.
  bool matched = false;
  const components::ForwardingEntry* chosen = nullptr;
  for (const auto& e : snapshot.entries) {
    if (e.gateway_ip != dst) continue;
    tavrine_controller_api::DomainPattern pattern{e.pattern_name, e.wildcard};
    if (!tavrine_controller_api::domain_pattern_matches(pattern, domain)) continue;
    matched = true;
    // Peer and source address must fit together. After a match that does not admit the client the
    // search goes on, as a later entry may cover the same domain and admit it.
    if (e.clients.contains(components::ForwarderClient{peer, packet.source_ip.to_u32()})) {
      chosen = &e;
      break;
    }
  }
  if (!matched && !exit) {
    BASE_LOG_TRACE(kLog, "Ignoring DNS packet: no domain resource matched",
                   kv("peer", peer.to_string()),
                   kv("gateway_ip", packet.destination_ip.to_string()), kv("domain", domain),
                   kv("query_type", question->type));
    return {};
  }
  // The exit service handles just those domains that no resource here covers. `exit` is set at
  // this point, because the case with neither has returned above.
  if (!matched) {
    if (!exit->entitled.contains(components::ForwarderClient{peer, packet.source_ip.to_u32()})) {
      BASE_LOG_TRACE(kLog, "Peer is not entitled to this node's exit DNS; deferring to firewall",
                     kv("peer", peer.to_string()), kv("peer_ip", packet.source_ip.to_string()),
                     kv("gateway_ip", packet.destination_ip.to_string()), kv("domain", domain),
                     kv("query_type", question->type));
      return {};
    }
    BASE_LOG_TRACE(kLog, "Queueing exit-node DNS query for resolution",
                   kv("peer", peer.to_string()), kv("peer_ip", packet.source_ip.to_string()),
                   kv("gateway_ip", packet.destination_ip.to_string()),
                   kv("query_type", question->type));
    // The payload is copied since the request outlives the caller's packet buffer. The pattern
    // stays empty, as exit handling does not read it.
    ForwarderRequest request{exit->network_url,
                             peer,
                             packet.source_ip,
                             domain,
                             std::vector<std::uint8_t>(payload.begin(), payload.end()),
                             {},
                             {},
                             packet,
                             exit->reply_context,
                             ForwarderRequest::Kind::Exit,
                             question->type};
    return enqueue_forwarder_request(snapshot, std::move(request), payload);
  }
  // A domain that belongs to a resource does not fall back to the exit service, even for a client
  // entitled to that service.
  if (!chosen) {
    BASE_LOG_TRACE(kLog, "Unauthorized domain resource DNS query; deferring to firewall",
                   kv("peer", peer.to_string()), kv("peer_ip", packet.source_ip.to_string()),
                   kv("gateway_ip", packet.destination_ip.to_string()), kv("domain", domain),
                   kv("query_type", question->type));
    return {};
  }
  // Domain resources are resolved to IPv4 addresses alone. An empty NOERROR reply, instead of an
  // error, tells the client that the name has no IPv6 address and leaves it free to use the A
  // record. It needs no upstream lookup and takes none of the peer's slots.
  if (question->type == dns::kTypeAaaa) {
    BASE_LOG_TRACE(kLog, "Answering domain resource DNS AAAA query with empty NOERROR response",
                   kv("peer", peer.to_string()), kv("domain", domain));
    auto message = build_empty_response(payload);
    std::expected<std::vector<std::uint8_t>, std::string> built =
        message ? build_response_packet(packet, *message)
                : std::expected<std::vector<std::uint8_t>, std::string>(
                      std::unexpected(message.error()));
    if (!built) {
      BASE_LOG_DEBUG(kLog, "Failed to build empty domain resource DNS response",
                     kv("error", built.error()));
      return {PeerDnsOutcome::Kind::Drop, {}, {}};
    }
    BASE_LOG_TRACE(kLog, "Built immediate domain resource DNS empty response",
                   kv("source_ip", packet.destination_ip.to_string()),
                   kv("destination_ip", packet.source_ip.to_string()));
    return {PeerDnsOutcome::Kind::Respond, std::move(*built), chosen->reply_context};
  }
  // Checked after authorisation, so this reply goes to clients admitted to the resource; others
  // were left to the firewall above.
  if (question->type != dns::kTypeA) {
    BASE_LOG_TRACE(kLog, "Rejecting unsupported domain resource DNS query type",
                   kv("peer", peer.to_string()), kv("domain", domain),
                   kv("query_type", question->type));
    return immediate_error_response(payload, packet, dns::kRcodeNotImp, chosen->reply_context);
  }
  BASE_LOG_TRACE(kLog, "Queueing domain resource DNS A query for resolution",
                 kv("peer", peer.to_string()), kv("peer_ip", packet.source_ip.to_string()),
                 kv("gateway_ip", packet.destination_ip.to_string()),
                 kv("network_url", chosen->network_url), kv("resource", chosen->domain),
                 kv("domain", domain));
  // Carries the pattern of the chosen resource, which the forwarding update later reports together
  // with the concrete domain. The message is copied because the packet belongs to the caller.
  ForwarderRequest request{
      chosen->network_url,
      peer,
      packet.source_ip,
      domain,
      std::vector<std::uint8_t>(payload.begin(), payload.end()),
      {},
      tavrine_controller_api::DomainPattern{chosen->pattern_name, chosen->wildcard},
      packet,
      chosen->reply_context};
  return enqueue_forwarder_request(snapshot, std::move(request), payload);
}

}  // namespace tavrine_agent::agent
