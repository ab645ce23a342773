// A one-shot kernel timer that one thread waits on and any thread may set. Setting it is a plain
// system call that wakes nobody; only its expiry (or `ring_now`) wakes the waiting thread, so a
// thread can ask for a look later without paying for another thread's wake-up now.
#pragma once

#include "runtime/core.hpp"

namespace runtime::detail {

class Alarm {
 public:
  // A thread blocks in `wait`, or a reactor watches `native_handle` for readability and the
  // watcher calls `take_ring`.
  enum class Waiter { Thread, Reactor };

  // Fatal when the kernel gives no timer (out of descriptors at start-up).
  explicit Alarm(Waiter waiter = Waiter::Thread) noexcept;
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // Any thread. Replaces the time set before; a time already past rings at once.
  void set(Instant at) noexcept;
  void ring_now() noexcept;
  void cancel() noexcept;
  // The waiting thread only: blocks until the alarm rings.
  void wait() noexcept;

  // Watched by a reactor: whether it rang since it was last set. A readiness the reactor reports
  // for a ring that a later `set` or `cancel` took back is no ring.
  bool take_ring() noexcept;
  int native_handle() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace runtime::detail
