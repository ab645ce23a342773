// Windows-style events and waits on Linux: an `Event` is an eventfd that is signalled while its
// counter is non-zero; `wait_any` is `WaitForMultipleObjects` with "any one" over pollable
// descriptors (events, a TUN queue, a socket).
//
// Events are shared by reference count, as handles are; any thread may set, reset or wait.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "platform/win_error.hpp"

namespace platform {

// The wait time that never ends.
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFF;

class Event {
 public:
  enum class Reset : std::uint8_t { Manual, Auto };

  // `CreateEventW` without a name: a manual-reset event stays signalled until reset; an
  // auto-reset one is reset by the wait it releases.
  static std::expected<std::shared_ptr<Event>, OsError> create(Reset mode, bool signalled);

  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  std::expected<void, OsError> set() noexcept;
  std::expected<void, OsError> reset() noexcept;
  bool is_signalled() const noexcept;
  Reset mode() const noexcept { return mode_; }
  int fd() const noexcept { return fd_; }

 private:
  Event(int fd, Reset mode) noexcept : fd_(fd), mode_(mode) {}
  int fd_;
  Reset mode_;
};

// One object of a wait: a descriptor and the readiness that signals it. An auto-reset event is
// named so that the wait it ends also resets it.
struct WaitObject {
  int fd = -1;
  short events = 0x001;  // POLLIN
  Event* auto_reset = nullptr;

  static WaitObject of(Event& event) noexcept {
    return WaitObject{event.fd(), 0x001, event.mode() == Event::Reset::Auto ? &event : nullptr};
  }
  static WaitObject readable(int fd) noexcept { return WaitObject{fd, 0x001, nullptr}; }
};

// `WaitForMultipleObjects` with "any one": the index of the lowest signalled object, or
// `kWaitTimeout` after `timeout_ms` (`kInfinite` waits for ever), or the failure.
struct WaitOutcome {
  enum class Kind : std::uint8_t { Signalled, TimedOut, Failed };
  Kind kind = Kind::Failed;
  std::size_t index = 0;
  OsError error{};
};
WaitOutcome wait_any(std::span<const WaitObject> objects, std::uint32_t timeout_ms) noexcept;

}  // namespace platform
