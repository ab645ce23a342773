#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/sockaddr.hpp"
#include "tavrine-agent/agent/gateway/userspace/sockets.hpp"

namespace tavrine_agent::agent::gateway::userspace::sockets {
namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

sockaddr_in address(std::uint32_t addr, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(addr);
  sa.sin_port = htons(port);
  return sa;
}

IoResult io_result(ssize_t n) {
  if (n < 0) return std::unexpected(last_error());
  return static_cast<std::size_t>(n);
}

}  // namespace

std::expected<runtime::AsyncFd, std::error_code> open_connected_udp(std::uint32_t dst,
                                                                    std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_error());
  sockaddr_in any = address(0, 0), to = address(dst, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    auto e = last_error();
    ::close(fd);
    return std::unexpected(e);
  }
  return runtime::AsyncFd::create(fd);
}

runtime::Poll<IoResult> poll_send(runtime::AsyncFd& fd, runtime::Context& cx,
                                  std::span<const std::uint8_t> d) {
  return fd.poll_write_io(cx, [&]() -> IoResult {
    return io_result(::send(fd.native_handle(), d.data(), d.size(), MSG_NOSIGNAL));
  });
}

runtime::Poll<IoResult> poll_recv(runtime::AsyncFd& fd, runtime::Context& cx,
                                  std::span<std::uint8_t> b) {
  return fd.poll_read_io(cx, [&]() -> IoResult {
    return io_result(::recv(fd.native_handle(), b.data(), b.size(), 0));
  });
}

std::expected<runtime::AsyncFd, std::error_code> start_tcp_connect(std::uint32_t dst,
                                                                   std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_error());
  sockaddr_in to = address(dst, port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    auto e = last_error();
    ::close(fd);
    return std::unexpected(e);
  }
  return runtime::AsyncFd::create(fd);
}

runtime::Poll<std::expected<void, std::error_code>> poll_connected(runtime::AsyncFd& fd,
                                                                   runtime::Context& cx) {
  for (;;) {
    auto r = fd.poll_write_ready(cx);
    if (r.is_pending()) return runtime::pending;
    if (!r.value()) return std::expected<void, std::error_code>(std::unexpected(r.value().error()));
    // A new descriptor counts as writable before the reactor has seen it.
    int out = base::connect_outcome(fd.native_handle());
    if (out == 0) return std::expected<void, std::error_code>();
    if (out != EINPROGRESS)
      return std::expected<void, std::error_code>(
          std::unexpected(std::error_code(out, std::system_category())));
    fd.clear_write_ready();
  }
}

std::expected<void, std::error_code> set_nodelay(runtime::AsyncFd& fd) {
  int one = 1;
  if (::setsockopt(fd.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    return std::unexpected(last_error());
  return {};
}

runtime::Poll<IoResult> poll_read(runtime::AsyncFd& fd, runtime::Context& cx,
                                  std::span<std::uint8_t> b) {
  return fd.poll_read_io(cx, [&]() -> IoResult {
    return io_result(::recv(fd.native_handle(), b.data(), b.size(), 0));
  });
}

runtime::Poll<IoResult> poll_write_gathered(runtime::AsyncFd& fd, runtime::Context& cx,
                                            std::span<const std::span<const std::uint8_t>> d) {
  constexpr std::size_t kMaxIov = 16;
  iovec iov[kMaxIov];
  std::size_t n = std::min(d.size(), kMaxIov);
  for (std::size_t i = 0; i < n; ++i)
    iov[i] = {const_cast<std::uint8_t*>(d[i].data()), d[i].size()};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = n;
  return fd.poll_write_io(cx, [&]() -> IoResult {
    return io_result(::sendmsg(fd.native_handle(), &msg, MSG_NOSIGNAL));
  });
}

std::expected<void, std::error_code> shutdown_write(runtime::AsyncFd& fd) {
  if (::shutdown(fd.native_handle(), SHUT_WR) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace tavrine_agent::agent::gateway::userspace::sockets
