#include "tavrine-p2p/util/portmapper/portmapper.hpp"

#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <natpmp.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "base/log/log.hpp"
#include "base/random.hpp"
#include "platform/ip_helper.hpp"
#include "tavrine-p2p/util/portmapper/pcp.hpp"

namespace tavrine_p2p::util::portmapper {
namespace {

constexpr std::string_view kLog = "tavrine_p2p::util::portmapper";
using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kLifetimeSeconds = 7200;
constexpr std::chrono::seconds kFirstRetry{30};
constexpr std::chrono::seconds kMaxRetry{300};
// How long one protocol exchange may take before the next protocol is tried.
constexpr std::chrono::milliseconds kExchangeBudget{4000};

enum class Kind { Pcp, NatPmp, Upnp };

struct Mapping {
  Kind kind;
  base::SocketAddr external;
  std::uint32_t lifetime = 0;  // seconds; 0: no expiry
  std::string upnp_control_url;
  std::string upnp_service;
  pcp::Nonce nonce{};
};

std::optional<base::Ipv4Addr> default_gateway_v4() {
  auto table = platform::ip_helper::get_ip_forward_table(platform::ip_helper::AddressFamily::Inet);
  if (!table) return std::nullopt;
  std::optional<std::pair<std::uint32_t, base::Ipv4Addr>> best;
  for (const auto& r : *table) {
    if (r.prefix_length != 0 || !r.next_hop || !r.next_hop->is_v4()) continue;
    if (!best || r.metric < best->first) best = {r.metric, r.next_hop->v4()};
  }
  if (!best) return std::nullopt;
  return best->second;
}

sockaddr_in to_sockaddr(const base::Ipv4Addr& ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, ip.octets.data(), 4);
  return sa;
}

// One PCP MAP exchange with retransmissions; none when the gateway does not answer in time.
std::optional<pcp::MapResponse> pcp_exchange(const base::Ipv4Addr& gw, std::uint16_t port,
                                             std::uint32_t lifetime, const pcp::Nonce& nonce,
                                             std::uint16_t suggested) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const sockaddr_in server = to_sockaddr(gw, pcp::kServerPort);
  std::optional<pcp::MapResponse> out;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    base::Ipv4Addr client;
    std::memcpy(client.octets.data(), &local.sin_addr, 4);
    const auto req = pcp::encode_map({lifetime, client, nonce, port, suggested, std::nullopt});
    const auto deadline = Clock::now() + kExchangeBudget;
    std::chrono::milliseconds wait{250};
    while (!out && Clock::now() < deadline) {
      (void)::send(fd, req.data(), req.size(), 0);
      const auto until = std::min(deadline, Clock::now() + wait);
      wait *= 2;
      while (!out && Clock::now() < until) {
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
        timeval tv{static_cast<time_t>(left.count() / 1000000),
                   static_cast<suseconds_t>(left.count() % 1000000)};
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        if (::select(fd + 1, &set, nullptr, nullptr, &tv) <= 0) break;
        std::uint8_t buf[1100];
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        auto r = pcp::decode_map_response(std::span(buf, static_cast<std::size_t>(n)));
        if (r && r->nonce == nonce && r->internal_port == port) out = r;
      }
    }
  }
  ::close(fd);
  return out;
}

std::optional<Mapping> map_pcp(std::uint16_t port, std::uint16_t suggested) {
  auto gw = default_gateway_v4();
  if (!gw) return std::nullopt;
  Mapping m{Kind::Pcp, {}, 0, {}, {}, {}};
  base::random_bytes(m.nonce);
  auto r = pcp_exchange(*gw, port, kLifetimeSeconds, m.nonce, suggested);
  if (!r) return std::nullopt;
  if (r->result != 0) {
    BASE_LOG_DEBUG(kLog, "PCP refused the mapping", base::log::kv("result", r->result));
    return std::nullopt;
  }
  m.external = base::SocketAddr{r->external_ip, r->external_port};
  m.lifetime = r->lifetime;
  return m;
}

