// The resolver of the agent's own network clients (the HTTP clients, the controller's session
// channel, the super-peer clients): the system resolver first, then DNS over HTTPS at one
// public service when the system fails or gives no address. The DoH client needs no DNS of its
// own: it reaches its endpoint's host at two fixed addresses.
//
// A `DnsFailover` is a cheap handle; all copies share one DoH client, built at the first
// failover query and kept (or its failure kept) for the life of the process. Any thread; the
// blocking calls belong on the runtime's blocking pool. Log target `tavrine_agent::dns_failover`.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_addr.hpp"
#include "base/url.hpp"
#include "runtime/task.hpp"
#include "tavrine-agent/http_client.hpp"

namespace tavrine_p2p::super_peer::client {
class FailoverResolver;
}

namespace tavrine_agent::dns_failover {

using AddressList = std::vector<base::IpAddr>;

inline constexpr std::string_view kDebugText = "DnsFailover(DNS4EU unfiltered, DoH)";
inline constexpr std::chrono::seconds kDohTimeout{5};

// The DoH endpoint and the two addresses its host is reached at (IPv4, then IPv6).
struct DohEndpoint {
  base::Url url;
  base::IpAddr v4, v6;
};

// The public service's unfiltered endpoint.
DohEndpoint default_doh_endpoint();
// `TAVRINE_DNS_FAILOVER_URL` (an https URL) and `TAVRINE_DNS_FAILOVER_ADDRS` (an IPv4 and an IPv6
// address, in that order, apart by white space or a comma), each the default's when unset. A value
// that does not read fails with a text that never quotes the URL's user name or password.
std::expected<DohEndpoint, std::string> doh_endpoint_from_env();

// The one host the DoH client may look up: the endpoint's own, answered with its two addresses;
// any other fails with "the pinned resolver only answers for the DoH endpoint".
class PinnedResolver {
 public:
  explicit PinnedResolver(DohEndpoint endpoint) : endpoint_(std::move(endpoint)) {}
  std::expected<AddressList, std::string> resolve(std::string_view host) const;

 private:
  DohEndpoint endpoint_;
};

// One HTTPS exchange of the DoH client (blocking).
using DohExchange = std::function<std::expected<http_client::HttpResponse, http_client::HttpError>(
    const http_client::HttpRequest&)>;
// The system's host lookup (blocking); an empty list is not a failure.
using SystemLookup = std::function<std::expected<AddressList, std::string>(const std::string&)>;

// getaddrinfo, in the order it answers, each address once.
std::expected<AddressList, std::string> system_lookup(const std::string& host);

// Where a DnsFailover gets its pieces: the system lookup and the DoH client's builder (called
// once, at the first failover query).
struct FailoverParts {
  SystemLookup system = system_lookup;
  std::function<std::expected<std::pair<std::string, DohExchange>, std::string>()> build_doh;
};

// The production DoH client over libcurl: the endpoint from the environment, the agent's TLS
// client configuration, 5 s per request, the pinned resolver, no redirects.
FailoverParts production_parts();

class DnsFailover {
 public:
  explicit DnsFailover(FailoverParts parts);
  // The process's one resolver over the production parts.
  static const DnsFailover& global();

  std::string_view debug_text() const { return kDebugText; }

  // System first, then DoH.
  std::expected<AddressList, std::string> resolve_blocking(const std::string& host) const;
  // DoH only: the A and AAAA queries at once, IPv4 addresses first. Fails with "DNS failover
  // resolver unavailable" (no DoH client), "not a DNS name: {}", or the A query's error, else the
  // AAAA query's, else "DNS failover returned no address".
  std::expected<AddressList, std::string> lookup_failover_blocking(const std::string& host) const;
  // "host:port" (the host possibly in square brackets) through DoH only; "not a host:port
  // connect string: {}" when it does not split.
  std::expected<std::vector<base::SocketAddr>, std::string> lookup_connect_string_blocking(
      const std::string& connect_string) const;

  runtime::Task<std::expected<AddressList, std::string>> resolve(std::string host) const;
  runtime::Task<std::expected<std::vector<base::SocketAddr>, std::string>> lookup_connect_string(
      std::string connect_string) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// One DoH query of `type` (A or AAAA) for `name`: the addresses of the answer section's A and
// AAAA records in answer order, nothing else of the answer looked at.
std::expected<AddressList, std::string> doh_query(const DohExchange& exchange,
                                                  const std::string& url, const std::string& name,
                                                  std::uint16_t type);

// Splits "host:port" at its last colon (port 0..65535, one leading "+" allowed), brackets
// dropped from the host; none when it does not split.
std::optional<std::pair<std::string, std::uint16_t>> split_connect_string(std::string_view s);

// The failover hook of the super-peer clients: connect strings through DoH only.
std::shared_ptr<tavrine_p2p::super_peer::client::FailoverResolver> super_peer_failover(
    DnsFailover failover);

// The HTTP clients' resolver hook over the process's resolver.
http_client::HostResolve http_resolve();

}  // namespace tavrine_agent::dns_failover
