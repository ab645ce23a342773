/*
 * Implements the alarm on a timerfd: setting, ringing and cancelling all re-arm or disarm the one
 * descriptor, and reading it collects the expiry. Each new setting also clears an expiry nobody
 * has read yet.
 */
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "runtime/alarm.hpp"

namespace runtime::detail {

// Only a reactor's descriptor is non-blocking; a waiting thread relies on `read` to block.
Alarm::Alarm(Waiter waiter) noexcept
    : fd_(::timerfd_create(CLOCK_MONOTONIC,
                           TFD_CLOEXEC | (waiter == Waiter::Reactor ? TFD_NONBLOCK : 0))) {
  if (fd_ < 0) runtime_fatal("cannot create the scheduler's alarm timer");
}

Alarm::~Alarm() {
  ::close(fd_);
}

// The steady clock is CLOCK_MONOTONIC, so its instants are the timer's absolute times.
void Alarm::set(Instant at) noexcept {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
  itimerspec when{};
  // Split for the kernel: 1.5 s becomes 1 second and 500000000 nanoseconds.
  when.it_value.tv_sec = ns.count() / 1'000'000'000;
  when.it_value.tv_nsec = ns.count() % 1'000'000'000;
  // Zero would disarm it: the earliest representable time rings at once instead.
  if (when.it_value.tv_sec <= 0 && when.it_value.tv_nsec <= 0) when.it_value.tv_nsec = 1;
  ::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &when, nullptr);
}

void Alarm::ring_now() noexcept {
  itimerspec when{};
  // Relative to now, as no absolute flag is passed; zero would disarm.
  when.it_value.tv_nsec = 1;
  ::timerfd_settime(fd_, 0, &when, nullptr);
}

void Alarm::cancel() noexcept {
  const itimerspec disarmed{};
  ::timerfd_settime(fd_, 0, &disarmed, nullptr);
}

void Alarm::wait() noexcept {
  std::uint64_t expirations;
  while (::read(fd_, &expirations, sizeof expirations) < 0 && errno == EINTR) {
  }
}

bool Alarm::take_ring() noexcept {
  std::uint64_t expirations;
  ssize_t got;
  // Without an unread expiry the non-blocking read fails, giving false.
  do {
    got = ::read(fd_, &expirations, sizeof expirations);
  } while (got < 0 && errno == EINTR);
  return got == sizeof expirations;
}

}  // namespace runtime::detail
