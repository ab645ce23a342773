/*
 * Builds events on eventfd counters and waits on several descriptors with poll. Setting adds to
 * the counter and resetting reads it back to zero; wait_any does that read itself for an
 * auto-reset event, so one signal releases one wait.
 */
#include "platform/event.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>

namespace platform {

std::expected<std::shared_ptr<Event>, OsError> Event::create(Reset mode, bool signalled) {
  // The starting counter is the starting state. Non-blocking mode lets set() and reset() meet a
  // full or empty counter with EAGAIN instead of hanging.
  const int fd = ::eventfd(signalled ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(OsError::from_errno(errno));
  return std::shared_ptr<Event>(new Event(fd, mode));
}

Event::~Event() {
  ::close(fd_);
}

std::expected<void, OsError> Event::set() noexcept {
  const std::uint64_t one = 1;
  // A full counter is still signalled, so EAGAIN is success.
  if (::write(fd_, &one, sizeof one) < 0 && errno != EAGAIN)
    return std::unexpected(OsError::from_errno(errno));
  return {};
}

std::expected<void, OsError> Event::reset() noexcept {
  std::uint64_t value = 0;
  if (::read(fd_, &value, sizeof value) < 0 && errno != EAGAIN)
    return std::unexpected(OsError::from_errno(errno));
  return {};
}

bool Event::is_signalled() const noexcept {
  // A zero timeout only looks: the counter is not read, so even an auto-reset event stays
  // signalled.
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

WaitOutcome wait_any(std::span<const WaitObject> objects, std::uint32_t timeout_ms) noexcept {
  constexpr std::size_t kMax = 64;  // MAXIMUM_WAIT_OBJECTS
  if (objects.empty() || objects.size() > kMax)
    return WaitOutcome{WaitOutcome::Kind::Failed, 0, OsError{kErrorInvalidParameter, 0}};
  std::array<pollfd, kMax> fds{};
  using SteadyClock = std::chrono::steady_clock;
  // Fixed once, so repeated polls after EINTR or a lost signal do not lengthen the wait.
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    for (std::size_t i = 0; i < objects.size(); ++i)
      fds[i] = pollfd{objects[i].fd, objects[i].events, 0};
    int wait_ms = -1;
    if (timeout_ms != kInfinite) {
      // Rounded up: 0.4 ms left becomes 1, not 0, so the wait does not time out early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      wait_ms = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    const int n = ::poll(fds.data(), objects.size(), wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return WaitOutcome{WaitOutcome::Kind::Failed, 0, OsError::from_errno(errno)};
    }
    if (n == 0) return WaitOutcome{WaitOutcome::Kind::TimedOut, 0, {}};
    for (std::size_t i = 0; i < objects.size(); ++i) {
      // Errors and hang-ups count as signalled too, since poll reports them unasked.
      if (fds[i].revents == 0) continue;
      if (fds[i].revents & POLLNVAL)
        return WaitOutcome{WaitOutcome::Kind::Failed, i, OsError{kErrorInvalidHandle, EBADF}};
      if (auto* ev = objects[i].auto_reset) {
        std::uint64_t value = 0;
        // Another waiter took the signal first: this object is not signalled for us.
        if (::read(ev->fd(), &value, sizeof value) < 0) continue;
      }
      return WaitOutcome{WaitOutcome::Kind::Signalled, i, {}};
    }
  }
}

}  // namespace platform
