// The pin through the Linux socket options named like the Windows ones. Unlike Windows, Linux
// takes the index in network byte order for both families; 0 clears.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include "base/log/log.hpp"
#include "tavrine-p2p/endpoint/windows.hpp"

#ifndef IP_UNICAST_IF
#define IP_UNICAST_IF 50
#endif
#ifndef IPV6_UNICAST_IF
#define IPV6_UNICAST_IF 76
#endif

namespace tavrine_p2p::endpoint::windows {
namespace {

constexpr std::string_view kLog = "tavrine_p2p::endpoint::windows";

std::optional<std::error_code> set_int(int fd, int level, int option, std::uint32_t value) {
  if (::setsockopt(fd, level, option, &value, sizeof(value)) == 0) return std::nullopt;
  return std::error_code(errno, std::system_category());
}

}  // namespace

void clear_socket_interface_v4(int fd) {
  if (auto e = set_int(fd, IPPROTO_IP, IP_UNICAST_IF, 0)) {
    BASE_LOG_WARN(kLog, "Failed to clear Windows IPv4 socket interface",
                  base::log::kv("error", e->message()));
  }
}

void clear_socket_interface_v6(int fd) {
  if (auto e = set_int(fd, IPPROTO_IPV6, IPV6_UNICAST_IF, 0)) {
    BASE_LOG_WARN(kLog, "Failed to clear Windows IPv6 socket interface",
                  base::log::kv("error", e->message()));
  }
}

std::vector<UdpInterfaceBinding> bind_socket_to_primary_interface(
    int fd, UdpSocketMode mode, const PrimaryInterfaces& primary) {
  std::vector<UdpInterfaceBinding> out;
  const std::string_view socket_mode = to_string(mode);
  if (mode != UdpSocketMode::Ipv6Only) {
    if (!primary.ipv4 || !primary.ipv4->index) {
      BASE_LOG_DEBUG(kLog,
                     "No Windows IPv4 default route interface found; skipping IPv4 socket "
                     "interface hint");
      clear_socket_interface_v4(fd);
    } else if (auto e = set_int(fd, IPPROTO_IP, IP_UNICAST_IF, htonl(*primary.ipv4->index))) {
      BASE_LOG_WARN(kLog, "Failed to set Windows IPv4 socket interface",
                    base::log::kv("interface", primary.ipv4->name),
                    base::log::kv("ifindex", *primary.ipv4->index),
                    base::log::kv("error", e->message()));
      clear_socket_interface_v4(fd);
    } else {
      BASE_LOG_DEBUG(kLog, "Bound Windows socket to primary IPv4 interface",
                     base::log::kv("interface", primary.ipv4->name),
                     base::log::kv("ifindex", *primary.ipv4->index),
                     base::log::kv("socket_mode", socket_mode));
      out.push_back(*primary.ipv4);
    }
  }
  if (mode != UdpSocketMode::Ipv4Only) {
    if (!primary.ipv6 || !primary.ipv6->index) {
      BASE_LOG_DEBUG(kLog,
                     "No Windows IPv6 default route interface found; skipping IPv6 socket "
                     "interface hint");
      clear_socket_interface_v6(fd);
    } else if (auto e = set_int(fd, IPPROTO_IPV6, IPV6_UNICAST_IF, htonl(*primary.ipv6->index))) {
      BASE_LOG_WARN(kLog, "Failed to set Windows IPv6 socket interface",
                    base::log::kv("interface", primary.ipv6->name),
                    base::log::kv("ifindex", *primary.ipv6->index),
                    base::log::kv("error", e->message()));
      clear_socket_interface_v6(fd);
    } else {
      BASE_LOG_DEBUG(kLog, "Bound Windows socket to primary IPv6 interface",
                     base::log::kv("interface", primary.ipv6->name),
                     base::log::kv("ifindex", *primary.ipv6->index),
                     base::log::kv("socket_mode", socket_mode));
      out.push_back(*primary.ipv6);
    }
  }
  normalise_bindings(out);
  if (out.empty()) {
    BASE_LOG_DEBUG(kLog, "No Windows primary network interface found; socket remains unbound");
  }
  return out;
}

}  // namespace tavrine_p2p::endpoint::windows
