/*
 * Moves packets between callers and a driver session, and starts and ends that session. Enabling
 * puts a session object in place under the exclusive lock; receive, send and wait take the lock
 * shared and first check that a session exists, so it cannot end under them. Disabling lowers the
 * enabled flag, sets the shutdown event and only then asks for the exclusive lock: the flag stops
 * senders that back off, the event stops waiters. Failed driver calls leave their reason in the
 * last-error value, which is read right after the call.
 */
#include "tunkit/platform/windows/tun/wintun_device.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <shared_mutex>
#include <thread>

namespace tunkit::platform::windows::tun {

namespace pw = ::platform;

// The kind must be set before the lock is initialised; the attribute object is not needed
// afterwards. With this kind a thread that holds the lock shared must not take it shared again:
// with a writer waiting in between, both would block for ever.
SessionLock::SessionLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
}
SessionLock::~SessionLock() {
  pthread_rwlock_destroy(&lock_);
}

IoError interface_disabled() {
  return IoError::with_text(ErrorKind::Other, "The interface has been disabled");
}

// Rounds down: 1,999,900 ns gives 1, and anything below 1 ms gives 0, a mere poll. Fifty days are
// 4,320,000,000 ms, past 32 bits, and become an endless wait instead of wrapping to a shorter one.
std::uint32_t wait_millis(std::optional<base::Duration> timeout) noexcept {
  if (!timeout) return pw::kInfinite;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*timeout).count();
  if (ns <= 0) return 0;
  const auto ms = static_cast<std::uint64_t>(ns) / 1'000'000;
  return ms >= pw::kInfinite ? pw::kInfinite : static_cast<std::uint32_t>(ms);
}

WintunDevice::WintunDevice(std::shared_ptr<const WintunApi> api, wt::AdapterHandle adapter,
                           std::uint64_t luid, std::uint32_t ring_capacity,
                           bool delete_driver_on_close, std::shared_ptr<pw::Event> shutdown_event,
                           const System& system)
    : api_(std::move(api)),
      adapter_(adapter),
      luid_(luid),
      ring_capacity_(ring_capacity),
      delete_driver_on_close_(delete_driver_on_close),
      shutdown_event_(std::move(shutdown_event)),
      system_(system) {}

WintunDevice::~WintunDevice() {
  std::unique_ptr<WintunSession> ended;
  {
    std::lock_guard lock(session_lock_);
    ended = std::move(session_);
  }
  // The session must end before its adapter is closed, and the driver is removed only after that.
  // `api_` is released later, with the members, so the table is still valid for these calls.
  ended.reset();
  api_->close_adapter(adapter_);
  if (delete_driver_on_close_) (void)api_->delete_driver();
}

