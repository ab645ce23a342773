/*
 * Opens a wildcard UDP socket, falls back through socket families and, if allowed, to a
 * kernel-chosen port, then hands the descriptor to the QUIC runtime. Control runs from
 * bind_endpoint_socket through bind_udp_socket_with_fallbacks to open_udp_socket, which makes one
 * attempt per call. Errors travel back as values, and the kind of a UdpBindError decides whether
 * the ephemeral retry happens. Descriptors are plain ints until the runtime takes one, so the
 * failure paths close them by hand.
 */
#include "tavrine-p2p/endpoint/bind.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "tavrine-p2p/udp_buffers.hpp"

namespace tavrine_p2p::endpoint {

namespace {

constexpr std::string_view kLog = "tavrine_p2p::endpoint";

// Reads errno, so it must run straight after the failed call: a close() in between may overwrite
// the value. The error paths below therefore save the error first and close afterwards.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

bool in_use(const std::error_code& e) { return e == std::errc::address_in_use; }

}  // namespace

std::string_view to_string(UdpSocketMode m) {
  switch (m) {
    case UdpSocketMode::Ipv4Only:
      return "Ipv4Only";
    case UdpSocketMode::Ipv6Only:
      return "Ipv6Only";
    case UdpSocketMode::DualStack:
      return "DualStack";
  }
  return "";
}

std::string UdpBindError::to_string() const {
  return fmt::format("UDP bind error for port {}: {}", port, text);
}

std::expected<OpenedSocket, std::error_code> open_udp_socket(std::uint16_t port,
                                                             UdpSocketMode mode) {
  // Dual-stack is an AF_INET6 socket as well; it differs from Ipv6Only only in the IPV6_V6ONLY
  // option set below.
  const bool v6 = mode != UdpSocketMode::Ipv4Only;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::unexpected(last_error());
  if (v6) {
    // Set explicitly in both directions, because the system default for IPV6_V6ONLY can be
    // configured. It has to happen before bind(), which fixes the families the port is claimed
    // for.
    int only = mode == UdpSocketMode::Ipv6Only ? 1 : 0;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) {
      auto e = last_error();
      ::close(fd);
      return std::unexpected(e);
    }
  }
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    auto e = last_error();
    ::close(fd);
    return std::unexpected(e);
  }
  udp_buffers::size_udp_socket_buffers(fd, udp_buffers::kEndpointBufferSize,
                                       udp_buffers::kEndpointBufferSize);
  // OpenedSocket has no destructor that closes the descriptor, so whoever receives it must close
  // it or pass it on.
  return OpenedSocket{fd, mode, {}};
}

std::expected<OpenedSocket, UdpBindError> bind_udp_socket_with_fallbacks(std::uint16_t port) {
  auto dual = open_udp_socket(port, UdpSocketMode::DualStack);
  if (dual) return std::move(*dual);
  BASE_LOG_TRACE(kLog, "Dual-stack IPv6 bind failed, trying IPv4 wildcard UDP socket",
                 base::log::kv("port", port), base::log::kv("error", dual.error().message()));
  auto v4 = open_udp_socket(port, UdpSocketMode::Ipv4Only);
  if (v4) return std::move(*v4);
  if (in_use(v4.error())) {
    // The port is taken for IPv4: an IPv6-only socket would silently drop IPv4 reachability.
    UdpBindError e;
    e.kind = UdpBindError::Kind::AddrInUse;
    e.port = port;
    e.error = v4.error();
    e.text = fmt::format(
        "dual-stack IPv6 bind failed: {}; IPv4 fallback failed: {}; IPv6-only fallback not "
        "tried: it would leave the node unreachable over IPv4",
        dual.error().message(), v4.error().message());
    return std::unexpected(e);
  }
  BASE_LOG_TRACE(kLog, "IPv4 bind failed, trying IPv6-only wildcard UDP socket",
                 base::log::kv("port", port), base::log::kv("error", v4.error().message()));
  auto v6 = open_udp_socket(port, UdpSocketMode::Ipv6Only);
  if (v6) return std::move(*v6);
  UdpBindError e;
  e.kind = in_use(dual.error()) && in_use(v4.error()) && in_use(v6.error())
               ? UdpBindError::Kind::AddrInUse
               : UdpBindError::Kind::Other;
  e.port = port;
  // The error code is that of the last attempt; the causes of the first two survive only in the
  // text.
  e.error = v6.error();
  e.text = fmt::format(
      "dual-stack IPv6 bind failed: {}; IPv4 fallback failed: {}; IPv6-only fallback failed: {}",
      dual.error().message(), v4.error().message(), v6.error().message());
  return std::unexpected(e);
}

std::expected<BoundUdpSocket, UdpBindError> bind_endpoint_socket(quorel::Runtime& runtime,
                                                                 std::uint16_t port,
                                                                 bool allow_ephemeral) {
  auto opened = bind_udp_socket_with_fallbacks(port);
  bool retried = false;
  // Only a port in use leads to the retry. If an unprivileged process asks for port 80 and all
  // three attempts fail with a permission error, the kind is Other and that error is returned even
  // with allow_ephemeral set.
  if (!opened && opened.error().kind == UdpBindError::Kind::AddrInUse && allow_ephemeral) {
    BASE_LOG_DEBUG(kLog, "Identity-derived UDP port refused, retrying on an ephemeral port",
                   base::log::kv("udp_port", port), base::log::kv("error", opened.error().text));
    // Port 0 lets the kernel pick a free port, and the whole family fallback runs again, so the
    // retry can still end up dual-stack.
    opened = bind_udp_socket_with_fallbacks(0);
    retried = true;
  }
  if (!opened) return std::unexpected(opened.error());
  // Builds the error for steps after a successful bind. The kind stays at its default, Other, and
  // the port is the one asked for, even when the socket sits on an ephemeral one.
  auto fail = [&](std::error_code ec) {
    UdpBindError e;
    e.port = port;
    e.error = ec;
    e.text = ec.message();
    return std::unexpected(e);
  };
  // Duplicated before the runtime receives the original. Both descriptors refer to the same open
  // socket, so options set through one affect the other, and the port stays bound until both are
  // closed.
  int dup = ::fcntl(opened->fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    auto ec = last_error();
    ::close(opened->fd);
    return fail(ec);
  }
  auto wrapped = runtime.wrap_udp_socket(opened->fd);
  if (!wrapped) {
    ::close(dup);
    return fail(wrapped.error());
  }
  // The kernel is asked for the address because after a bind to port 0 the argument no longer
  // tells which port is in use.
  auto local = (*wrapped)->local_addr();
  if (!local) {
    ::close(dup);
    return fail(local.error());
  }
  if (retried) {
    BASE_LOG_INFO(kLog,
                  "The UDP port derived from this node's identity is already in use, so an "
                  "ephemeral port was bound instead. The node is reachable, but this port is drawn "
                  "afresh on every restart: a NAT mapping, a port forwarding or a firewall rule "
                  "pinned to the derived port no longer applies.",
                  base::log::kv("refused_udp_port", port),
                  base::log::kv("bound_udp_port", local->port));
  }
  BoundUdpSocket out;
  out.bindings = std::move(opened->bindings);
  out.socket = std::move(*wrapped);
  // A raw descriptor that the caller now has to close; BoundUdpSocket does not do it on
  // destruction.
  out.duplicate_fd = dup;
  out.mode = opened->mode;
  out.bound_port = local->port;
  return out;
}

}  // namespace tavrine_p2p::endpoint
