#include "runtime/async_fd.hpp"

#include <unistd.h>

#include <asio/bind_allocator.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <mutex>
#include <vector>

#include "runtime/handler_memory.hpp"

namespace runtime {
namespace detail {

// Shared with the reactor's completion handlers, which may outlive the `AsyncFd`.
struct FdReadiness {
  struct Dir {
    bool armed = false;  // a reactor wait is in flight
    bool ready = true;   // the caller may try the I/O: nothing has met would-block yet
    std::error_code error;
    // Every task parked on this direction (senders sharing a socket each wait here).
    std::vector<Waker> waiters;
    // The wait in flight lives here (one per direction at a time).
    HandlerMemory wait_memory;
    void park(const Waker& w) {
      for (const auto& x : waiters)
        if (x.will_wake(w)) return;
      waiters.push_back(w);
    }
  };
  std::mutex mu;
  Dir dirs[2];          // guarded by mu
  bool closed = false;  // guarded by mu
};

struct FdRegistration {
  explicit FdRegistration(asio::io_context& io) : desc(io) {}
  asio::posix::stream_descriptor desc;  // touched under FdReadiness::mu only
};

}  // namespace detail

std::expected<AsyncFd, std::error_code> AsyncFd::create(const Handle& handle, int fd) noexcept {
  asio::io_context* io = handle.core().reactor();
  if (!io) {
    ::close(fd);
    return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
  }
  std::unique_ptr<detail::FdRegistration> reg;
  try {
    reg = std::make_unique<detail::FdRegistration>(*io);
  } catch (const std::system_error& e) {
    ::close(fd);
    return std::unexpected(e.code());
  }
  std::error_code ec;
  reg->desc.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(ec);
  }
  return AsyncFd(handle.shared_core(), std::move(reg), std::make_shared<detail::FdReadiness>());
}

std::expected<AsyncFd, std::error_code> AsyncFd::create(int fd) noexcept {
  return create(Handle::current(), fd);
}

AsyncFd::AsyncFd(std::shared_ptr<detail::Core> core, std::unique_ptr<detail::FdRegistration> reg,
                 std::shared_ptr<detail::FdReadiness> readiness) noexcept
    : core_(std::move(core)), reg_(std::move(reg)), readiness_(std::move(readiness)) {}

AsyncFd::AsyncFd(AsyncFd&&) noexcept = default;

AsyncFd& AsyncFd::operator=(AsyncFd&& other) noexcept {
  if (this != &other) {
    close();
    core_ = std::move(other.core_);
    reg_ = std::move(other.reg_);
    readiness_ = std::move(other.readiness_);
  }
  return *this;
}

AsyncFd::~AsyncFd() {
  close();
}

void AsyncFd::close() noexcept {
  if (!reg_) return;
  // The waits cancelled here wake nobody, and after a shutdown the reactor never runs them: the
  // wakers parked on them would hold their tasks, which hold the runtime, whose reactor holds the
  // waits, for good. They go on return, outside the lock, since a task may go with them.
  std::vector<Waker> parked[2];
  {
    std::lock_guard lock(readiness_->mu);
    readiness_->closed = true;
    std::error_code ignored;
    reg_->desc.close(ignored);  // cancels the waits in flight
    for (int i = 0; i < 2; ++i) parked[i].swap(readiness_->dirs[i].waiters);
  }
  reg_.reset();
  readiness_.reset();
  core_.reset();
}

int AsyncFd::native_handle() const noexcept {
  return reg_ ? const_cast<detail::FdRegistration&>(*reg_).desc.native_handle() : -1;
}

Poll<std::expected<void, std::error_code>> AsyncFd::poll_ready(Direction dir,
                                                               Context& cx) noexcept {
  if (!reg_)
    return std::expected<void, std::error_code>(
        std::unexpected(std::make_error_code(std::errc::bad_file_descriptor)));
  auto& st = *readiness_;
  const int i = static_cast<int>(dir);
  std::lock_guard lock(st.mu);
  auto& d = st.dirs[i];
  if (d.error) return std::expected<void, std::error_code>(std::unexpected(d.error));
  if (d.ready) return std::expected<void, std::error_code>();
  const auto out_of_memory = [] {
    return std::expected<void, std::error_code>(
        std::unexpected(std::make_error_code(std::errc::not_enough_memory)));
  };
  try {
    d.park(cx.waker());
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
  if (d.armed) return pending;
  // Only after a would-block. Arming the wait has the reactor look at the descriptor as it is
  // now, so readiness that came since the failed try is reported at once: trying again here
  // would only meet another would-block.
  d.armed = true;
  const auto wait_type = dir == Direction::Read ? asio::posix::stream_descriptor::wait_read
                                                : asio::posix::stream_descriptor::wait_write;
  try {
    auto on_ready = [state = readiness_, i](const std::error_code& ec) {
      {
        std::lock_guard lock(state->mu);
        auto& d = state->dirs[i];
        d.armed = false;
        if (state->closed || ec == asio::error::operation_aborted) return;
        if (ec) {
          d.error = ec;
        } else {
          d.ready = true;
        }
        // Woken under the lock so the list keeps its capacity; a wake only queues a task.
        for (auto& w : d.waiters) w.wake_by_ref();
        d.waiters.clear();
      }
    };
    reg_->desc.async_wait(
        wait_type,
        asio::bind_allocator(detail::HandlerAllocator<void>(&d.wait_memory), std::move(on_ready)));
  } catch (const std::bad_alloc&) {
    d.armed = false;
    d.waiters.clear();  // nobody else waits while no wait is armed
    return out_of_memory();
  }
  return pending;
}

void AsyncFd::clear_ready(Direction dir) noexcept {
  if (!reg_) return;
  std::lock_guard lock(readiness_->mu);
  readiness_->dirs[static_cast<int>(dir)].ready = false;
}

}  // namespace runtime