std::expected<void, IoError> WintunDevice::set_enabled(bool enabled) {
  // Before the state mutex is taken, because `shutdown` locks it itself and it is not recursive.
  if (!enabled) return shutdown();
  std::lock_guard state(state_mu_);
  if (enabled_.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(session_lock_);
  wt::SessionHandle s = api_->start_session(adapter_, ring_capacity_);
  if (!s) return std::unexpected(IoError::last_os_error());
  const wt::EventHandle ev = api_->get_read_wait_event(s);
  // No `WintunSession` owns the handle yet, so it has to be ended by hand.
  if (ev == wt::kNoEvent) {
    api_->end_session(s);
    return std::unexpected(IoError::last_os_error());
  }
  session_ = std::make_unique<WintunSession>(api_, s, ev);
  enabled_.store(true, std::memory_order_release);
  return {};
}

std::expected<void, IoError> WintunDevice::shutdown() {
  std::lock_guard state(state_mu_);
  if (!enabled_.load(std::memory_order_acquire)) return {};
  // Lowered before the exclusive lock is asked for: a sender in its back-off holds the lock shared
  // and looks at this flag between tries.
  enabled_.store(false, std::memory_order_release);
  if (auto r = shutdown_event_->set(); !r) {
    // The waiters were not told to leave, so the session is kept and the device counts as enabled
    // again.
    enabled_.store(true, std::memory_order_release);
    return std::unexpected(IoError::os(r.error()));
  }
  std::unique_ptr<WintunSession> ended;
  {
    // Waiters woken by the event give up their shared holds, so this is obtained.
    std::lock_guard lock(session_lock_);
    ended = std::move(session_);
  }
  ended.reset();
  // Left set, the event would end the waits of the next session at once as disabled.
  if (auto r = shutdown_event_->reset(); !r) return std::unexpected(IoError::os(r.error()));
  return {};
}

wt::EventHandle WintunDevice::read_event() const {
  std::shared_lock lock(session_lock_);
  return session_ ? session_->read_event() : wt::kNoEvent;
}

std::expected<void, IoError> WintunDevice::wait_readable(const InterruptEvent& interrupt,
                                                         std::optional<base::Duration> timeout) {
  std::shared_lock lock(session_lock_);
  if (!session_) return std::unexpected(interface_disabled());
  // The order fixes the meaning of the index below: 0 packets, 1 shutdown, 2 interrupt. A timeout
  // comes back as an error. The shared hold lasts through the wait and keeps the read event valid.
  const pw::WaitObject objects[] = {pw::WaitObject::readable(session_->read_event()),
                                    pw::WaitObject::of(*shutdown_event_),
                                    pw::WaitObject::of(interrupt.event())};
  auto index = wait_any_of(objects, wait_millis(timeout));
  if (!index) return std::unexpected(index.error());
  if (*index == 0) return {};
  if (*index == 1) return std::unexpected(interface_disabled());
  return std::unexpected(interrupted());
}

std::expected<std::size_t, IoError> WintunDevice::try_receive(std::span<std::uint8_t> buf) {
  std::shared_lock lock(session_lock_);
  if (!session_) return std::unexpected(interface_disabled());
  const auto& s = *session_;
  std::uint32_t size = 0;
  // The packet lies in the ring, so both paths that got one copy from it first and then release it
  // once.
  std::uint8_t* packet = s.api().receive_packet(s.handle(), &size);
  if (!packet) {
    switch (pw::last_error()) {
      case pw::kErrorHandleEof:
        return std::unexpected(IoError::of(ErrorKind::UnexpectedEof));
      case pw::kErrorNoMoreItems:
        return std::unexpected(IoError::of(ErrorKind::WouldBlock));
      default:
        return std::unexpected(IoError::last_os_error());
    }
  }
  if (size > buf.size()) {
    // Its start still names its sender, who may be told the MTU.
    std::memcpy(buf.data(), packet, buf.size());
    s.api().release_receive_packet(s.handle(), packet);
    return std::unexpected(
        IoError::with_text(ErrorKind::InvalidInput, "destination buffer too small"));
  }
  std::memcpy(buf.data(), packet, size);
  s.api().release_receive_packet(s.handle(), packet);
  return size;
}

// Expects the caller to hold the session lock and does not take it, so that the batch and the
// back-off can call it repeatedly under one hold.
std::expected<std::size_t, IoError> WintunDevice::write_packet(
    const WintunSession& s, std::span<const std::uint8_t> packet) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (packet.size() > kMax)
    return std::unexpected(IoError::with_text(
        ErrorKind::InvalidInput,
        fmt::format("Buffer too large: {} bytes exceeds maximum size of {} bytes", packet.size(),
                    kMax)));
  std::uint8_t* slot =
      s.api().allocate_send_packet(s.handle(), static_cast<std::uint32_t>(packet.size()));
  if (!slot) {
    switch (pw::last_error()) {
      case pw::kErrorInvalidData:
        return std::unexpected(IoError::of(ErrorKind::InvalidData));
      case pw::kErrorHandleEof:
        return std::unexpected(IoError::of(ErrorKind::WriteZero));
      case pw::kErrorBufferOverflow:
        return std::unexpected(IoError::of(ErrorKind::WouldBlock));
      default:
        return std::unexpected(IoError::last_os_error());
    }
  }
  std::memcpy(slot, packet.data(), packet.size());
  // A refusal by `send_packet` is read from the last error alone, so an older value must be
  // cleared first.
  pw::set_last_error(0);
  s.api().send_packet(s.handle(), slot);
  if (pw::last_error() != 0) {
    write_failures_.fetch_add(1, std::memory_order_relaxed);
    return std::unexpected(IoError::last_os_error());
  }
  return packet.size();
}

