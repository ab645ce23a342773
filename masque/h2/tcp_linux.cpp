#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/sockaddr.hpp"
#include "masque/h2/tcp.hpp"

namespace masque::h2 {
namespace {

using base::from_sockaddr;
using base::to_sockaddr;

IoError os_error(int err) {
  return {IoError::Kind::Other, std::strerror(err)};
}

IoResult<int> new_socket(int family) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_error(errno));
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

IoResult<runtime::AsyncFd> register_fd(int fd) {
  auto async = runtime::AsyncFd::create(fd);
  if (!async) return std::unexpected(IoError{IoError::Kind::Other, async.error().message()});
  return std::move(*async);
}

}  // namespace

runtime::Poll<IoResult<std::size_t>> TcpByteStream::poll_read(runtime::Context& cx,
                                                              std::span<std::uint8_t> buf) {
  const int fd = fd_.native_handle();
  auto r = fd_.poll_read_io(cx, [&]() -> std::expected<std::size_t, std::error_code> {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    return static_cast<std::size_t>(n);
  });
  if (r.is_pending()) return runtime::pending;
  if (!r.value())
    return IoResult<std::size_t>(
        std::unexpected(IoError{IoError::Kind::Other, r.value().error().message()}));
  return IoResult<std::size_t>(*r.value());
}

runtime::Poll<IoResult<std::size_t>> TcpByteStream::poll_write(runtime::Context& cx,
                                                               std::span<const std::uint8_t> data) {
  const int fd = fd_.native_handle();
  auto r = fd_.poll_write_io(cx, [&]() -> std::expected<std::size_t, std::error_code> {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    return static_cast<std::size_t>(n);
  });
  if (r.is_pending()) return runtime::pending;
  if (!r.value()) {
    const bool pipe = r.value().error() == std::errc::broken_pipe;
    return IoResult<std::size_t>(std::unexpected(IoError{
        pipe ? IoError::Kind::BrokenPipe : IoError::Kind::Other, r.value().error().message()}));
  }
  return IoResult<std::size_t>(*r.value());
}

runtime::Poll<IoResult<std::unique_ptr<TcpByteStream>>> TcpConnect::poll(runtime::Context& cx) {
  using R = IoResult<std::unique_ptr<TcpByteStream>>;
  if (!fd_) {
    sockaddr_storage sa;
    const socklen_t len = to_sockaddr(remote_, sa);
    auto fd = new_socket(sa.ss_family);
    if (!fd) return R(std::unexpected(fd.error()));
    if (::connect(*fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 && errno != EINPROGRESS) {
      const int err = errno;
      ::close(*fd);
      return R(std::unexpected(os_error(err)));
    }
    auto async = register_fd(*fd);
    if (!async) return R(std::unexpected(async.error()));
    fd_.emplace(std::move(*async));
  }
  for (;;) {
    auto ready = fd_->poll_write_ready(cx);
    if (ready.is_pending()) return runtime::pending;
    if (!ready.value())
      return R(std::unexpected(IoError{IoError::Kind::Other, ready.value().error().message()}));
    const int outcome = base::connect_outcome(fd_->native_handle());
    if (outcome == 0) return R(std::make_unique<TcpByteStream>(std::move(*fd_)));
    if (outcome != EINPROGRESS) return R(std::unexpected(os_error(outcome)));
    fd_->clear_write_ready();
  }
}

IoResult<TcpListener> TcpListener::bind(const base::SocketAddr& local) {
  sockaddr_storage sa;
  socklen_t len = to_sockaddr(local, sa);
  auto fd = new_socket(sa.ss_family);
  if (!fd) return std::unexpected(fd.error());
  const int one = 1;
  ::setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(*fd, 16) != 0) {
    const int err = errno;
    ::close(*fd);
    return std::unexpected(os_error(err));
  }
  sockaddr_storage bound;
  socklen_t blen = sizeof bound;
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  auto async = register_fd(*fd);
  if (!async) return std::unexpected(async.error());
  return TcpListener(std::move(*async), from_sockaddr(bound));
}

runtime::Poll<IoResult<std::unique_ptr<TcpByteStream>>> TcpListener::poll_accept(
    runtime::Context& cx) {
  using R = IoResult<std::unique_ptr<TcpByteStream>>;
  const int lfd = fd_.native_handle();
  auto r = fd_.poll_read_io(cx, [&]() -> std::expected<int, std::error_code> {
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    return fd;
  });
  if (r.is_pending()) return runtime::pending;
  if (!r.value())
    return R(std::unexpected(IoError{IoError::Kind::Other, r.value().error().message()}));
  const int one = 1;
  ::setsockopt(*r.value(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto async = register_fd(*r.value());
  if (!async) return R(std::unexpected(async.error()));
  return R(std::make_unique<TcpByteStream>(std::move(*async)));
}

}  // namespace masque::h2
