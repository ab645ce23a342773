/*
 * Converts between `SocketAddr` and the system's socket address, and reads how far a pending
 * connect has come. Ports and the flow label change between host and network byte order, while
 * address octets are copied as they stand.
 */
#include "base/sockaddr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace base {

SocketAddr from_sockaddr(const sockaddr_storage& in) {
  SocketAddr out;
  if (in.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(in);
    Ipv4Addr a;
    std::memcpy(a.octets.data(), &sin.sin_addr, 4);
    out.ip = a;
    out.port = ntohs(sin.sin_port);
  } else if (in.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(in);
    Ipv6Addr a;
    std::memcpy(a.octets.data(), &sin6.sin6_addr, 16);
    out.ip = a;
    out.port = ntohs(sin6.sin6_port);
    out.flowinfo = ntohl(sin6.sin6_flowinfo);
    // Unlike the flow label, the scope id is held in host order, so it is not swapped.
    out.scope_id = sin6.sin6_scope_id;
  }
  return out;
}

socklen_t to_sockaddr(const SocketAddr& a, sockaddr_storage& out) {
  // Clears the fields not set below, such as the padding of the IPv4 form.
  std::memset(&out, 0, sizeof out);
  if (a.ip.is_v4()) {
    auto& sin = reinterpret_cast<sockaddr_in&>(out);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(a.port);
    std::memcpy(&sin.sin_addr, a.ip.v4().octets.data(), 4);
    // The size of the family's own form, not of the whole storage.
    return sizeof sin;
  }
  auto& sin6 = reinterpret_cast<sockaddr_in6&>(out);
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(a.port);
  sin6.sin6_flowinfo = htonl(a.flowinfo);
  sin6.sin6_scope_id = a.scope_id;
  std::memcpy(&sin6.sin6_addr, a.ip.v6().octets.data(), 16);
  return sizeof sin6;
}

int connect_outcome(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears it, so a later call cannot count on seeing the same error again.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  if (err != 0) return err;
  sockaddr_storage peer;
  socklen_t peer_len = sizeof peer;
  // No pending error can mean connected or still connecting; only a connected socket has a peer,
  // which tells the two apart.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0) return 0;
  return errno == ENOTCONN ? EINPROGRESS : errno;
}

}  // namespace base
