// The TCP socket of an HTTP/2 super-peer connection on POSIX sockets: the pinned connect with its
// unbound retry, and keepalive (the idle time, probe interval and count that the Windows
// SIO_KEEPALIVE_VALS and TCP_KEEPCNT pair sets).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log/log.hpp"
#include "base/sockaddr.hpp"
#include "tavrine-p2p/endpoint/windows.hpp"
#include "tavrine-p2p/super_peer/client/connection/h2/connect.hpp"

namespace tavrine_p2p::super_peer::client::connection::h2::connect {

namespace {

using base::to_sockaddr;

constexpr std::string_view kLog = "tavrine_p2p::super_peer::client::connection::h2::connect";
using base::log::kv;
namespace win = endpoint::windows;

TcpConnectError os_error(int err) { return {err, std::strerror(err)}; }

bool no_route(int err) { return err == EHOSTUNREACH || err == ENETUNREACH || err == EADDRNOTAVAIL; }

// One connect of a fresh socket, pinned when `primary` names an interface of its family.
runtime::Task<std::expected<runtime::AsyncFd, TcpConnectError>> connect_once(
    base::SocketAddr remote, std::optional<win::PrimaryInterfaces> primary,
    std::vector<win::UdpInterfaceBinding>* pinned) {
  sockaddr_storage sa;
  const socklen_t len = to_sockaddr(remote, sa);
  const int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return std::unexpected(os_error(errno));
  if (primary) {
    *pinned = win::bind_socket_to_primary_interface(
        fd, remote.ip.is_v4() ? win::UdpSocketMode::Ipv4Only : win::UdpSocketMode::Ipv6Only,
        *primary);
    // Linux routes only datagrams by the unicast-interface hint; a stream socket is pinned to the
    // same interface by binding it to the device, or a more specific route (an exit node's
    // default through the overlay) would take the connection.
    for (const auto& b : *pinned) {
      if (!b.index) continue;
      const int index = static_cast<int>(*b.index);
      if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) != 0) {
        BASE_LOG_DEBUG(kLog,
                       "SuperPeer H2 handshake: binding the TCP socket to its interface failed",
                       kv("interface", b.name), kv("error", std::strerror(errno)));
        pinned->clear();
      }
      break;
    }
  }
  int err = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 && errno != EINPROGRESS) {
    err = errno;
    ::close(fd);
    co_return std::unexpected(os_error(err));
  }
  auto async = runtime::AsyncFd::create(fd);
  if (!async) co_return std::unexpected(TcpConnectError{async.error().value(), async.error().message()});
  for (;;) {
    auto ready = co_await runtime::poll_fn(
        [&](runtime::Context& cx) { return async->poll_write_ready(cx); });
    if (!ready)
      co_return std::unexpected(TcpConnectError{ready.error().value(), ready.error().message()});
    const int outcome = base::connect_outcome(fd);
    if (outcome == 0) break;
    if (outcome != EINPROGRESS) co_return std::unexpected(os_error(outcome));
    async->clear_write_ready();
  }
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  co_return std::move(*async);
}

}  // namespace

runtime::Task<std::expected<runtime::AsyncFd, TcpConnectError>> pinned_tcp_connect(
    base::SocketAddr remote, Underlay underlay) {
  std::optional<win::PrimaryInterfaces> primary;
  if (underlay) {
    auto snapshot = underlay->borrow();
    if (*snapshot) primary = (*snapshot)->primary;
  }
  std::vector<win::UdpInterfaceBinding> pinned;
  auto first = co_await connect_once(remote, primary, &pinned);
  if (first || pinned.empty() || !no_route(first.error().code)) co_return first;
  std::string pins;
  for (const auto& b : pinned) pins += (pins.empty() ? "" : ", ") + win::to_string(b);
  BASE_LOG_DEBUG(kLog, "SuperPeer H2 handshake: pinned TCP connect found no route; retrying unbound",
                 kv("remote_addr", base::to_string(remote)), kv("pinned_to", pins),
                 kv("error", first.error().message));
  co_return co_await connect_once(remote, std::nullopt, &pinned);
}

std::expected<void, SuperPeerClientError> set_tcp_keepalive(int fd, std::string_view connect_addr,
                                                            const base::SocketAddr& remote_addr) {
  const int on = 1;
  const int idle = kKeepaliveIdleSeconds, interval = kKeepaliveIntervalSeconds,
            count = kKeepaliveProbes;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0) {
    const std::string error = std::strerror(errno);
    BASE_LOG_DEBUG(kLog, "SuperPeer H2 handshake: TCP keepalive setup failed",
                   kv("connect_addr", connect_addr), kv("remote_addr", base::to_string(remote_addr)),
                   kv("error", error));
    return std::unexpected(SignalConnect("tcp keepalive setup failed: " + error));
  }
  return {};
}

}  // namespace tavrine_p2p::super_peer::client::connection::h2::connect
