/*
 * Resolves host names with the system resolver and, when that fails or finds nothing, asks a
 * DNS-over-HTTPS server. The DoH client is built on first need, once for all copies of a resolver,
 * and it reaches its server through fixed addresses, so it depends on no other name lookup. A
 * failover lookup sends the A and AAAA queries side by side and merges their answers. The blocking
 * methods do the work; the coroutine versions run them on the runtime's blocking threads. The
 * hooks at the end plug this into the super peer client and the HTTP client.
 */
#include "tavrine-agent/dns_failover.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ldns/ldns.h>
#include <netdb.h>

#include <charconv>
#include <cstring>
#include <future>
#include <mutex>

#include "base/log/log.hpp"
#include "base/random.hpp"
#include "base/sockaddr.hpp"
#include "runtime/core.hpp"
#include "tavrine-agent/agent/env.hpp"
#include "tavrine-agent/network/credentials.hpp"
#include "tavrine-p2p/super_peer/client/resolve.hpp"

namespace tavrine_agent::dns_failover {
namespace {

using base::log::kv;

constexpr std::string_view kLog = "tavrine_agent::dns_failover";
constexpr std::string_view kUnavailable = "DNS failover resolver unavailable";
constexpr std::string_view kDefaultUrl = "https://unfiltered.joindns4.eu/dns-query";
constexpr std::string_view kDefaultV4 = "86.54.11.100";
constexpr std::string_view kDefaultV6 = "2a13:1001::86:54:11:100";

// Tries IPv4 and then IPv6; no text is valid as both. The copy is there because inet_pton needs a
// terminating zero, which a view does not promise. A host name or a short form such as "10.1"
// gives nothing.
std::optional<base::IpAddr> parse_ip(std::string_view text) {
  std::string t(text);
  base::Ipv4Addr v4;
  if (::inet_pton(AF_INET, t.c_str(), v4.octets.data()) == 1) return base::IpAddr{v4};
  base::Ipv6Addr v6;
  if (::inet_pton(AF_INET6, t.c_str(), v6.octets.data()) == 1) return base::IpAddr{v6};
  return std::nullopt;
}

std::string join_addrs(const AddressList& list) {
  std::string out;
  for (const auto& a : list) {
    if (!out.empty()) out += ", ";
    out += base::to_string(a);
  }
  return out;
}

// ldns_pkt_free releases the packet together with the records in it, so pointers taken from a
// packet end with its owner.
struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;

}  // namespace

// ---- settings -------------------------------------------------------------------------------

DohEndpoint default_doh_endpoint() {
  // The three values are dereferenced unchecked, so the constants above must stay parseable.
  return DohEndpoint{*base::Url::parse(kDefaultUrl), *parse_ip(kDefaultV4), *parse_ip(kDefaultV6)};
}

// Starts from the default and replaces what the environment names; an empty variable counts as
// unset. The two variables are independent: with only the URL set, the new host is contacted at
// the default addresses. A bad value is an error and does not fall back to the default.
std::expected<DohEndpoint, std::string> doh_endpoint_from_env() {
  DohEndpoint out = default_doh_endpoint();
  std::string url_text = agent::env::env_string("DNS_FAILOVER_URL", "");
  if (!url_text.empty()) {
    auto url = base::Url::parse(url_text);
    if (!url)
      return std::unexpected(
          fmt::format("TAVRINE_DNS_FAILOVER_URL is not a URL: {}", base::to_string(url.error())));
    // Plain http and a URL without a host are refused. The message shows the URL with its
    // credentials removed, since it can end up in a log.
    if (url->scheme() != "https" || url->host_kind() == base::UrlHostKind::kEmpty)
      return std::unexpected(
          fmt::format("TAVRINE_DNS_FAILOVER_URL is not an HTTPS URL: {}",
                      network::credentials::url_without_credentials(*url).first.href()));
    out.url = std::move(*url);
  }
  std::string addrs = agent::env::env_string("DNS_FAILOVER_ADDRS", "");
  if (!addrs.empty()) {
    std::vector<std::string> words;
    std::size_t i = 0;
    constexpr const char* kSeparators = " ,\t\r\n";
    while (i < addrs.size()) {
      auto b = addrs.find_first_not_of(kSeparators, i);
      if (b == std::string::npos) break;
      auto e = addrs.find_first_of(kSeparators, b);
      words.push_back(addrs.substr(b, e == std::string::npos ? std::string::npos : e - b));
      i = e == std::string::npos ? addrs.size() : e;
    }
    // Any number of words other than two leaves both values empty, so a wrong count, an unreadable
    // address and a swapped order all meet in the one check below.
    auto v4 = words.size() == 2 ? parse_ip(words[0]) : std::nullopt;
    auto v6 = words.size() == 2 ? parse_ip(words[1]) : std::nullopt;
    if (!v4 || !v6 || !v4->is_v4() || v6->is_v4())
      return std::unexpected(
          std::string("TAVRINE_DNS_FAILOVER_ADDRS must name an IPv4 and then an IPv6 address"));
    out.v4 = *v4;
    out.v6 = *v6;
  }
  return out;
}

// Answers for the endpoint's host name alone, compared exactly, and refuses all others. The DoH
// client thus never needs a DNS lookup of its own, which could fail for the very reason the
// failover is in use.
std::expected<AddressList, std::string> PinnedResolver::resolve(std::string_view host) const {
  if (host == endpoint_.url.hostname()) return AddressList{endpoint_.v4, endpoint_.v6};
  return std::unexpected(std::string("the pinned resolver only answers for the DoH endpoint"));
}

// ---- the pieces -----------------------------------------------------------------------------

std::expected<AddressList, std::string> system_lookup(const std::string& host) {
  addrinfo hints{};
  // The address family stays zero, which asks for IPv4 and IPv6 alike. Without a socket type,
  // getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0)
    return std::unexpected(std::string(::gai_strerror(rc)));
  AddressList out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    sockaddr_storage ss{};
    // ai_addr has a length that depends on its family; the copy gives from_sockaddr a full, zeroed
    // storage to read.
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    auto ip = base::from_sockaddr(ss).ip;
    // Drops duplicates but keeps the order of getaddrinfo, which sorts by preference.
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  ::freeaddrinfo(res);
  return out;
}

FailoverParts production_parts() {
  FailoverParts parts;
  // Nothing is read from the environment until this function runs, at the first failover lookup.
  // Other parts keep their defaults.
  parts.build_doh = []() -> std::expected<std::pair<std::string, DohExchange>, std::string> {
    auto endpoint = doh_endpoint_from_env();
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    auto client = http_client::build_http_client(
        kDohTimeout, http_client::build_tls_client_config(false), false, std::nullopt);
    if (!client) return std::unexpected(std::move(client.error()));
    // The first client serves only as a source of finished settings, TLS included; the one that is
    // used is built from the changed copy.
    http_client::HttpClientSettings s = (*client)->settings();
    // With redirects off, a 302 comes back as it is and doh_query reports its status. Following it
    // could lead to a host that the pinned resolver refuses. The body is marked binary because DNS
    // messages hold arbitrary bytes, zeros among them.
    s.max_redirects = 0;
    s.binary_body = true;
    // The resolver is copied into the lambda, because the settings outlive the local endpoint.
    s.resolve = [pinned = PinnedResolver(*endpoint)](const std::string& host) {
      return pinned.resolve(host);
    };
    auto doh = std::make_shared<const http_client::HttpClient>(std::move(s));
    BASE_LOG_DEBUG(
        kLog, "DNS failover resolver ready",
        kv("endpoint",
           std::string(network::credentials::url_without_credentials(endpoint->url).first.href())));
    // The exchange function shares ownership of the client and so keeps it alive for as long as
    // the function exists.
    return std::pair<std::string, DohExchange>{
        std::string(endpoint->url.href()),
        [doh](const http_client::HttpRequest& r) { return doh->send_blocking(r); }};
  };
  return parts;
}

// ---- the resolver ---------------------------------------------------------------------------

struct DnsFailover::Shared {
  FailoverParts parts;
  std::once_flag built;
  // Written only inside call_once and read only after it has returned, so it needs no lock.
  std::optional<std::pair<std::string, DohExchange>> doh;  // none: the build failed

