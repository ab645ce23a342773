#include "tavrine-p2p/util/portmapper/portmapper.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <natpmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/log/log.hpp"
#include "base/random.hpp"
#include "platform/ip_helper.hpp"
#include "tavrine-p2p/util/portmapper/pcp.hpp"
#include "tavrine-p2p/util/portmapper/ssdp.hpp"

namespace tavrine_p2p::util::portmapper {
namespace {

constexpr std::string_view kLog = "tavrine_p2p::util::portmapper";
using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kLifetimeSeconds = 7200;
constexpr std::chrono::seconds kFirstRetry{30};
constexpr std::chrono::seconds kMaxRetry{300};
// How long one protocol exchange may take before the next protocol is tried.
constexpr std::chrono::milliseconds kExchangeBudget{4000};
// The library's own discovery wait, for the search that decides whether it is asked at all.
constexpr std::chrono::milliseconds kSsdpWait{2000};
// UPnP: a discovery of 2 s, then HTTP requests to the gateway of up to 5 s each.
constexpr std::chrono::milliseconds kUpnpBudget{30000};
// The deletion at stop is one request, and the agent's stop waits for it.
constexpr std::chrono::milliseconds kUpnpDeleteBudget{6000};

enum class Kind { Pcp, NatPmp, Upnp };

// Where a mapping was made: the gateway that holds it and this host's address towards it. A
// mapping made elsewhere says nothing about the network the host is on now.
struct Route {
  base::Ipv4Addr gateway;
  base::Ipv4Addr local;
  friend bool operator==(const Route&, const Route&) = default;
};

struct Mapping {
  Kind kind;
  Route route;
  base::SocketAddr external;
  std::uint32_t lifetime = 0;  // seconds; 0: no expiry
  std::string upnp_control_url;
  std::string upnp_service;
  // PCP: the nonce that names this mapping at the server; every renewal repeats it.
  pcp::Nonce nonce{};
  // PCP and NAT-PMP: the server's epoch at the last answer, and when it came.
  std::uint32_t epoch = 0;
  Clock::time_point answered{};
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

// Waits until `fd` has something to read or `until` passes. poll, not select: the service's
// descriptors go past what a select set holds (a gateway's flows), and FD_SET on such a number
// writes past the set.
bool wait_readable(int fd, Clock::time_point until) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

// The gateway of the default route and the local address the host reaches it from; none
// without an IPv4 default route.
std::optional<Route> current_route() {
  auto gw = default_gateway_v4();
  if (!gw) return std::nullopt;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<Route> out;
  const sockaddr_in server = to_sockaddr(*gw, pcp::kServerPort);
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    Route r{*gw, {}};
    std::memcpy(r.local.octets.data(), &local.sin_addr, 4);
    out = r;
  }
  ::close(fd);
  return out;
}

// One PCP MAP exchange with retransmissions; none when the gateway does not answer in time.
std::optional<pcp::MapResponse> pcp_exchange(const Route& route, std::uint16_t port,
                                             std::uint32_t lifetime, const pcp::Nonce& nonce,
                                             std::uint16_t suggested) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const sockaddr_in server = to_sockaddr(route.gateway, pcp::kServerPort);
  std::optional<pcp::MapResponse> out;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) == 0) {
    const auto req = pcp::encode_map({lifetime, route.local, nonce, port, suggested, std::nullopt});
    const auto deadline = Clock::now() + kExchangeBudget;
    std::chrono::milliseconds wait{250};
    while (!out && Clock::now() < deadline) {
      (void)::send(fd, req.data(), req.size(), 0);
      const auto until = std::min(deadline, Clock::now() + wait);
      wait *= 2;
      while (!out && Clock::now() < until) {
        if (!wait_readable(fd, until)) break;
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

// A new mapping, or the renewal of `held` with its nonce (a server refuses a renewal under
// another nonce: RFC 6887 section 11.5).
std::optional<Mapping> map_pcp(const Route& route, std::uint16_t port, std::uint16_t suggested,
                               const Mapping* held) {
  Mapping m{Kind::Pcp, route, {}, 0, {}, {}, {}, 0, {}};
  if (held && held->kind == Kind::Pcp)
    m.nonce = held->nonce;
  else
    base::random_bytes(m.nonce);
  auto r = pcp_exchange(route, port, kLifetimeSeconds, m.nonce, suggested);
  if (!r) return std::nullopt;
  if (r->result != 0) {
    BASE_LOG_DEBUG(kLog, "PCP refused the mapping", base::log::kv("result", r->result));
    return std::nullopt;
  }
  m.external = base::SocketAddr{r->external_ip, r->external_port};
  m.lifetime = r->lifetime;
  m.epoch = r->epoch;
  m.answered = Clock::now();
  return m;
}

// Waits for libnatpmp's answer within the exchange budget.
std::optional<natpmpresp_t> natpmp_wait(natpmp_t& n) {
  const auto deadline = Clock::now() + kExchangeBudget;
  natpmpresp_t resp{};
  for (;;) {
    timeval tv{};
    if (getnatpmprequesttimeout(&n, &tv) < 0) return std::nullopt;
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    const auto retry =
        now + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
    (void)wait_readable(n.s, std::min(deadline, retry));
    const int r = readnatpmpresponseorretry(&n, &resp);
    if (r == NATPMP_TRYAGAIN) continue;
    if (r < 0) return std::nullopt;
    return resp;
  }
}

std::optional<Mapping> map_natpmp(const Route& route, std::uint16_t port, std::uint16_t suggested,
                                  std::uint32_t lifetime = kLifetimeSeconds) {
  // The gateway from our own route reading: the library's reads the process's namespace, not
  // the calling thread's.
  in_addr_t forced;
  std::memcpy(&forced, route.gateway.octets.data(), 4);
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
                        route,
                        base::SocketAddr{ext, m->pnu.newportmapping.mappedpublicport},
                        m->pnu.newportmapping.lifetime,
                        {},
                        {},
                        {},
                        m->epoch,
                        Clock::now()};
        }
      }
    }
  }
  closenatpmp(&n);
  return out;
}

