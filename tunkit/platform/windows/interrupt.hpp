// An event that aborts the blocking calls of a device: once triggered it stays signalled, so every
// later wait that includes it ends at once with "trigger interrupt". Shared by reference count.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <span>

#include "platform/event.hpp"
#include "tunkit/io_error.hpp"

namespace tunkit::platform::windows {

class InterruptEvent {
 public:
  // A manual-reset event, not signalled; the OS error when it cannot be made.
  static std::expected<std::shared_ptr<InterruptEvent>, IoError> create();

  std::expected<void, IoError> trigger();
  // A wait of 0 ms on it succeeds.
  bool is_triggered() const noexcept { return event_->is_signalled(); }
  ::platform::Event& event() const noexcept { return *event_; }

 private:
  explicit InterruptEvent(std::shared_ptr<::platform::Event> event) : event_(std::move(event)) {}
  std::shared_ptr<::platform::Event> event_;
  std::mutex mu_;  // serialises signalling
};

// The error of a wait or send that an interrupt ended.
IoError interrupted();

// WaitForMultipleObjects as the devices use it: the index of the signalled object, kind TimedOut
// (no text) once `timeout_ms` has passed, or the OS error.
std::expected<std::size_t, IoError> wait_any_of(std::span<const ::platform::WaitObject> objects,
                                                std::uint32_t timeout_ms);

}  // namespace tunkit::platform::windows
