#include "tavrine-p2p/super_peer/client/resolve.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>

#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "base/poison_mutex.hpp"
#include "runtime/core.hpp"
#include "runtime/time.hpp"

namespace tavrine_p2p::super_peer::client {

namespace {

constexpr std::string_view kLog = "tavrine_p2p::super_peer::client";
using base::log::kv;

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint16_t port = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return port;
}

// host and port of "host:port" / "[v6]:port"; none for another form.
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  auto port = parse_port(std::string_view(text).substr(colon + 1));
  if (!port) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  return std::pair{host, *port};
}

base::SocketAddr from_sockaddr(const sockaddr* sa) {
  base::SocketAddr out;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    base::Ipv4Addr v4;
    std::memcpy(v4.octets.data(), &in->sin_addr, 4);
    out.ip = v4;
    out.port = ntohs(in->sin_port);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    base::Ipv6Addr v6;
    std::memcpy(v6.octets.data(), &in6->sin6_addr, 16);
    out.ip = v6;
    out.port = ntohs(in6->sin6_port);
    out.flowinfo = ntohl(in6->sin6_flowinfo);
    out.scope_id = in6->sin6_scope_id;
  }
  return out;
}

class SystemResolver final : public HostResolver {
 public:
  ResolveOutcome lookup_blocking(const std::string& connect_addr) override {
    auto hp = split_host_port(connect_addr);
    if (!hp)
      return std::unexpected(ResolveError{ResolveError::Kind::InvalidInput,
                                          "invalid socket address"});
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    auto port = std::to_string(hp->second);
    if (int rc = ::getaddrinfo(hp->first.c_str(), port.c_str(), &hints, &res); rc != 0) {
      return std::unexpected(ResolveError{ResolveError::Kind::Other, ::gai_strerror(rc)});
    }
    AddressSet out;
    for (auto* ai = res; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6)
        out.insert(from_sockaddr(ai->ai_addr));
    }
    ::freeaddrinfo(res);
    return out;
  }
};

struct Store {
  base::PoisonMutex<std::map<std::string, AddressSet>> map{"last known super peer addresses"};
};
Store& store() {
  static Store s;
  return s;
}

}  // namespace

std::shared_ptr<HostResolver> system_host_resolver() {
  static auto r = std::make_shared<SystemResolver>();
  return r;
}

std::optional<base::SocketAddr> parse_socket_addr_literal(const std::string& connect_addr) {
  auto colon = connect_addr.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  auto port = parse_port(std::string_view(connect_addr).substr(colon + 1));
  if (!port) return std::nullopt;
  std::string host = connect_addr.substr(0, colon);
  base::SocketAddr out;
  out.port = *port;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    base::Ipv6Addr v6;
    if (::inet_pton(AF_INET6, host.c_str(), v6.octets.data()) != 1) return std::nullopt;
    out.ip = v6;
    return out;
  }
  base::Ipv4Addr v4;
  if (::inet_pton(AF_INET, host.c_str(), v4.octets.data()) != 1) return std::nullopt;
  out.ip = v4;
  return out;
}

runtime::Task<ResolveOutcome> resolve_super_peer_host(std::string connect_addr,
                                                      std::shared_ptr<FailoverResolver> failover,
                                                      std::shared_ptr<HostResolver> system) {
  ResolveOutcome sys;
  if (auto lit = parse_socket_addr_literal(connect_addr)) {
    sys = AddressSet{*lit};
  } else {
    if (!system) system = system_host_resolver();
    auto job = runtime::spawn_blocking(
        [system, connect_addr] { return system->lookup_blocking(connect_addr); });
    auto r = co_await runtime::timeout(kSystemLookupLimit, std::move(job));
    if (!r) {
      sys = std::unexpected(ResolveError{ResolveError::Kind::TimedOut, "DNS lookup timed out"});
    } else if (!*r) {
      sys = std::unexpected(ResolveError{ResolveError::Kind::Other, "DNS lookup was cancelled"});
    } else {
      sys = std::move(**r);
    }
  }
  if (!failover) co_return sys;
  if (sys && !sys->empty()) co_return sys;
  if (sys) {
    BASE_LOG_DEBUG(kLog, "system resolver returned no address; asking the failover resolver",
                   kv("host", connect_addr));
  } else {
    BASE_LOG_DEBUG(kLog, "system resolver failed; asking the failover resolver",
                   kv("host", connect_addr), kv("error", sys.error().text));
  }
  auto fo = co_await failover->lookup(connect_addr);
  if (fo && !fo->empty()) co_return fo;
  if (fo) {
    BASE_LOG_DEBUG(kLog, "failover resolver returned no address either", kv("host", connect_addr));
  } else {
    BASE_LOG_DEBUG(kLog, "failover resolver failed too", kv("host", connect_addr),
                   kv("error", fo.error().text));
  }
  co_return sys;
}

LastKnownAddresses& LastKnownAddresses::global() {
  static LastKnownAddresses g;
  return g;
}

std::optional<AddressSet> LastKnownAddresses::get(const std::string& connect_addr) {
  auto g = store().map.lock();
  if (!g) base::fatal(g.error().message());
  auto it = (*g)->find(connect_addr);
  if (it == (*g)->end()) return std::nullopt;
  return it->second;
}

void LastKnownAddresses::put(const std::string& connect_addr, const AddressSet& set) {
  auto g = store().map.lock();
  if (!g) base::fatal(g.error().message());
  (**g)[connect_addr] = set;
}

ResolveOutcome resolve_with_last_known(const std::string& connect_addr, ResolveOutcome outcome) {
  auto& s = LastKnownAddresses::global();
  if (outcome && !outcome->empty()) {
    s.put(connect_addr, *outcome);
    return outcome;
  }
  auto stored = s.get(connect_addr);
  if (!stored) return outcome;
  if (outcome) {
    BASE_LOG_DEBUG(kLog, "DNS lookup returned no address; using the last known addresses",
                   kv("host", connect_addr));
  } else {
    BASE_LOG_DEBUG(kLog, "DNS lookup failed; using the last known addresses",
                   kv("host", connect_addr), kv("error", outcome.error().text));
  }
  return *stored;
}

std::vector<base::SocketAddr> filter_by_socket_mode(const AddressSet& set,
                                                    endpoint::UdpSocketMode mode) {
  std::set<base::SocketAddr> out;
  for (const auto& a : set) {
    if (a.ip.is_v4()) {
      if (mode == endpoint::UdpSocketMode::Ipv4Only) out.insert(a);
      if (mode == endpoint::UdpSocketMode::DualStack) out.insert(base::v4_mapped(a));
    } else if (mode != endpoint::UdpSocketMode::Ipv4Only) {
      out.insert(base::SocketAddr{a.ip, a.port, 0, 0});
    }
  }
  return {out.begin(), out.end()};
}

bool counts_as_ipv4(const base::SocketAddr& a) { return a.ip.is_v4() || a.ip.v6().is_v4_mapped(); }

std::vector<base::SocketAddr> order_h2_addresses(std::vector<base::SocketAddr> list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return std::pair(counts_as_ipv4(a), a) < std::pair(counts_as_ipv4(b), b);
  });
  list.erase(std::unique(list.begin(), list.end()), list.end());
  for (auto& a : list) {
    if (!a.ip.is_v4() && a.ip.v6().is_v4_mapped()) {
      base::Ipv4Addr v4;
      std::copy(a.ip.v6().octets.begin() + 12, a.ip.v6().octets.end(), v4.octets.begin());
      a = base::SocketAddr{v4, a.port, 0, 0};
    }
  }
  return list;
}

}  // namespace tavrine_p2p::super_peer::client