// What a call of the UPnP library returned (none when its child did not finish), and what the
// library wrote on its standard error meanwhile.
struct Quiet {
  std::optional<std::string> value;
  std::string output;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Runs `f` in a child process whose standard error is a pipe and hands back the bytes it
// returned: the UPnP library reports its socket errors with perror and fprintf(stderr), which
// must not land in the agent's stderr (the service's journal), and only a process of its own can
// point descriptor 2 elsewhere without taking it from the agent's other threads. The child
// inherits this thread's network namespace, keeps no other descriptor of ours, and is killed
// when it takes longer than `budget`.
template <typename F>
Quiet run_quietly(F&& f, std::chrono::milliseconds budget) {
  Quiet out;
  int result[2];
  int errors[2];
  if (::pipe2(result, O_CLOEXEC) != 0) return out;
  if (::pipe2(errors, O_CLOEXEC) != 0) {
    ::close(result[0]);
    ::close(result[1]);
    return out;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only this thread lives on in the child, and it leaves by _exit: none of the parent's exit
    // work runs twice. Moved above 9 first, so that neither copy lands on the other's number.
    const int err = ::fcntl(errors[1], F_DUPFD, 10);
    const int res = ::fcntl(result[1], F_DUPFD, 10);
    if (err < 0 || res < 0 || ::dup2(err, STDERR_FILENO) < 0 || ::dup2(res, 3) < 0) ::_exit(1);
    ::close_range(4, ~0U, 0);
    int status = 1;
    try {
      status = write_all(3, f()) ? 0 : 1;
    } catch (...) {
    }
    ::_exit(status);
  }
  ::close(result[1]);
  ::close(errors[1]);
  if (pid < 0) {
    ::close(result[0]);
    ::close(errors[0]);
    return out;
  }
  std::string value;
  pollfd fds[2] = {{result[0], POLLIN, 0}, {errors[0], POLLIN, 0}};
  const auto deadline = Clock::now() + budget;
  bool finished = false;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    const int r = ::poll(fds, 2, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    for (auto& p : fds) {
      if (p.fd < 0 || !p.revents) continue;
      char buf[512];
      const ssize_t n = ::read(p.fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(p.fd);
        p.fd = -1;
        continue;
      }
      std::string& into = &p == &fds[0] ? value : out.output;
      if (&p == &fds[0] || into.size() < 4096) into.append(buf, static_cast<std::size_t>(n));
    }
    finished = fds[0].fd < 0 && fds[1].fd < 0;
  }
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  if (!finished) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (finished && WIFEXITED(status) && WEXITSTATUS(status) == 0) out.value = std::move(value);
  return out;
}

// The library's first line, for our own log.
std::string first_line(const std::string& text) {
  auto end = text.find('\n');
  return text.substr(0, end);
}

// Maps the port over UPnP, in the child of run_quietly. What it made goes back as bytes: the
// external address's four octets, the control URL, a NUL and the service type; none when it
// made no mapping.
std::string map_upnp_loud(std::uint16_t port, std::uint16_t suggested) {
  int error = 0;
  UPNPDev* devs = upnpDiscover(2000, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
  if (!devs) return {};
  UPNPUrls urls{};
  IGDdatas data{};
  char lan[64] = {};
  std::string out;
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
        out.assign(reinterpret_cast<const char*>(ext_ip.octets.data()), ext_ip.octets.size());
        out.append(urls.controlURL).push_back('\0');
        out.append(data.first.servicetype);
      }
    }
    FreeUPNPUrls(&urls);
  }
  freeUPNPDevlist(devs);
  return out;
}

