#include "rpc/grpc/tcp_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/log/log.hpp"

namespace rpc::grpc {
namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

}  // namespace

std::expected<TcpListener, std::error_code> TcpListener::bind(const runtime::Handle& handle,
                                                              const std::string& ip,
                                                              std::uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len;
  int family;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
      inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    family = AF_INET;
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
             inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_error());
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0) {
    auto ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  std::uint16_t actual = family == AF_INET
                             ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                             : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  auto afd = runtime::AsyncFd::create(handle, fd);
  if (!afd) return std::unexpected(afd.error());
  return TcpListener(std::move(*afd), actual);
}

ServeFuture::ServeFuture(runtime::Handle handle, TcpListener listener,
                         std::shared_ptr<Service> service, ServerOptions options,
                         std::optional<runtime::CancellationToken> graceful)
    : handle_(std::move(handle)),
      listener_(std::move(listener)),
      service_(std::move(service)),
      options_(options),
      graceful_(std::move(graceful)) {
  if (graceful_) graceful_wait_.emplace(graceful_->cancelled());
}

std::size_t ServeFuture::open_connections() const {
  std::size_t n = 0;
  for (const auto& c : connections_) n += c.is_finished() ? 0 : 1;
  return n;
}

runtime::Poll<std::error_code> ServeFuture::poll(runtime::Context& cx) {
  if (graceful_wait_ && listener_ && graceful_wait_->poll(cx).is_ready()) {
    listener_.reset();  // refuse new connections from here on
    backoff_.reset();
  }
  if (!listener_) {
    // A join handle gives its output once: drop each connection as it ends.
    std::erase_if(connections_, [&](auto& c) { return c.poll(cx).is_ready(); });
    if (!connections_.empty()) return runtime::pending;
    return std::error_code{};
  }
  if (backoff_) {
    if (backoff_->poll(cx).is_pending()) return runtime::pending;
    backoff_.reset();
  }
  for (;;) {
    auto r = listener_->fd_.poll_read_io(cx, [&]() -> std::expected<int, std::error_code> {
      int fd =
          ::accept4(listener_->fd_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return std::unexpected(last_error());
      return fd;
    });
    if (r.is_pending()) return runtime::pending;
    if (!r.value()) {
      auto ec = r.value().error();
      // A connection that went away before accept does not end the server.
      if (ec == std::errc::connection_aborted || ec == std::errc::interrupted ||
          ec == std::errc::protocol_error) {
        continue;
      }
      // Out of descriptors: the pending connection stays queued and the listener stays
      // readable, so retrying at once would spin. Wait, then try again.
      if (ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system ||
          ec == std::errc::not_enough_memory || ec == std::errc::no_buffer_space) {
        if (!backoff_logged_) {
          backoff_logged_ = true;
          BASE_LOG_WARN("rpc::grpc::server", "accept failed: {}; pausing before the next accept",
                        ec.message());
        }
        backoff_step_ =
            backoff_step_ == runtime::Duration{}
                ? std::chrono::milliseconds(50)
                : std::min<runtime::Duration>(backoff_step_ * 2, std::chrono::seconds(1));
        backoff_ = std::make_unique<runtime::Sleep>(handle_, runtime::now() + backoff_step_);
        if (backoff_->poll(cx).is_pending()) return runtime::pending;
        backoff_.reset();
        continue;
      }
      return ec;
    }
    backoff_step_ = {};
    int fd = *r.value();
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto afd = runtime::AsyncFd::create(handle_, fd);
    if (!afd) continue;
    auto session = ServerSession::create(service_, options_);
    if (!session) continue;
    std::erase_if(connections_, [](const auto& c) { return c.is_finished(); });
    connections_.emplace_back(
        handle_.spawn(ConnectionFuture(std::move(*afd), std::move(*session), graceful_)));
  }
}

ConnectionFuture::ConnectionFuture(runtime::AsyncFd fd, std::unique_ptr<ServerSession> session,
                                   std::optional<runtime::CancellationToken> graceful)
    : fd_(std::move(fd)), session_(std::move(session)) {
  if (graceful) graceful_.emplace(graceful->cancelled());
}

runtime::Poll<void> ConnectionFuture::poll(runtime::Context& cx) {
  std::array<std::uint8_t, 16384> buf;
  if (graceful_ && graceful_->poll(cx).is_ready()) {
    graceful_.reset();
    session_->shutdown();  // GOAWAY; the calls in flight finish
  }
  for (int budget = 0; budget < 64; ++budget) {
    bool progress = false;
    if (!read_closed_ && !broken_) {
      auto r = fd_.poll_read_io(cx, [&]() -> std::expected<std::size_t, std::error_code> {
        ssize_t n = ::recv(fd_.native_handle(), buf.data(), buf.size(), 0);
        if (n < 0) return std::unexpected(last_error());
        return static_cast<std::size_t>(n);
      });
      if (r.is_ready()) {
        progress = true;
        if (!r.value() || *r.value() == 0) {
          read_closed_ = true;
        } else if (!session_->receive({buf.data(), *r.value()}, runtime::now())) {
          broken_ = true;  // what the session still has to say (GOAWAY) goes out below
        }
      }
    }
    session_->poll(cx, runtime::now());
    auto& out = session_->output();
    while (out_off_ < out.size()) {
      auto w = fd_.poll_write_io(cx, [&]() -> std::expected<std::size_t, std::error_code> {
        ssize_t n =
            ::send(fd_.native_handle(), out.data() + out_off_, out.size() - out_off_, MSG_NOSIGNAL);
        if (n < 0) return std::unexpected(last_error());
        return static_cast<std::size_t>(n);
      });
      if (w.is_pending()) break;
      if (!w.value()) return runtime::ready;
      out_off_ += *w.value();
      progress = true;
    }
    if (out_off_ == out.size()) {
      out.clear();
      out_off_ = 0;
    }
    bool drained = out.empty();
    if (drained && (read_closed_ || broken_ || session_->finished())) {
      return runtime::ready;
    }
    if (auto d = session_->next_deadline()) {
      if (!sleep_ || sleep_deadline_ != *d) {
        sleep_ = std::make_unique<runtime::Sleep>(*d);
        sleep_deadline_ = *d;
      }
      if (sleep_->poll(cx).is_ready()) {
        sleep_.reset();
        progress = true;
      }
    } else {
      sleep_.reset();
    }
    if (!progress) return runtime::pending;
  }
  cx.waker().wake_by_ref();  // used up this turn's budget; let other tasks run
  return runtime::pending;
}

}  // namespace rpc::grpc