// Waits for libnatpmp's answer within the exchange budget.
std::optional<natpmpresp_t> natpmp_wait(natpmp_t& n) {
  const auto deadline = Clock::now() + kExchangeBudget;
  natpmpresp_t resp{};
  for (;;) {
    timeval tv{};
    if (getnatpmprequesttimeout(&n, &tv) < 0) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec) > left) {
      tv = timeval{static_cast<time_t>(left.count() / 1000000),
                   static_cast<suseconds_t>(left.count() % 1000000)};
    }
    fd_set set;
    FD_ZERO(&set);
    FD_SET(n.s, &set);
    ::select(n.s + 1, &set, nullptr, nullptr, &tv);
    const int r = readnatpmpresponseorretry(&n, &resp);
    if (r == NATPMP_TRYAGAIN) continue;
    if (r < 0) return std::nullopt;
    return resp;
  }
}

std::optional<Mapping> map_natpmp(std::uint16_t port, std::uint16_t suggested,
                                  std::uint32_t lifetime = kLifetimeSeconds) {
  // The gateway from our own route reading: the library's reads the process's namespace, not
  // the calling thread's.
  auto gw = default_gateway_v4();
  if (!gw) return std::nullopt;
  in_addr_t forced;
  std::memcpy(&forced, gw->octets.data(), 4);
  natpmp_t n;
  if (initnatpmp(&n, 1, forced) < 0) return std::nullopt;
  std::optional<Mapping> out;
  if (sendpublicaddressrequest(&n) >= 0) {
    if (auto pub = natpmp_wait(n); pub && pub->type == NATPMP_RESPTYPE_PUBLICADDRESS) {
      base::Ipv4Addr ext;
      std::memcpy(ext.octets.data(), &pub->pnu.publicaddress.addr, 4);
      if (sendnewportmappingrequest(&n, NATPMP_PROTOCOL_UDP, port, suggested, lifetime) >= 0) {
        if (auto m = natpmp_wait(n); m && m->type == NATPMP_RESPTYPE_UDPPORTMAPPING) {
          out = Mapping{Kind::NatPmp,
                        base::SocketAddr{ext, m->pnu.newportmapping.mappedpublicport},
                        m->pnu.newportmapping.lifetime,
                        {},
                        {},
                        {}};
        }
      }
    }
  }
  closenatpmp(&n);
  return out;
}

