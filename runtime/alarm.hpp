// A one-shot kernel timer that one thread waits on and any thread may set. Setting it is a plain
// system call that wakes nobody; only its expiry (or `ring_now`) wakes the waiting thread, so a
// thread can ask for a look later without paying for another thread's wake-up now.
#pragma once

#include "runtime/core.hpp"

namespace runtime::detail {

class Alarm {
 public:
  // Fatal when the kernel gives no timer (out of descriptors at start-up).
  Alarm() noexcept;
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // Any thread. Replaces the time set before; a time already past rings at once.
  void set(Instant at) noexcept;
  void ring_now() noexcept;
  void cancel() noexcept;
  // The waiting thread only: blocks until the alarm rings.
  void wait() noexcept;

 private:
  int fd_;
};

}  // namespace runtime::detail
