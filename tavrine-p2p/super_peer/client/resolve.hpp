// Turning a super peer's connect address ("host:port") into socket addresses: the system
// resolver under a 10 s limit, then the failover resolver when that gave nothing, then the
// process-wide last known addresses when both gave nothing.
//
// Any task may call these; the store's lock is held only while one set is copied.
#pragma once

#include <memory>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/ip_addr.hpp"
#include "runtime/task.hpp"
#include "tavrine-p2p/endpoint/bind.hpp"

namespace tavrine_p2p::super_peer::client {

using AddressSet = std::set<base::SocketAddr>;

// An I/O error of a lookup: a kind and its display text.
struct ResolveError {
  enum class Kind { Other, TimedOut, InvalidInput } kind = Kind::Other;
  std::string text;
  friend bool operator==(const ResolveError&, const ResolveError&) = default;
};
using ResolveOutcome = std::expected<AddressSet, ResolveError>;

inline constexpr base::Duration kSystemLookupLimit = std::chrono::seconds(10);

// The operating system's host lookup of a connect address, as a blocking call (run on the
// runtime's blocking pool). Tests replace it.
class HostResolver {
 public:
  virtual ~HostResolver() = default;
  virtual ResolveOutcome lookup_blocking(const std::string& connect_addr) = 0;
};
// getaddrinfo.
std::shared_ptr<HostResolver> system_host_resolver();

// The failover (DNS-over-HTTPS) resolver the agent may hand every client.
class FailoverResolver {
 public:
  virtual ~FailoverResolver() = default;
  virtual std::string debug_text() const = 0;
  virtual runtime::Task<ResolveOutcome> lookup(std::string connect_addr) = 0;
};

// The socket address a literal connect address ("a.b.c.d:port", "[v6]:port") names.
std::optional<base::SocketAddr> parse_socket_addr_literal(const std::string& connect_addr);

// The system step (10 s limit, "DNS lookup timed out"), then the failover step.
runtime::Task<ResolveOutcome> resolve_super_peer_host(std::string connect_addr,
                                                      std::shared_ptr<FailoverResolver> failover,
                                                      std::shared_ptr<HostResolver> system);

// One process-wide map from connect-address text to the last non-empty set.
class LastKnownAddresses {
 public:
  static LastKnownAddresses& global();
  std::optional<AddressSet> get(const std::string& connect_addr);
  void put(const std::string& connect_addr, const AddressSet& set);
};

// Stores a non-empty answer; fills an empty or failed one from the store.
ResolveOutcome resolve_with_last_known(const std::string& connect_addr, ResolveOutcome outcome);

// Keeps the entries usable by the node's UDP socket, rebuilt without flow label and scope id
// (IPv4 as ::ffff:a.b.c.d on a dual-stack socket), ascending and without duplicates.
std::vector<base::SocketAddr> filter_by_socket_mode(const AddressSet& set,
                                                    endpoint::UdpSocketMode mode);

// Native IPv6 first, then IPv4 (mapped ones as plain IPv4), each ascending, without duplicates.
std::vector<base::SocketAddr> order_h2_addresses(std::vector<base::SocketAddr> list);

// True for IPv4 and for ::ffff:a.b.c.d.
bool counts_as_ipv4(const base::SocketAddr& a);

}  // namespace tavrine_p2p::super_peer::client
