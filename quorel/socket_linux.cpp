/*
 * Binds non-blocking UDP sockets and reads back the address a socket got, converting between
 * `SocketAddr` and the kernel's structures. Binding to port 0 lets the kernel choose a port, which
 * `socket_local_addr` then tells.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quorel/socket.hpp"

namespace quorel {
namespace {

std::error_code last_error() {
  return std::error_code(errno, std::system_category());
}

// Returns the length of the structure for the family used, not of the whole storage; `bind` is
// given that length. Ports and the flow label are swapped to network byte order, while address
// octets are already in it and are copied as they stand.
socklen_t to_native(const quorel_udp::SocketAddr& a, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (a.ip.is_v4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&out);
    s->sin_family = AF_INET;
    s->sin_port = htons(a.port);
    std::memcpy(&s->sin_addr, a.ip.v4().octets.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&out);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(a.port);
  s->sin6_flowinfo = htonl(a.flowinfo);
  s->sin6_scope_id = a.scope_id;
  std::memcpy(&s->sin6_addr, a.ip.v6().octets.data(), 16);
  return sizeof(sockaddr_in6);
}

}  // namespace

std::expected<quorel_udp::SocketAddr, std::error_code> socket_local_addr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return std::unexpected(last_error());
  quorel_udp::SocketAddr out;
  if (ss.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    quorel_udp::Ipv4Addr ip;
    std::memcpy(ip.octets.data(), &s->sin_addr, 4);
    out.ip = ip;
    out.port = ntohs(s->sin_port);
    return out;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    quorel_udp::Ipv6Addr ip;
    std::memcpy(ip.octets.data(), &s->sin6_addr, 16);
    out.ip = ip;
    out.port = ntohs(s->sin6_port);
    out.flowinfo = ntohl(s->sin6_flowinfo);
    out.scope_id = s->sin6_scope_id;
    return out;
  }
  return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
}

std::expected<int, std::error_code> bind_udp_socket(const quorel_udp::SocketAddr& local) {
  const bool v4 = local.ip.is_v4();
  // The async layer tries an operation first and waits for readiness when it would block, so the
  // descriptor must be non-blocking. On success it belongs to the caller.
  int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(last_error());
  if (!v4) {
    int off = 0;
    // Turned off before `bind`, so that an IPv6 socket can also carry IPv4 traffic as mapped
    // addresses.
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      // Read before `close`, which may overwrite `errno`.
      auto err = last_error();
      ::close(fd);
      return std::unexpected(err);
    }
  }
  sockaddr_storage ss;
  socklen_t len = to_native(local, ss);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    auto err = last_error();
    ::close(fd);
    return std::unexpected(err);
  }
  return fd;
}

}  // namespace quorel
