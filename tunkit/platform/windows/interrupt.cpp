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

std::expected<std::size_t, IoError> wait_any_of(std::span<const ::platform::WaitObject> objects,
                                                std::uint32_t timeout_ms) {
  const auto out = ::platform::wait_any(objects, timeout_ms);
  switch (out.kind) {
    case ::platform::WaitOutcome::Kind::Signalled:
      return out.index;
    case ::platform::WaitOutcome::Kind::TimedOut:
      return std::unexpected(IoError::of(ErrorKind::TimedOut));
    case ::platform::WaitOutcome::Kind::Failed:
      break;
  }
  return std::unexpected(IoError::os(out.error));
}

IoError interrupted() {
  return IoError::with_text(ErrorKind::Interrupted, "trigger interrupt");
}

}  // namespace tunkit::platform::windows
