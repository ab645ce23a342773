/*
 * Asks the kernel for a receive and a send buffer size on one socket, then reads back what is in
 * force. The two directions are independent: a refused request is logged at debug level, and the
 * work goes on to the other direction and the read-back. The caller learns the outcome from the
 * report, not from an error.
 */
#include "tavrine-p2p/udp_buffers.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/log/log.hpp"

namespace tavrine_p2p::udp_buffers {

namespace {

constexpr std::string_view kLog = "tavrine_p2p::udp_buffers";

// The option takes an int, so larger requests are capped: 3 GiB becomes 2147483647. On false,
// errno still holds the reason for the caller to log.
bool set_size(int fd, int option, std::size_t wanted) {
  int v = wanted > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(wanted);
  return ::setsockopt(fd, SOL_SOCKET, option, &v, sizeof v) == 0;
}

std::optional<std::size_t> read_size(int fd, int option) {
  int v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, SOL_SOCKET, option, &v, &len) != 0 || v < 0) return std::nullopt;
  return static_cast<std::size_t>(v);
}

}  // namespace

UdpBufferReport size_udp_socket_buffers(int fd, std::size_t wanted_recv, std::size_t wanted_send) {
  if (!set_size(fd, SO_RCVBUF, wanted_recv)) {
    BASE_LOG_DEBUG(kLog, "could not size the UDP receive buffer",
                   base::log::kv("error", std::strerror(errno)), base::log::kv("wanted", wanted_recv));
  }
  if (!set_size(fd, SO_SNDBUF, wanted_send)) {
    BASE_LOG_DEBUG(kLog, "could not size the UDP send buffer",
                   base::log::kv("error", std::strerror(errno)), base::log::kv("wanted", wanted_send));
  }
  UdpBufferReport r;
  r.wanted_recv = wanted_recv;
  r.wanted_send = wanted_send;
  // On Linux the value read back is double the one set, to allow for bookkeeping, and requests are
  // capped by a system limit, so granted may lie above or below wanted.
  r.granted_recv = read_size(fd, SO_RCVBUF);
  r.granted_send = read_size(fd, SO_SNDBUF);
  BASE_LOG_DEBUG(kLog, "UDP socket buffers", base::log::kv("wanted_recv", r.wanted_recv),
                 base::log::kv("wanted_send", r.wanted_send),
                 base::log::kv("granted_recv", r.granted_recv ? static_cast<long long>(*r.granted_recv) : -1),
                 base::log::kv("granted_send", r.granted_send ? static_cast<long long>(*r.granted_send) : -1),
                 base::log::kv("recv_forced", r.recv_forced), base::log::kv("send_forced", r.send_forced));
  return r;
}

}  // namespace tavrine_p2p::udp_buffers
