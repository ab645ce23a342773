#include "tunkit/platform/windows/interrupt.hpp"

namespace tunkit::platform::windows {

std::expected<std::shared_ptr<InterruptEvent>, IoError> InterruptEvent::create() {
  auto ev = ::platform::Event::create(::platform::Event::Reset::Manual, false);
  if (!ev) return std::unexpected(IoError::os(ev.error()));
  return std::shared_ptr<InterruptEvent>(new InterruptEvent(std::move(*ev)));
}

std::expected<void, IoError> InterruptEvent::trigger() {
  std::lock_guard lock(mu_);
  if (auto r = event_->set(); !r) return std::unexpected(IoError::os(r.error()));
  return {};
}

IoError interrupted() {
  return IoError::with_text(ErrorKind::Interrupted, "trigger interrupt");
}

}  // namespace tunkit::platform::windows