// The mapping that map_upnp_loud's bytes describe.
std::optional<Mapping> upnp_mapping(const Route& route, std::uint16_t suggested,
                                    std::string_view bytes) {
  base::Ipv4Addr ext_ip;
  const auto nul = bytes.find('\0', ext_ip.octets.size());
  if (bytes.size() < ext_ip.octets.size() || nul == std::string_view::npos) return std::nullopt;
  std::memcpy(ext_ip.octets.data(), bytes.data(), ext_ip.octets.size());
  return Mapping{Kind::Upnp,
                 route,
                 base::SocketAddr{ext_ip, suggested},
                 kLifetimeSeconds,
                 std::string(bytes.substr(ext_ip.octets.size(), nul - ext_ip.octets.size())),
                 std::string(bytes.substr(nul + 1)),
                 {},
                 0,
                 Clock::now()};
}

void unmap(const Mapping& m, std::uint16_t port) {
  switch (m.kind) {
    case Kind::Pcp:
      (void)pcp_exchange(m.route, port, 0, m.nonce, 0);
      break;
    case Kind::NatPmp:
      (void)map_natpmp(m.route, port, 0, 0);
      break;
    case Kind::Upnp: {
      const std::string ext_port = std::to_string(m.external.port);
      (void)run_quietly(
          [&] {
            (void)UPNP_DeletePortMapping(m.upnp_control_url.c_str(), m.upnp_service.c_str(),
                                         ext_port.c_str(), "UDP", nullptr);
            return std::string();
          },
          kUpnpDeleteBudget);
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
  bool requested = false;             // guarded by mu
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

// The mapping state of the worker thread: what it holds, where, and when it acts next.
class Worker {
 public:
  explicit Worker(Shared& s) : s_(s) {}

  // When the worker next acts without being asked.
  Clock::time_point next_due() const { return mapping_ ? renew_at_ : retry_at_; }

  // One round: follow the network, then map, renew or wait. `requested`: the endpoint asked.
  void step(std::uint16_t port, bool requested) {
    const auto now = Clock::now();
    const auto route = current_route();
    if (mapping_ && route != mapping_->route) {
      // The host moved: the old router's address is no candidate any more, now.
      BASE_LOG_DEBUG(kLog, "The network changed; withdrawing the port mapping",
                     base::log::kv("external", base::to_string(mapping_->external)));
      mapping_.reset();
      publish(s_, std::nullopt);
    }
    if (mapping_ && mapped_port_ != port) {
      unmap(*mapping_, mapped_port_);
      mapping_.reset();
      publish(s_, std::nullopt);
    }
    const bool moved = route != last_route_;
    last_route_ = route;
    if (moved) retry_ = kFirstRetry;
    if (!route) {
      publish(s_, std::nullopt);
      if (!no_route_logged_) {
        BASE_LOG_DEBUG(kLog, "No IPv4 default gateway; port mapping waits for one");
        no_route_logged_ = true;
      }
      retry_at_ = now + retry_;
      return;
    }
    no_route_logged_ = false;
    if (mapping_) {
      // PCP and NAT-PMP renew in one exchange, which also shows a server that restarted; UPnP
      // renews at half its lease.
      const bool cheap = mapping_->kind != Kind::Upnp;
      if (now >= renew_at_ || (requested && cheap)) renew(*route, port);
      return;
    }
    if (moved || now >= retry_at_) attempt(*route, port);
  }

  // Deletes the mapping at the gateway (on stop).
  void release() {
    if (mapping_ && current_route() == mapping_->route) unmap(*mapping_, mapped_port_);
    mapping_.reset();
  }

 private:
  void attempt(const Route& route, std::uint16_t port) {
    auto next = try_map(route, port, port, nullptr);
    if (!next) {
      publish(s_, std::nullopt);
      retry_at_ = Clock::now() + retry_;
      retry_ = std::min<Clock::duration>(retry_ * 2, kMaxRetry);
      return;
    }
    take(std::move(*next), port);
  }

  void renew(const Route& route, std::uint16_t port) {
    const Mapping& held = *mapping_;
    std::optional<Mapping> next;
    switch (held.kind) {
      case Kind::Pcp:
        next = map_pcp(route, port, held.external.port, &held);
        break;
      case Kind::NatPmp:
        next = map_natpmp(route, port, held.external.port);
        break;
      case Kind::Upnp:
        next = map_upnp(route, port, held.external.port);
        break;
    }
    if (next && held.kind != Kind::Upnp && next->kind == held.kind) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::seconds>(next->answered - held.answered);
      if (!pcp::epoch_continues(held.epoch, next->epoch, elapsed)) {
        BASE_LOG_DEBUG(kLog, "The gateway restarted and lost its mappings; mapped again",
                       base::log::kv("protocol", held.kind == Kind::Pcp ? "PCP" : "NAT-PMP"),
                       base::log::kv("previous_epoch", held.epoch),
                       base::log::kv("epoch", next->epoch));
      }
    }
    if (next) {
      take(std::move(*next), port);
      return;
    }
    // The mapping stands until its lease runs out; the renewal is tried again before that.
    BASE_LOG_DEBUG(kLog, "Port mapping renewal got no answer; the mapping stands for now",
                   base::log::kv("external", base::to_string(held.external)));
    const auto now = Clock::now();
    const auto expires = held.lifetime ? held.answered + std::chrono::seconds(held.lifetime)
                                       : Clock::time_point::max();
    if (now + kExchangeBudget >= expires) {
      mapping_.reset();
      publish(s_, std::nullopt);
      retry_at_ = now;
      return;
    }
    renew_at_ = std::min(expires - kExchangeBudget, now + retry_);
    retry_ = std::min<Clock::duration>(retry_ * 2, kMaxRetry);
  }

  void take(Mapping m, std::uint16_t port) {
    if (!mapping_ || mapping_->external != m.external) {
      BASE_LOG_DEBUG(kLog, "Port mapped", base::log::kv("external", base::to_string(m.external)));
    }
    retry_ = kFirstRetry;
    renew_at_ =
        m.answered + (m.lifetime ? std::chrono::seconds(std::max<std::uint32_t>(m.lifetime / 2, 30))
                                 : std::chrono::seconds(kLifetimeSeconds / 2));
    mapping_ = std::move(m);
    mapped_port_ = port;
    publish(s_, mapping_->external);
  }

  std::optional<Mapping> try_map(const Route& route, std::uint16_t port, std::uint16_t suggested,
                                 const Mapping* held) {
    const Protocols& p = s_.protocols;
    if (p.pcp) {
      if (auto m = map_pcp(route, port, suggested, held)) return m;
    }
    if (p.natpmp) {
      if (auto m = map_natpmp(route, port, suggested)) return m;
    }
    if (p.upnp) {
      if (auto m = map_upnp(route, port, suggested)) return m;
    }
    return std::nullopt;
  }

  // UPnP without the library's own complaints on stderr: a failure is logged once, until a
  // mapping succeeds again.
  std::optional<Mapping> map_upnp(const Route& route, std::uint16_t port, std::uint16_t suggested) {
    // The library runs in a child process, and forking an agent that holds many connections
    // copies its page tables and makes every thread's next writes fault: where no UPnP device
    // answers a search of our own, the common case, the library is not asked.
    Quiet r;
    const auto heard = ssdp::anyone_answers(ssdp::kGroup, ssdp::kPort, kSsdpWait);
    if (!heard)
      r.output = heard.error();
    else if (*heard)
      r = run_quietly([&] { return map_upnp_loud(port, suggested); }, kUpnpBudget);
    if (auto m = r.value ? upnp_mapping(route, suggested, *r.value) : std::nullopt) {
      upnp_failure_logged_ = false;
      return m;
    }
    if (!upnp_failure_logged_) {
      BASE_LOG_DEBUG(kLog, "UPnP found no gateway that maps the port",
                     base::log::kv("error", r.output.empty() ? std::string("no answer")
                                                             : first_line(r.output)));
      upnp_failure_logged_ = true;
    }
    return std::nullopt;
  }

  Shared& s_;
  std::optional<Mapping> mapping_;
  std::uint16_t mapped_port_ = 0;
  std::optional<Route> last_route_;
  Clock::duration retry_ = kFirstRetry;
  Clock::time_point retry_at_{};
  Clock::time_point renew_at_{};
  bool no_route_logged_ = false;
  bool upnp_failure_logged_ = false;
};

void run(std::shared_ptr<Shared> s) {
  Worker w(*s);
  std::unique_lock lock(s->mu);
  for (;;) {
    s->cv.wait(lock, [&] { return s->stop || s->port; });
    if (s->stop) break;
    const std::uint16_t port = *s->port;
    const bool requested = std::exchange(s->requested, false);
    s->port_changed = false;
    lock.unlock();
    w.step(port, requested);
    lock.lock();
    s->cv.wait_until(lock, w.next_due(),
                     [&] { return s->stop || s->port_changed || s->requested; });
    if (s->stop) break;
  }
  lock.unlock();
  w.release();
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
  void request_mapping() override {
    std::lock_guard lock(shared_->mu);
    shared_->requested = true;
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