std::expected<std::size_t, IoError> WintunDevice::try_send(std::span<const std::uint8_t> packet) {
  std::shared_lock lock(session_lock_);
  if (!session_) return std::unexpected(interface_disabled());
  return write_packet(*session_, packet);
}

std::expected<std::size_t, IoError> WintunDevice::try_send_batch(
    std::span<const std::span<const std::uint8_t>> packets) {
  if (packets.empty()) return 0;
  std::shared_lock lock(session_lock_);
  if (!session_) return std::unexpected(interface_disabled());
  const auto& s = *session_;
  if (!s.api().send_packets) {
    std::size_t sent = 0;
    for (auto p : packets) {
      auto r = write_packet(s, p);
      if (!r) {
        if (sent > 0) return sent;
        return std::unexpected(r.error());
      }
      ++sent;
    }
    return sent;
  }
  // Up to the first packet the session cannot carry, which the single send then reports.
  constexpr std::size_t kChunk = 64;
  wt::PacketView views[kChunk];
  std::size_t taken = 0;
  // Sends runs of up to 64 acceptable packets: 150 go out as 64, 64 and 22. If the 71st is empty
  // or too large, the runs are 64 and 6 and the answer is 70.
  while (taken < packets.size()) {
    std::size_t n = 0;
    while (n < kChunk && taken + n < packets.size()) {
      auto p = packets[taken + n];
      if (p.empty() || p.size() > wt::kMaxIpPacketSize) break;
      views[n] = {p.data(), static_cast<std::uint32_t>(p.size())};
      ++n;
    }
    if (n == 0) break;
    const std::uint32_t lost =
        s.api().send_packets(s.handle(), views, static_cast<std::uint32_t>(n));
    if (lost > 0) {
      write_failures_.fetch_add(lost, std::memory_order_relaxed);
      // None of them went out: the first one's error, and the caller decides about the rest.
      if (taken == 0 && lost >= n) return std::unexpected(IoError::last_os_error());
    }
    // Refused packets of a partly taken batch are included here; only `write_failures_` tells of
    // them.
    taken += n;
    if (n < kChunk) break;
  }
  if (taken == 0) {
    if (auto r = write_packet(s, packets.front()); !r) return std::unexpected(r.error());
    return 1;
  }
  return taken;
}

std::expected<std::size_t, IoError> WintunDevice::send_interruptible(
    std::span<const std::uint8_t> packet, const InterruptEvent* interrupt) {
  std::shared_lock lock(session_lock_);
  if (!session_) return std::unexpected(interface_disabled());
  const base::Instant start = system_.clock->now();
  base::Duration delay{0};
  for (;;) {
    auto r = write_packet(*session_, packet);
    // The send is tried before the checks below, so a packet that fits goes out even when the
    // interrupt is already triggered.
    if (r || !r.error().is_would_block()) return r;
    if (!enabled_.load(std::memory_order_acquire)) return std::unexpected(interface_disabled());
    if (system_.clock->now() - start > kSendTimeout)
      return std::unexpected(IoError::of(ErrorKind::TimedOut));
    if (interrupt && interrupt->is_triggered()) return std::unexpected(interrupted());
    if (delay == base::Duration::zero()) {
      // A ring that is full only briefly costs no sleep.
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#else
      std::this_thread::yield();
#endif
      delay = std::chrono::milliseconds(1);
    } else {
      system_.sleep(delay);
      // The sleeps run 1, 2, 4, 8, 10, 10 ms and so on: twice 8 is capped at 10.
      delay = std::min<base::Duration>(delay * 2, kMaxBackoff);
    }
  }
}

}  // namespace tunkit::platform::windows::tun