  const std::pair<std::string, DohExchange>* client() {
    // Concurrent first callers wait for one build. A failed build is remembered as well: the
    // warning appears once, and later lookups report the resolver as unavailable without another
    // try. Only an exception from the builder would leave the flag unset.
    std::call_once(built, [this] {
      auto made = parts.build_doh ? parts.build_doh()
                                  : std::unexpected(std::string("no DoH client configured"));
      if (made) {
        doh = std::move(*made);
      } else {
        BASE_LOG_WARN(kLog,
                      "DNS failover resolver unavailable; the system resolver is the only one",
                      kv("error", made.error()));
      }
    });
    return doh ? &*doh : nullptr;
  }
};

// Copies of a DnsFailover share this state, so a copy made for a background job uses the same DoH
// client as the original.
DnsFailover::DnsFailover(FailoverParts parts) : shared_(std::make_shared<Shared>()) {
  shared_->parts = std::move(parts);
}

const DnsFailover& DnsFailover::global() {
  // Constructed on the first call, with concurrent callers waiting. The DoH client is not built
  // here but at the first lookup that needs it.
  static const DnsFailover failover(production_parts());
  return failover;
}

// A non-empty system answer is returned as it is, and no DoH query is made. Otherwise the system's
// error goes only to the debug log, and the caller gets the failover's result or error.
std::expected<AddressList, std::string> DnsFailover::resolve_blocking(
    const std::string& host) const {
  auto sys = shared_->parts.system(host);
  if (!sys) {
    BASE_LOG_DEBUG(kLog, "system resolver failed; asking DNS4EU", kv("host", host),
                   kv("error", sys.error()));
  } else if (sys->empty()) {
    BASE_LOG_DEBUG(kLog, "system resolver returned no address; asking DNS4EU", kv("host", host));
  } else {
    return sys;
  }
  return lookup_failover_blocking(host);
}

std::expected<AddressList, std::string> DnsFailover::lookup_failover_blocking(
    const std::string& host) const {
  const auto* doh = shared_->client();
  if (!doh) return std::unexpected(std::string(kUnavailable));
  // Parsed only to refuse a malformed name before anything is sent; the result is freed at once,
  // and doh_query parses the name again for each query.
  ldns_rdf* dname = nullptr;
  if (ldns_status st = ldns_str2rdf_dname(&dname, host.c_str()); st != LDNS_STATUS_OK)
    return std::unexpected(fmt::format("not a DNS name: {}", ldns_get_errorstr_by_id(st)));
  ldns_rdf_deep_free(dname);
  const auto& [url, exchange] = *doh;
  // AAAA runs on its own thread while A runs on this one, so queries of 40 ms and 60 ms take about
  // 60 ms together. The captures are references; they hold because the result is collected before
  // this function returns.
  auto aaaa = std::async(std::launch::async, [&exchange, &url, &host] {
    return doh_query(exchange, url, host, LDNS_RR_TYPE_AAAA);
  });
  auto a = doh_query(exchange, url, host, LDNS_RR_TYPE_A);
  auto b = aaaa.get();
  AddressList out;
  // A addresses come before AAAA, whichever query finished first. One failed query costs only its
  // own addresses and is logged.
  for (const auto* r : {&a, &b}) {
    if (*r) {
      out.insert(out.end(), (*r)->begin(), (*r)->end());
    } else {
      BASE_LOG_DEBUG(kLog, "DNS failover query failed", kv("host", host), kv("error", r->error()));
    }
  }
  if (!out.empty()) {
    BASE_LOG_DEBUG(kLog, "resolved through the DNS failover resolver", kv("host", host),
                   kv("addrs", join_addrs(out)));
    return out;
  }
  // Reached only without any address. The A error takes precedence, then the AAAA error; if A
  // succeeded with an empty list and AAAA failed, the caller sees the AAAA error. The last text is
  // for two successful, empty answers.
  if (!a) return std::unexpected(std::move(a.error()));
  if (!b) return std::unexpected(std::move(b.error()));
  return std::unexpected(std::string("DNS failover returned no address"));
}

// Splits at the last colon, so that the colons of an IPv6 host stay in the host: "[::1]:443" gives
// "::1" and 443. The host is not checked and may come out empty.
std::optional<std::pair<std::string, std::uint16_t>> split_connect_string(std::string_view s) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view port_text = s.substr(colon + 1);
  // from_chars takes no plus sign, so one is removed here: "+443" is port 443, while "++443" is
  // refused.
  if (!port_text.empty() && port_text.front() == '+') port_text.remove_prefix(1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text after the colon must be a number: "80x" stops early and fails the end check.
  // 65536 fits an unsigned int, so the range needs its own test before the cast to 16 bits.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535)
    return std::nullopt;
  std::string host(s.substr(0, colon));
  if (host.size() > 1 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return std::pair{std::move(host), static_cast<std::uint16_t>(port)};
}

// Goes straight to the failover without asking the system resolver. Every address found gets the
// same port, so a host with two addresses gives two entries, in the order of the lookup.
std::expected<std::vector<base::SocketAddr>, std::string>
DnsFailover::lookup_connect_string_blocking(const std::string& connect_string) const {
  auto split = split_connect_string(connect_string);
  if (!split)
    return std::unexpected(fmt::format("not a host:port connect string: {}", connect_string));
  auto addrs = lookup_failover_blocking(split->first);
  if (!addrs) return std::unexpected(std::move(addrs.error()));
  std::vector<base::SocketAddr> out;
  for (const auto& a : *addrs) {
    base::SocketAddr sa;
    sa.ip = a;
    sa.port = split->second;
    out.push_back(sa);
  }
  return out;
}

runtime::Task<std::expected<AddressList, std::string>> DnsFailover::resolve(
    std::string host) const {
  // The lookup can block on the network, so it runs on a blocking thread. The job owns a copy of
  // the resolver and of the host, and depends on neither this object nor the caller's string. An
  // empty result means that the job ended without delivering one.
  auto job = runtime::spawn_blocking([self = *this, host] { return self.resolve_blocking(host); });
  auto r = co_await std::move(job);
  if (!r) co_return std::unexpected(std::string("name resolution was dropped"));
  co_return std::move(*r);
}

runtime::Task<std::expected<std::vector<base::SocketAddr>, std::string>>
DnsFailover::lookup_connect_string(std::string connect_string) const {
  auto job = runtime::spawn_blocking([self = *this, s = std::move(connect_string)] {
    return self.lookup_connect_string_blocking(s);
  });
  auto r = co_await std::move(job);
  if (!r) co_return std::unexpected(std::string("name resolution was dropped"));
  co_return std::move(*r);
}

// ---- one query ------------------------------------------------------------------------------

std::expected<AddressList, std::string> doh_query(const DohExchange& exchange,
                                                  const std::string& url, const std::string& name,
                                                  std::uint16_t type) {
  // Ownership of dname passes to the query packet created next, so there is no free for it here.
  ldns_rdf* dname = nullptr;
  if (ldns_status st = ldns_str2rdf_dname(&dname, name.c_str()); st != LDNS_STATUS_OK)
    return std::unexpected(
        fmt::format("encoding the query failed: {}", ldns_get_errorstr_by_id(st)));
  PktPtr query(
      ldns_pkt_query_new(dname, static_cast<ldns_rr_type>(type), LDNS_RR_CLASS_IN, LDNS_RD));
  if (!query) return std::unexpected(std::string("encoding the query failed: out of memory"));
  ldns_pkt_set_id(query.get(), static_cast<std::uint16_t>(base::random_u32()));
  // ldns allocates this buffer; its bytes are copied into the request body before LDNS_FREE, as
  // the exchange needs them later.
  std::uint8_t* wire = nullptr;
  std::size_t wire_len = 0;
  if (ldns_status st = ldns_pkt2wire(&wire, query.get(), &wire_len); st != LDNS_STATUS_OK)
    return std::unexpected(
        fmt::format("encoding the query failed: {}", ldns_get_errorstr_by_id(st)));
  http_client::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/dns-message"},
                 {"Accept", "application/dns-message"}};
  req.body = std::string(reinterpret_cast<const char*>(wire), wire_len);
  LDNS_FREE(wire);
  auto resp = exchange(req);
  if (!resp) {
    // Tells an answer that broke off while its body was being read from a request that failed
    // before that.
    if (resp.error().kind == http_client::HttpError::Kind::ReadBody)
      return std::unexpected(fmt::format("reading the DoH answer failed: {}", resp.error().text));
    return std::unexpected(fmt::format("DoH request failed: {}", resp.error().text));
  }
  if (resp->status < 200 || resp->status > 299)
    return std::unexpected(fmt::format("DoH request answered {}", resp->status));
  ldns_pkt* raw = nullptr;
  const auto& body = resp->body;
  if (ldns_status st =
          ldns_wire2pkt(&raw, reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
      st != LDNS_STATUS_OK)
    return std::unexpected(
        fmt::format("decoding the answer failed: {}", ldns_get_errorstr_by_id(st)));
  PktPtr answer(raw);
  AddressList out;
  // Only the answer section is read. If it holds no fitting record the list is empty and the call
  // still succeeds, which leaves it to the caller to treat that as a failure.
  const ldns_rr_list* list = ldns_pkt_answer(answer.get());
  for (std::size_t i = 0; list && i < ldns_rr_list_rr_count(list); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(list, i);
    if (ldns_rr_rd_count(rr) < 1) continue;
    const ldns_rdf* rd = ldns_rr_rdf(rr, 0);
    // Records of other types are passed over, such as the CNAMEs that lead to the final name. The
    // size is checked as well as the type, because the copy takes exactly 4 bytes here and 16
    // below.
    if (ldns_rr_get_type(rr) == LDNS_RR_TYPE_A && ldns_rdf_size(rd) == 4) {
      base::Ipv4Addr v4;
      std::memcpy(v4.octets.data(), ldns_rdf_data(rd), 4);
      out.push_back(v4);
    } else if (ldns_rr_get_type(rr) == LDNS_RR_TYPE_AAAA && ldns_rdf_size(rd) == 16) {
      base::Ipv6Addr v6;
      std::memcpy(v6.octets.data(), ldns_rdf_data(rd), 16);
      out.push_back(v6);
    }
  }
  return out;
}

// ---- the hooks ------------------------------------------------------------------------------

namespace {

namespace spc = tavrine_p2p::super_peer::client;

// Adapts the resolver to the super peer client's interface. Failures of any sort become the kind
// Other with their text kept.
class SuperPeerFailover final : public spc::FailoverResolver {
 public:
  explicit SuperPeerFailover(DnsFailover f) : failover_(std::move(f)) {}
  std::string debug_text() const override { return std::string(kDebugText); }
  runtime::Task<spc::ResolveOutcome> lookup(std::string connect_addr) override {
    auto r = co_await failover_.lookup_connect_string(std::move(connect_addr));
    if (!r) co_return std::unexpected(spc::ResolveError{spc::ResolveError::Kind::Other, r.error()});
    co_return spc::AddressSet(r->begin(), r->end());
  }

 private:
  DnsFailover failover_;
};

}  // namespace

std::shared_ptr<spc::FailoverResolver> super_peer_failover(DnsFailover failover) {
  return std::make_shared<SuperPeerFailover>(std::move(failover));
}

// Every use of this hook goes through the process-wide resolver, and it blocks the calling thread.
// The DoH client has its own pinned hook instead, so a failover lookup does not lead back here.
http_client::HostResolve http_resolve() {
  return [](const std::string& host) { return DnsFailover::global().resolve_blocking(host); };
}

}  // namespace tavrine_agent::dns_failover
