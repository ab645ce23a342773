/*
 * Sends four SSDP searches from one UDP socket, then waits on that same socket for a reply that
 * begins like an HTTP 200 response. One search that leaves is enough to start the wait. Other
 * datagrams are read and dropped without moving the deadline, so a device that refuses counts the
 * same as silence.
 */
#include "tavrine-p2p/util/portmapper/ssdp.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/ip_addr.hpp"
#include "base/sockaddr.hpp"

namespace tavrine_p2p::util::portmapper::ssdp {
namespace {

constexpr std::array<std::string_view, 4> kSearchTargets = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
    "upnp:rootdevice",
};

// An answer to a search is an HTTP response with status 200 (a NOTIFY goes to the group, not to
// the searching socket).
bool is_answer(std::string_view d) {
  return d.starts_with("HTTP/1.1 200") || d.starts_with("HTTP/1.0 200");
}

}  // namespace

std::expected<bool, std::string> anyone_answers(const base::Ipv4Addr& to, std::uint16_t port,
                                                std::chrono::milliseconds wait) {
  // Non-blocking mode is what lets the inner recv loop drain the queue: it ends when recv fails
  // with EAGAIN. A blocking socket would hang there past the deadline.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The library's hop limit: a gateway is on the link, or one router away at most.
  const int ttl = 2;
  (void)::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  const base::SocketAddr group{to, port};
  sockaddr_storage sa{};
  const socklen_t sa_len = base::to_sockaddr(group, sa);
  const std::string host = group.to_string();
  // Holds the last failure only, and is reported only if all four sends failed.
  std::string sent_error;
  bool sent = false;
  for (const auto target : kSearchTargets) {
    std::string m = "M-SEARCH * HTTP/1.1\r\nHOST: " + host + "\r\nST: " + std::string(target) +
                    "\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n\r\n";
    if (::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sa_len) < 0)
      sent_error = std::string("sendto: ") + std::strerror(errno);
    else
      sent = true;
  }
  if (!sent) return std::unexpected(sent_error);
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + wait;
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    pollfd p{fd, POLLIN, 0};
    // Rounds up, because with 0.4 ms left a truncated timeout of 0 would make the loop spin until
    // the deadline; ceil gives 1.
    const int r =
        ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    std::array<char, 1500> buf;
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0) break;
      // Cutting a longer reply at 1500 bytes does no harm, as only the first 12 are compared; an
      // empty datagram simply does not match.
      if (is_answer(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return true;
    }
  }
}

}  // namespace tavrine_p2p::util::portmapper::ssdp