std::optional<Mapping> map_upnp(std::uint16_t port, std::uint16_t suggested) {
  int error = 0;
  UPNPDev* devs = upnpDiscover(2000, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
  if (!devs) return std::nullopt;
  UPNPUrls urls{};
  IGDdatas data{};
  char lan[64] = {};
  std::optional<Mapping> out;
  if (UPNP_GetValidIGD(devs, &urls, &data, lan, sizeof(lan)) == 1) {
    char ext[40] = {};
    base::Ipv4Addr ext_ip;
    if (UPNP_GetExternalIPAddress(urls.controlURL, data.first.servicetype, ext) == 0 &&
        ::inet_pton(AF_INET, ext, ext_ip.octets.data()) == 1) {
      const std::string in_port = std::to_string(port);
      const std::string ext_port = std::to_string(suggested);
      const std::string lease = std::to_string(kLifetimeSeconds);
      const int r =
          UPNP_AddPortMapping(urls.controlURL, data.first.servicetype, ext_port.c_str(),
                              in_port.c_str(), lan, "tavrine", "UDP", nullptr, lease.c_str());
      if (r == 0) {
        out = Mapping{Kind::Upnp,
                      base::SocketAddr{ext_ip, suggested},
                      kLifetimeSeconds,
                      urls.controlURL,
                      data.first.servicetype,
                      {}};
      } else {
        BASE_LOG_DEBUG(kLog, "UPnP refused the mapping", base::log::kv("code", r));
      }
    }
    FreeUPNPUrls(&urls);
  }
  freeUPNPDevlist(devs);
  return out;
}

void unmap(const Mapping& m, std::uint16_t port) {
  switch (m.kind) {
    case Kind::Pcp:
      if (auto gw = default_gateway_v4()) (void)pcp_exchange(*gw, port, 0, m.nonce, 0);
      break;
    case Kind::NatPmp:
      (void)map_natpmp(port, 0, 0);
      break;
    case Kind::Upnp: {
      const std::string ext_port = std::to_string(m.external.port);
      UPNP_DeletePortMapping(m.upnp_control_url.c_str(), m.upnp_service.c_str(), ext_port.c_str(),
                             "UDP", nullptr);
      break;
    }
  }
}

struct Shared {
  explicit Shared(Protocols p) : protocols(p) {}
  const Protocols protocols;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::uint16_t> port;  // guarded by mu
  bool port_changed = false;          // guarded by mu
  bool stop = false;                  // guarded by mu
  std::pair<runtime::watch::Sender<ExternalAddress>, runtime::watch::Receiver<ExternalAddress>>
      watch = runtime::watch::channel<ExternalAddress>(ExternalAddress());
};

void publish(Shared& s, const ExternalAddress& value) {
  s.watch.first.send_if_modified([&](ExternalAddress& cur) {
    if (cur == value) return false;
    cur = value;
    return true;
  });
}

std::optional<Mapping> try_map(const Protocols& p, std::uint16_t port, std::uint16_t suggested) {
  if (p.pcp) {
    if (auto m = map_pcp(port, suggested)) return m;
  }
  if (p.natpmp) {
    if (auto m = map_natpmp(port, suggested)) return m;
  }
  if (p.upnp) {
    if (auto m = map_upnp(port, suggested)) return m;
  }
  return std::nullopt;
}

void run(std::shared_ptr<Shared> s) {
  std::optional<Mapping> mapping;
  std::uint16_t mapped_port = 0;
  auto retry = kFirstRetry;
  std::unique_lock lock(s->mu);
  for (;;) {
    s->cv.wait(lock, [&] { return s->stop || s->port; });
    if (s->stop) break;
    const std::uint16_t port = *s->port;
    s->port_changed = false;
    lock.unlock();
    if (mapping && mapped_port != port) {
      unmap(*mapping, mapped_port);
      mapping.reset();
    }
    // A renewal asks for the external port it holds; a first mapping for the local port.
    auto next = try_map(s->protocols, port, mapping ? mapping->external.port : port);
    Clock::duration pause;
    if (next) {
      if (!mapping || mapping->external != next->external) {
        BASE_LOG_DEBUG(kLog, "Port mapped",
                       base::log::kv("external", base::to_string(next->external)));
      }
      mapping = std::move(next);
      mapped_port = port;
      publish(*s, mapping->external);
      retry = kFirstRetry;
      pause = mapping->lifetime
                  ? std::chrono::seconds(std::max<std::uint32_t>(mapping->lifetime / 2, 30))
                  : std::chrono::seconds(kLifetimeSeconds / 2);
    } else {
      mapping.reset();
      publish(*s, std::nullopt);
      pause = retry;
      retry = std::min(retry * 2, kMaxRetry);
    }
    lock.lock();
    s->cv.wait_for(lock, pause, [&] { return s->stop || s->port_changed; });
    if (s->stop) break;
  }
  lock.unlock();
  if (mapping) unmap(*mapping, mapped_port);
  publish(*s, std::nullopt);
}

class PortMapper final : public PortMappingClient {
 public:
  explicit PortMapper(Protocols p) : shared_(std::make_shared<Shared>(p)) {
    std::thread(run, shared_).detach();
  }
  ~PortMapper() override {
    std::lock_guard lock(shared_->mu);
    shared_->stop = true;
    shared_->cv.notify_all();
  }
  runtime::watch::Receiver<ExternalAddress> external_address() override {
    return shared_->watch.first.subscribe();
  }
  void set_local_port(std::uint16_t port) override {
    std::lock_guard lock(shared_->mu);
    shared_->port = port;
    shared_->port_changed = true;
    shared_->cv.notify_all();
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::unique_ptr<PortMappingClient> make_port_mapper(Protocols protocols) {
  return std::make_unique<PortMapper>(protocols);
}

}  // namespace tavrine_p2p::util::portmapper
