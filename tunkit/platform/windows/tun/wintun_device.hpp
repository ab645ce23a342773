// A Wintun adapter and its session: enable (start a session) and disable, the non-blocking
// receive and send, the interruptible wait for readability, the send that backs off while the
// ring is full, and closing.
//
// Threads: every operation may be called from any thread, several at once. Receive, send and
// wait hold the session lock shared, so one reader and any number of writers share a session;
// enable, disable and close hold it exclusively. Disable signals the shutdown event before it
// takes the exclusive hold, so waiters blocked without a timeout let go first. Lock order: the
// state mutex before the session lock.
//
// Errors: "The interface has been disabled" (Other) without a running session or when disabled
// during a wait or a backed-off send; WouldBlock when nothing can be done now; UnexpectedEof
// (receive) and WriteZero (send) while the adapter goes away; InvalidInput "destination buffer
// too small" for a packet larger than the buffer (the packet is dropped, and the buffer holds as
// much of its start as fits); TimedOut after more than 5 s of a full ring; Interrupted "trigger
// interrupt"; the OS error of a send the device refused.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/clock.hpp"
#include "platform/event.hpp"
#include "tunkit/io_error.hpp"
#include "tunkit/platform/windows/interrupt.hpp"
#include "tunkit/platform/windows/system.hpp"
#include "tunkit/platform/windows/tun/wintun_api.hpp"

namespace tunkit::platform::windows::tun {

// A reader-writer lock that lets a waiting writer in before new readers, so a steady stream of
// sends cannot keep disable out.
class SessionLock {
 public:
  SessionLock();
  ~SessionLock();
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;
  void lock() noexcept { pthread_rwlock_wrlock(&lock_); }
  void unlock() noexcept { pthread_rwlock_unlock(&lock_); }
  void lock_shared() noexcept { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() noexcept { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// One running session; ending it is dropping it.
class WintunSession {
 public:
  WintunSession(std::shared_ptr<const WintunApi> api, wt::SessionHandle session,
                wt::EventHandle read_event) noexcept
      : api_(std::move(api)), session_(session), read_event_(read_event) {}
  ~WintunSession() { api_->end_session(session_); }
  WintunSession(const WintunSession&) = delete;
  WintunSession& operator=(const WintunSession&) = delete;

  const WintunApi& api() const noexcept { return *api_; }
  wt::SessionHandle handle() const noexcept { return session_; }
  wt::EventHandle read_event() const noexcept { return read_event_; }

 private:
  std::shared_ptr<const WintunApi> api_;
  wt::SessionHandle session_;
  wt::EventHandle read_event_;
};

class WintunDevice {
 public:
  // The back-off's longest sleep and the time after which a full ring gives up.
  static constexpr auto kMaxBackoff = std::chrono::milliseconds(10);
  static constexpr auto kSendTimeout = std::chrono::seconds(5);

  WintunDevice(std::shared_ptr<const WintunApi> api, wt::AdapterHandle adapter, std::uint64_t luid,
               std::uint32_t ring_capacity, bool delete_driver_on_close,
               std::shared_ptr<::platform::Event> shutdown_event, const System& system);
  // `close`.
  ~WintunDevice();
  WintunDevice(const WintunDevice&) = delete;
  WintunDevice& operator=(const WintunDevice&) = delete;

  std::expected<void, IoError> set_enabled(bool enabled);
  std::expected<void, IoError> shutdown();
  bool is_enabled() const noexcept { return enabled_.load(std::memory_order_acquire); }

  // Blocks until packets wait, the device is disabled, `interrupt` is triggered or `timeout`
  // passes (none: no limit; 1.9999 ms waits 1 ms).
  std::expected<void, IoError> wait_readable(const InterruptEvent& interrupt,
                                             std::optional<base::Duration> timeout);
  // One whole packet into the front of `buf`.
  std::expected<std::size_t, IoError> try_receive(std::span<std::uint8_t> buf);
  std::expected<std::size_t, IoError> try_send(std::span<const std::uint8_t> packet);
  // Several packets without blocking: how many from the front were taken, at least 1, or the
  // first packet's error (the rest are then not tried). Where the library offers the batch send,
  // one call takes them all; when the device refused every packet of it, the first one's error is
  // answered. Packets the device refused within a batch it partly took are only counted
  // (`write_failures`).
  std::expected<std::size_t, IoError> try_send_batch(
      std::span<const std::span<const std::uint8_t>> packets);
  std::expected<std::size_t, IoError> send_interruptible(std::span<const std::uint8_t> packet,
                                                         const InterruptEvent* interrupt);

  // The session's read-wait event (a descriptor readable while packets wait), or kNoEvent while
  // disabled. Valid until the session ends.
  wt::EventHandle read_event() const;

  // Packets the device refused to take (a write failed), since creation.
  std::uint64_t write_failures() const noexcept {
    return write_failures_.load(std::memory_order_relaxed);
  }

  std::uint64_t luid() const noexcept { return luid_; }
  std::uint32_t if_index() const noexcept { return if_index_; }
  void set_if_index(std::uint32_t index) noexcept { if_index_ = index; }

 private:
  std::expected<std::size_t, IoError> write_packet(const WintunSession& s,
                                                   std::span<const std::uint8_t> packet);

  std::shared_ptr<const WintunApi> api_;
  wt::AdapterHandle adapter_;
  std::uint64_t luid_;
  std::uint32_t if_index_ = 0;
  std::uint32_t ring_capacity_;
  bool delete_driver_on_close_;
  std::shared_ptr<::platform::Event> shutdown_event_;
  const System& system_;

  std::mutex state_mu_;  // guards writes of enabled_
  std::atomic<bool> enabled_{false};
  mutable SessionLock session_lock_;
  std::unique_ptr<WintunSession> session_;  // guarded by session_lock_
  std::atomic<std::uint64_t> write_failures_{0};
};

// Milliseconds of a wait: whole seconds times 1000 plus the nanoseconds' whole milliseconds;
// none, a value that reaches 0xFFFFFFFF, or an overflow waits for ever.
std::uint32_t wait_millis(std::optional<base::Duration> timeout) noexcept;

IoError interface_disabled();

}  // namespace tunkit::platform::windows::tun
