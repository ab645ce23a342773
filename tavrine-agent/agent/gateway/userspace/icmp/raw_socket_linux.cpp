#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "base/log/log.hpp"
#include "tavrine-agent/agent/gateway/userspace/icmp/raw_socket.hpp"

namespace tavrine_agent::agent::gateway::userspace::icmp {
namespace {

std::error_code errno_code() {
  return {errno, std::system_category()};
}

// The counter outlives whichever of the socket and the intake lets go last.
struct EventFd {
  explicit EventFd(int f) : fd(f) {}
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;
  ~EventFd() { ::close(fd); }
  int fd;
};

}  // namespace

std::expected<RawIcmpSocket, std::error_code> RawIcmpSocket::open() {
  BASE_LOG_TRACE("tavrine_agent::agent::gateway::userspace::icmp::worker",
                 "Opening raw ICMP socket");
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return std::unexpected(errno_code());
  timeval tv{0, 100000};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    auto e = errno_code();
    ::close(fd);
    return std::unexpected(e);
  }
  int size = 262144;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) {
    auto e = errno_code();
    ::close(fd);
    return std::unexpected(e);
  }
  BASE_LOG_TRACE("tavrine_agent::agent::gateway::userspace::icmp::worker",
                 "Configured raw ICMP socket", base::log::kv("read_timeout", "100ms"),
                 base::log::kv("write_timeout", "100ms"),
                 base::log::kv("requested_buffer_size", 262144));
  return RawIcmpSocket(fd, efd);
}

RawIcmpSocket::RawIcmpSocket(int fd, int event_fd) : fd_(fd), event_fd_(event_fd) {
  auto counter = std::make_shared<EventFd>(::fcntl(event_fd, F_DUPFD_CLOEXEC, 0));
  waker_ = std::make_shared<std::function<void()>>([counter] {
    std::uint64_t one = 1;
    (void)!::write(counter->fd, &one, sizeof one);
  });
}

RawIcmpSocket::RawIcmpSocket(RawIcmpSocket&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      event_fd_(std::exchange(o.event_fd_, -1)),
      waker_(std::move(o.waker_)) {}

RawIcmpSocket::~RawIcmpSocket() {
  if (fd_ >= 0) ::close(fd_);
  if (event_fd_ >= 0) ::close(event_fd_);
}

std::expected<std::size_t, std::error_code> RawIcmpSocket::send_to(
    std::span<const std::uint8_t> message, std::uint32_t dst) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(dst);
  ssize_t n =
      ::sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (n < 0) return std::unexpected(errno_code());
  return static_cast<std::size_t>(n);
}

std::expected<std::optional<RawIcmpSocket::Received>, std::error_code> RawIcmpSocket::receive(
    std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {event_fd_, POLLIN, 0}};
  int n = ::poll(fds, 2, static_cast<int>(wait.count()));
  if (n < 0) {
    if (errno == EINTR) return std::optional<Received>{};
    return std::unexpected(errno_code());
  }
  if (fds[1].revents & POLLIN) {
    std::uint64_t count;
    (void)!::read(event_fd_, &count, sizeof count);
  }
  if (!(fds[0].revents & POLLIN)) return std::optional<Received>{};
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &len);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::optional<Received>{};
    return std::unexpected(errno_code());
  }
  Received r{static_cast<std::size_t>(got), std::nullopt};
  if (len >= sizeof(sockaddr_in) && from.sin_family == AF_INET)
    r.sender = ntohl(from.sin_addr.s_addr);
  return std::optional<Received>(r);
}

}  // namespace tavrine_agent::agent::gateway::userspace::icmp
