#include "tunkit/async_device/windows.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tunkit/log_hook.hpp"

namespace tunkit::async_device {

namespace pw = ::platform;

namespace {

IoError join_failed() {
  return IoError::with_text(ErrorKind::Other, "blocking device call cancelled");
}

// Counts a packet longer than the receive buffer; the caller gets the error with the packet's
// start in its buffer.
IoError count_oversized(std::atomic<std::uint64_t>& counter) {
  counter.fetch_add(1, std::memory_order_relaxed);
  log_hook::emit(log_hook::Level::Debug, "tunkit::async_device::windows",
                 "Dropped a packet longer than the receive buffer");
  return IoError::with_text(ErrorKind::InvalidInput, "receive buffer too small");
}

}  // namespace

bool is_buffer_too_small(const IoError& e) noexcept {
  return e.kind() == ErrorKind::InvalidInput &&
         (e.text() == "destination buffer too small" || e.text() == "receive buffer too small");
}

std::expected<CancelEvents, IoError> create_cancel_events() {
  auto completion = pw::Event::create(pw::Event::Reset::Manual, false);
  if (!completion) return std::unexpected(IoError::os(completion.error()));
  auto interrupt = InterruptEvent::create();
  if (!interrupt) return std::unexpected(interrupt.error());
  return CancelEvents{std::move(*completion), std::move(*interrupt)};
}

void cancel_blocking_send(const CancelEvents& events) {
  (void)events.interrupt->trigger();
  const pw::WaitObject objs[] = {pw::WaitObject::of(*events.completion)};
  (void)pw::wait_any(objs, 10);
}

// ---- AsyncDevice ----

std::expected<AsyncDevice, IoError> AsyncDevice::create(std::shared_ptr<Device> device) {
  auto cancel = InterruptEvent::create();
  if (!cancel) return std::unexpected(cancel.error());
  return AsyncDevice(std::move(device), std::make_shared<Slots>(), std::move(*cancel));
}

AsyncDevice::~AsyncDevice() {
  if (!device_) return;  // moved from
  {
    // Our duplicate of the session's descriptor must not keep the interface alive.
    std::lock_guard lock(slots_->recv_mu);
    slots_->readable.reset();
  }
  (void)cancel_->trigger();
  (void)device_->shutdown();
  // Pending blocking calls are abandoned; they end on their threads once interrupted.
}

std::uint64_t AsyncDevice::oversized_dropped() const noexcept {
  return slots_->oversized.load(std::memory_order_relaxed);
}

std::uint64_t AsyncDevice::write_failures() const noexcept {
  auto* wintun = device_->wintun();
  return wintun ? wintun->write_failures() : 0;
}

runtime::AsyncFd* AsyncDevice::reactor_watch() {
  auto& s = *slots_;
  if (s.reactor_refused) return nullptr;
  auto* wintun = device_->wintun();
  int event = wintun ? wintun->read_event() : -1;
  if (event < 0) return nullptr;
  // A new session reads from a new descriptor: the watch follows it.
  if (s.readable && s.readable_event == event) return &*s.readable;
  s.readable.reset();
  // The watch owns a duplicate, so the session keeps its own descriptor.
  int fd = ::fcntl(event, F_DUPFD_CLOEXEC, 0);
  auto handle = runtime::Handle::try_current();
  if (fd < 0 || !handle) {
    if (fd >= 0) ::close(fd);
    s.reactor_refused = true;
    return nullptr;
  }
  auto watch = runtime::AsyncFd::create(*handle, fd);
  if (!watch) {
    s.reactor_refused = true;
    return nullptr;
  }
  s.readable.emplace(std::move(*watch));
  s.readable_event = event;
  return &*s.readable;
}

void AsyncDevice::park_reader(runtime::Context& cx) {
  std::lock_guard lock(slots_->kick_mu);
  if (!slots_->reader || !slots_->reader->will_wake(cx.waker())) slots_->reader = cx.waker();
  slots_->reader_event = slots_->readable_event;
  slots_->parked.store(true, std::memory_order_release);
}

namespace {

// An error counts as readable: the reader finds out what it is.
bool readable_now(int event) {
  pollfd p{event, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

}  // namespace

void AsyncDevice::kick_reader() {
  // A reader that is not parked reads on by itself: the common case costs one load.
  if (!slots_->parked.load(std::memory_order_acquire)) return;
  std::optional<runtime::Waker> reader;
  {
    std::lock_guard lock(slots_->kick_mu);
    if (!slots_->reader) return;
    // Most writes leave nothing to answer at once (a reply to a local socket, a segment whose
    // ACK is delayed): waking the reader for them is a task run for nothing.
    if (!readable_now(slots_->reader_event)) return;
    reader.swap(slots_->reader);
    slots_->parked.store(false, std::memory_order_relaxed);
    slots_->kicked.store(true, std::memory_order_release);
  }
  reader->wake();
}

runtime::Poll<IoResult> AsyncDevice::poll_recv(runtime::Context& cx, std::span<std::uint8_t> buf) {
  std::lock_guard lock(slots_->recv_mu);
  if (slots_->parked.load(std::memory_order_relaxed)) {
    // Running again: a write need not wake this reader until it parks anew.
    std::lock_guard kick(slots_->kick_mu);
    slots_->reader.reset();
    slots_->parked.store(false, std::memory_order_relaxed);
  }
  auto& slot = slots_->recv;
  if (!slot) {
    if (auto* watch = reactor_watch()) {
      for (;;) {
        // Kicked by a write: try the device before the reactor has seen it readable.
        if (!slots_->kicked.exchange(false, std::memory_order_acq_rel)) {
          auto ready = watch->poll_read_ready(cx);
          if (ready.is_pending()) {
            park_reader(cx);
            return runtime::pending;
          }
          auto r = device_->try_recv(buf);
          if (r) return *r;
          if (is_buffer_too_small(r.error()))
            return std::unexpected(count_oversized(slots_->oversized));
          if (!r.error().is_would_block()) return std::unexpected(r.error());
          // A reactor failure only ends the wait: the next try tells what the device says.
          watch->clear_read_ready();
          if (!ready.value())
            return std::unexpected(
                IoError::with_text(ErrorKind::Other, ready.value().error().message()));
          continue;
        }
        auto kicked = device_->try_recv(buf);
        if (kicked) return *kicked;
        if (is_buffer_too_small(kicked.error()))
          return std::unexpected(count_oversized(slots_->oversized));
        if (!kicked.error().is_would_block()) return std::unexpected(kicked.error());
      }
    }
  }
  if (!slot) {
    auto r = device_->try_recv(buf);
    if (r) return *r;
    if (is_buffer_too_small(r.error())) return std::unexpected(count_oversized(slots_->oversized));
    if (!r.error().is_would_block()) return std::unexpected(r.error());
    slot = runtime::spawn_blocking(
        [device = device_, cancel = cancel_, n = buf.size()]() -> RecvOutput {
          std::vector<std::uint8_t> buffer(n);
          for (;;) {
            auto got = device->try_recv(buffer);
            if (got) return RecvDone{std::move(buffer), *got, false};
            if (is_buffer_too_small(got.error())) return RecvDone{std::move(buffer), n, true};
            if (!got.error().is_would_block()) return std::unexpected(got.error());
            if (auto w = device->wait_readable(*cancel, std::nullopt); !w)
              return std::unexpected(w.error());
          }
        });
  }
  auto p = slot->poll(cx);
  if (p.is_pending()) return runtime::pending;
  auto out = std::move(p).value();
  slot.reset();
  if (!out) return std::unexpected(join_failed());
  if (!*out) return std::unexpected((*out).error());
  RecvDone& done = **out;
  // Longer than its own buffer, or read with the buffer of an earlier, larger call: as much of
  // its start as fits.
  const std::size_t n = std::min(done.len, buf.size());
  std::memcpy(buf.data(), done.buffer.data(), n);
  if (done.oversized || done.len > buf.size())
    return std::unexpected(count_oversized(slots_->oversized));
  return done.len;
}

std::vector<AsyncDevice::PendingSend>::iterator AsyncDevice::pending_send_of(
    const runtime::Context& cx) {
  auto& sends = slots_->sends;
  return std::find_if(sends.begin(), sends.end(),
                      [&](const PendingSend& p) { return p.owner.will_wake(cx.waker()); });
}

runtime::Poll<IoResult> AsyncDevice::poll_send(runtime::Context& cx,
                                               std::span<const std::uint8_t> packet) {
  std::lock_guard lock(slots_->send_mu);
  auto mine = pending_send_of(cx);
  if (mine == slots_->sends.end()) {
    auto r = device_->try_send(packet);
    if (r) kick_reader();
    if (r || !r.error().is_would_block()) return r;
    slots_->sends.push_back(PendingSend{
        cx.waker(), runtime::spawn_blocking([device = device_, cancel = cancel_,
                                             copy = std::vector<std::uint8_t>(
                                                 packet.begin(), packet.end())]() -> IoResult {
          return device->send_interruptible(copy, *cancel);
        })});
    mine = std::prev(slots_->sends.end());
  }
  auto p = mine->task.poll(cx);
  if (p.is_pending()) return runtime::pending;
  auto out = std::move(p).value();
  slots_->sends.erase(mine);
  if (!out) return std::unexpected(join_failed());
  return std::move(*out);
}

runtime::Poll<IoResult> AsyncDevice::poll_send_batch(
    runtime::Context& cx, std::span<const std::span<const std::uint8_t>> packets) {
  if (packets.empty()) return IoResult(0);
  {
    std::lock_guard lock(slots_->send_mu);
    if (pending_send_of(cx) == slots_->sends.end()) {
      auto r = device_->try_send_batch(packets);
      if (r) kick_reader();
      if (r || !r.error().is_would_block()) return r;
    }
  }
  // The first packet waits on the blocking pool (or already does): one at a time from here.
  auto one = poll_send(cx, packets.front());
  if (one.is_pending()) return runtime::pending;
  if (!one.value()) return std::unexpected(one.value().error());
  return IoResult(1);
}

// ---- SendFuture ----

namespace {

// Owned by a blocking send: however its work ends, it gives up the device and then signals
// completion.
struct CompletionGuard {
  std::shared_ptr<Device> device;
  std::shared_ptr<pw::Event> completion;
  CompletionGuard(std::shared_ptr<Device> d, std::shared_ptr<pw::Event> c)
      : device(std::move(d)), completion(std::move(c)) {}
  CompletionGuard(CompletionGuard&& o) noexcept = default;
  ~CompletionGuard() {
    if (!completion) return;
    device.reset();
    (void)completion->set();
  }
};

}  // namespace

runtime::Poll<IoResult> SendFuture::poll(runtime::Context& cx) {
  if (!task_) {
    auto r = device_->try_send(packet_);
    if (r || !r.error().is_would_block()) {
      done_ = true;
      return r;
    }
    auto events = create_cancel_events();
    if (!events) {
      done_ = true;
      return std::unexpected(events.error());
    }
    events_ = *events;
    task_ = runtime::spawn_blocking(
        [guard = CompletionGuard(device_, events->completion), interrupt = events->interrupt,
         copy = std::vector<std::uint8_t>(packet_.begin(), packet_.end())]() mutable -> IoResult {
          auto result = guard.device->send_interruptible(copy, *interrupt);
          CompletionGuard finished = std::move(guard);
          return result;
        });
  }
  auto p = task_->poll(cx);
  if (p.is_pending()) return runtime::pending;
  done_ = true;
  auto out = std::move(p).value();
  task_.reset();
  events_.reset();
  if (!out) return std::unexpected(join_failed());
  return std::move(*out);
}

SendFuture::~SendFuture() {
  if (task_ && !done_ && events_) cancel_blocking_send(*events_);
}

}  // namespace tunkit::async_device
