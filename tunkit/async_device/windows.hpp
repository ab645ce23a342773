// `AsyncDevice`: lets asynchronous tasks read and write packets on a `Device` without ever
// blocking a task thread. Each call first tries the device without blocking; only when that
// would block does it hand a blocking call (which an interrupt event can abort) to the runtime's
// blocking pool and report pending until it ends. One packet per call; callers that read bursts
// poll again.
//
// Flow: `poll_recv` and `poll_send` run on task threads; the blocking receive (try, then wait
// for readability) and the blocking send run on the blocking pool. Where the session's read-wait
// event is a descriptor the task's runtime reactor can watch, the receive waits on the reactor
// instead: no thread hand-off, no copy. At most one blocking receive is in flight, and later
// receives poll it instead of the device. Each task that sends has at most one blocking send
// in flight, told apart by its waker: a sender that got pending must repeat the same packet, and
// the result it then gets is that packet's; another task's send never reports it.
//
// Errors are the device's ("The interface has been disabled", "trigger interrupt", OS errors,
// among them a write the device refused); would-block is never returned. A packet longer than
// the caller's buffer is dropped and counted (`oversized_dropped`): the read answers "receive
// buffer too small" with as much of the packet's start in the buffer as fits, and the next read
// goes on with the next packet.
//
// Dropping the `AsyncDevice` triggers its cancel event (every blocking wait and send of it ends
// with "trigger interrupt") and shuts the device down (the Wintun session ends, a TAP link goes
// down); the `Device` itself lives until the last blocking call that holds it returns. An
// `AsyncDevice` has one owner; holders share it through one reference-counted handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/event.hpp"
#include "runtime/async_fd.hpp"
#include "runtime/core.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/poll.hpp"
#include "tunkit/io_error.hpp"
#include "tunkit/platform/windows/device.hpp"
#include "tunkit/platform/windows/interrupt.hpp"

namespace tunkit::async_device {

using platform::windows::Device;
using platform::windows::InterruptEvent;
using IoResult = std::expected<std::size_t, IoError>;

// The completion event and interrupt event of one awaitable send.
struct CancelEvents {
  std::shared_ptr<::platform::Event> completion;
  std::shared_ptr<InterruptEvent> interrupt;
};
std::expected<CancelEvents, IoError> create_cancel_events();
// Triggers the interrupt, then waits at most 10 ms for the completion event.
void cancel_blocking_send(const CancelEvents& events);

class AsyncDevice;

// The awaitable of `AsyncDevice::send`. The packet is borrowed until the first poll, which copies
// it if the send has to wait. Dropped before it is done, it interrupts its blocking send and
// waits for it at most 10 ms.
class SendFuture {
 public:
  SendFuture(std::shared_ptr<Device> device, std::span<const std::uint8_t> packet)
      : device_(std::move(device)), packet_(packet) {}
  SendFuture(SendFuture&&) noexcept = default;
  SendFuture& operator=(SendFuture&&) = delete;
  ~SendFuture();

  runtime::Poll<IoResult> poll(runtime::Context& cx);

 private:
  std::shared_ptr<Device> device_;
  std::span<const std::uint8_t> packet_;
  std::optional<CancelEvents> events_;
  std::optional<runtime::JoinHandle<IoResult>> task_;
  bool done_ = false;
};

class AsyncDevice {
 public:
  // Takes the device; the OS error of the cancel event (the device is then released).
  static std::expected<AsyncDevice, IoError> create(std::shared_ptr<Device> device);

  AsyncDevice(AsyncDevice&&) noexcept = default;
  AsyncDevice& operator=(AsyncDevice&&) = delete;
  ~AsyncDevice();

  // One packet into the front of `buf`, or pending (the waker is woken when polling again may
  // give one). Called from a runtime task.
  runtime::Poll<IoResult> poll_recv(runtime::Context& cx, std::span<std::uint8_t> buf);
  // The packet's length once queued, or pending.
  runtime::Poll<IoResult> poll_send(runtime::Context& cx, std::span<const std::uint8_t> packet);
  // How many packets from the front were queued (at least 1), the first one's error, or pending
  // for the first one, which the caller then offers again first.
  runtime::Poll<IoResult> poll_send_batch(runtime::Context& cx,
                                          std::span<const std::span<const std::uint8_t>> packets);
  // The awaitable send of the DNS server's answers.
  SendFuture send(std::span<const std::uint8_t> packet) const {
    return SendFuture(device_, packet);
  }

  Device& device() const noexcept { return *device_; }
  const std::shared_ptr<Device>& shared_device() const noexcept { return device_; }
  // Packets dropped because they were longer than the reader's buffer.
  std::uint64_t oversized_dropped() const noexcept;
  // Packets the device refused to take.
  std::uint64_t write_failures() const noexcept;

 private:
  // A blocking receive's packet (`len` bytes of `buffer`), or as much of a longer one as the
  // buffer took.
  struct RecvDone {
    std::vector<std::uint8_t> buffer;
    std::size_t len = 0;
    bool oversized = false;
  };
  using RecvOutput = std::expected<RecvDone, IoError>;
  // The blocking send of one task, known by its waker.
  struct PendingSend {
    runtime::Waker owner;
    runtime::JoinHandle<IoResult> task;
  };
  struct Slots {
    std::mutex recv_mu;
    std::optional<runtime::JoinHandle<RecvOutput>> recv;  // guarded by recv_mu
    // The reactor's watch on the session's read-wait event and the event it watches; a failed
    // set-up (no reactor, no descriptor) leaves the blocking receive for good. Guarded by recv_mu.
    std::optional<runtime::AsyncFd> readable;
    int readable_event = -1;
    bool reactor_refused = false;
    std::mutex send_mu;
    std::vector<PendingSend> sends;  // guarded by send_mu
    // The reader waiting on the reactor, and whether a write since told it to try the device
    // at once: what the stack answers to a written packet (an echo reply, an ACK) is queued
    // before the write returns, and the reader takes it without the reactor's round trip.
    std::mutex kick_mu;
    std::optional<runtime::Waker> reader;  // guarded by kick_mu
    int reader_event = -1;                 // the event the parked reader waits on; kick_mu
    std::atomic<bool> parked{false};       // `reader` is set (a hint read without the lock)
    std::atomic<bool> kicked{false};
    std::atomic<std::uint64_t> oversized{0};
  };

  // The reactor watch for the current session, set up on first use; null: use the blocking pool.
  runtime::AsyncFd* reactor_watch();
  // The calling task's blocking send, or `end()`; send_mu held.
  std::vector<PendingSend>::iterator pending_send_of(const runtime::Context& cx);
  void park_reader(runtime::Context& cx);
  void kick_reader();
  AsyncDevice(std::shared_ptr<Device> device, std::shared_ptr<Slots> slots,
              std::shared_ptr<InterruptEvent> cancel) noexcept
      : device_(std::move(device)), slots_(std::move(slots)), cancel_(std::move(cancel)) {}

  std::shared_ptr<Device> device_;
  std::shared_ptr<Slots> slots_;
  std::shared_ptr<InterruptEvent> cancel_;
};

// "destination buffer too small" (Wintun) or "receive buffer too small" (TAP).
bool is_buffer_too_small(const IoError& e) noexcept;

}  // namespace tunkit::async_device

namespace tunkit {
using async_device::AsyncDevice;
}
