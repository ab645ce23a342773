/*
 * Tries the privileged option first, then the ordinary one, and reports the size the kernel
 * granted.
 */
#include "tools/test-super-peer/udp_buffer.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <climits>

namespace test_super_peer {

std::size_t size_receive_buffer(int fd, std::size_t bytes) {
  // Linux doubles the requested size, so this cap keeps the result within an int.
  const int v = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX / 2));
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &v, sizeof v) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof v);
  }
  int got = 0;
  socklen_t len = sizeof got;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) != 0 || got < 0) return 0;
  return static_cast<std::size_t>(got);
}

}  // namespace test_super_peer
