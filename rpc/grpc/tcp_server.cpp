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
  for (const auto& c : connections_) n += c.task.is_finished() ? 0 : 1;
  return n;
}

bool ServeFuture::make_room() {
  std::erase_if(connections_, [](const Served& c) { return c.task.is_finished(); });
  if (options_.max_connections == 0 || connections_.size() < options_.max_connections) return true;
  // The quietest connection without a call goes first; only when every one has a call does the
  // quietest of those go.
  auto quieter = [](const Served& a, const Served& b) {
    bool a_busy = a.activity->busy.load(std::memory_order_relaxed);
    bool b_busy = b.activity->busy.load(std::memory_order_relaxed);
    if (a_busy != b_busy) return !a_busy;
    return a.activity->last_heard_ns.load(std::memory_order_relaxed) <
           b.activity->last_heard_ns.load(std::memory_order_relaxed);
  };
  auto victim = std::min_element(connections_.begin(), connections_.end(), quieter);
  if (victim == connections_.end()) return false;
  if (!displaced_logged_) {
    displaced_logged_ = true;
    BASE_LOG_WARN("rpc::grpc::server",
                  "{} connections open; closing the quietest to serve a new one",
                  connections_.size());
  }
  connections_.erase(victim);  // aborts its task, which closes its socket
  return true;
}

runtime::Poll<std::error_code> ServeFuture::poll(runtime::Context& cx) {
  if (graceful_wait_ && listener_ && graceful_wait_->poll(cx).is_ready()) {
    listener_.reset();  // refuse new connections from here on
    backoff_.reset();
  }
  if (!listener_) {
    // A join handle gives its output once: drop each connection as it ends.
    std::erase_if(connections_, [&](auto& c) { return c.task.poll(cx).is_ready(); });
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
    if (!make_room()) continue;  // `afd` closes the socket
    auto session = ServerSession::create(service_, options_);
    if (!session) continue;
    auto activity = std::make_shared<ConnectionActivity>();
    activity->last_heard_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(runtime::now().time_since_epoch())
            .count();
    connections_.push_back(
        Served{runtime::AbortOnDrop<void>(handle_.spawn(ConnectionFuture(
                   std::move(*afd), std::move(*session), graceful_, options_, activity))),
               activity});
  }
}

ConnectionFuture::ConnectionFuture(runtime::AsyncFd fd, std::unique_ptr<ServerSession> session,
                                   std::optional<runtime::CancellationToken> graceful,
                                   ServerOptions options,
                                   std::shared_ptr<ConnectionActivity> activity)
    : options_(options),
      activity_(activity ? std::move(activity) : std::make_shared<ConnectionActivity>()),
      fd_(std::move(fd)),
      session_(std::move(session)) {
  if (graceful) graceful_.emplace(graceful->cancelled());
}

SteadyTime ConnectionFuture::quiet_deadline() const {
  return last_heard_ + (heard_ ? options_.idle_timeout : options_.preface_timeout);
}

runtime::Poll<void> ConnectionFuture::poll(runtime::Context& cx) {
  std::array<std::uint8_t, 16384> buf;
  if (last_heard_ == SteadyTime{}) last_heard_ = runtime::now();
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
        } else {
          heard_ = true;
          last_heard_ = runtime::now();
          activity_->last_heard_ns.store(
              std::chrono::duration_cast<std::chrono::nanoseconds>(last_heard_.time_since_epoch())
                  .count(),
              std::memory_order_relaxed);
          if (!session_->receive({buf.data(), *r.value()}, runtime::now())) {
            broken_ = true;  // what the session still has to say (GOAWAY) goes out below
          }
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
    bool busy = session_->active_calls() > 0;
    activity_->busy.store(busy, std::memory_order_relaxed);
    if (busy) last_heard_ = runtime::now();  // idle time counts from the last call's end
    // Silence ends a connection that has no call in flight: before its preface, or once idle.
    if (!busy && !broken_) {
      auto deadline = quiet_deadline();
      if (!quiet_sleep_ || quiet_sleep_->deadline() != deadline) {
        quiet_sleep_ = std::make_unique<runtime::Sleep>(deadline);
      }
      if (quiet_sleep_->poll(cx).is_ready()) {
        quiet_sleep_.reset();
        if (!heard_) return runtime::ready;  // never spoke: nothing to say goodbye to
        session_->shutdown();                // GOAWAY, then the connection ends when written
        broken_ = true;
        progress = true;
      }
    } else {
      quiet_sleep_.reset();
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
