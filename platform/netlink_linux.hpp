// One netlink socket (libmnl) of the platform layer's Linux backings: a request sent, and a
// callback run over its answers until the kernel's acknowledgement or the end of the dump.
#pragma once

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>

#include "platform/win_error.hpp"

namespace platform::netlink {

inline constexpr std::size_t kRecvBuffer = 32768;

// EEXIST and ESRCH mean "object exists" and "no such object" to the IP Helper callers; the
// errno stays in the error for the others.
inline OsError answer_error(int e) {
  switch (e) {
    case EEXIST:
      return OsError{kErrorObjectAlreadyExists, e};
    case ESRCH:
    case EADDRNOTAVAIL:
    case ENOENT:
      return OsError{kErrorNotFound, e};
    case ENODEV:
      return OsError{kErrorFileNotFound, e};
    default:
      return OsError::from_errno(e);
  }
}

class Socket {
 public:
  // A socket of netlink family `bus` (NETLINK_ROUTE, NETLINK_NETFILTER), bound to `groups`.
  static std::expected<Socket, OsError> open(int bus, unsigned groups = 0) {
    mnl_socket* nl = mnl_socket_open2(bus, SOCK_CLOEXEC);
    if (!nl) return std::unexpected(OsError::from_errno(errno));
    if (mnl_socket_bind(nl, groups, MNL_SOCKET_AUTOPID) < 0) {
      const int e = errno;
      mnl_socket_close(nl);
      return std::unexpected(OsError::from_errno(e));
    }
    return Socket(nl);
  }
  Socket(Socket&& o) noexcept
      : nl_(std::exchange(o.nl_, nullptr)), seq_(o.seq_), buf_(std::move(o.buf_)) {}
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    if (nl_) mnl_socket_close(nl_);
  }

  mnl_socket* socket() const { return nl_; }

  // Sends `nlh` and runs `cb` over every answer until the kernel's acknowledgement or the end of
  // the dump.
  std::expected<void, OsError> request(nlmsghdr* nlh, mnl_cb_t cb, void* data) {
    nlh->nlmsg_seq = ++seq_;
    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0)
      return std::unexpected(OsError::from_errno(errno));
    const unsigned portid = mnl_socket_get_portid(nl_);
    for (;;) {
      const ssize_t n = mnl_socket_recvfrom(nl_, buf_.get(), kRecvBuffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(OsError::from_errno(errno));
      }
      const int rc =
          mnl_cb_run(buf_.get(), static_cast<std::size_t>(n), nlh->nlmsg_seq, portid, cb, data);
      if (rc == MNL_CB_ERROR) return std::unexpected(answer_error(errno));
      if (rc == MNL_CB_STOP) return {};
    }
  }

 private:
  // Every answer is written into the buffer before it is read: zeroing it for each socket, as
  // the periodic dumps open them, was pure cost.
  explicit Socket(mnl_socket* nl)
      : nl_(nl), buf_(std::make_unique_for_overwrite<char[]>(kRecvBuffer)) {}
  mnl_socket* nl_;
  std::uint32_t seq_ = 0;
  std::unique_ptr<char[]> buf_;
};

}  // namespace platform::netlink
