// Readiness of a non-blocking file descriptor (UDP or TCP socket, TUN device) from the runtime's
// reactor.
//
// The caller tries the I/O itself (`recvmsg`, `sendmsg`, `read`, `write` on `native_handle()`)
// while `poll_read_ready` says ready, which it does until an attempt met would-block; the caller
// then calls `clear_read_ready` and polls again. That poll arms a readiness wait with the reactor
// and returns pending; arming looks at the descriptor as it is then, so readiness that arrived
// since the would-block is reported at once and never missed. `poll_read_io` and `poll_write_io`
// wrap that loop. Readiness is tracked per direction: clearing one direction leaves the other
// alone.
//
// One task at a time per direction polls an `AsyncFd`; the two directions may be driven from
// different threads at once.
#pragma once

#include <expected>
#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>

#include "runtime/core.hpp"
#include "runtime/poll.hpp"

namespace runtime {

namespace detail {
struct FdReadiness;
struct FdRegistration;
}  // namespace detail

class AsyncFd {
 public:
  enum class Direction { Read = 0, Write = 1 };

  // Takes ownership of `fd`, which must be non-blocking, and registers it with the reactor of
  // `handle`'s runtime. On failure `fd` is closed and the error returned (a runtime without a
  // reactor, such as `ManualRuntime`, gives `operation_not_supported`).
  static std::expected<AsyncFd, std::error_code> create(const Handle& handle, int fd) noexcept;
  // The same on the current runtime.
  static std::expected<AsyncFd, std::error_code> create(int fd) noexcept;

  AsyncFd(AsyncFd&&) noexcept;
  AsyncFd& operator=(AsyncFd&&) noexcept;
  // Deregisters the descriptor and closes it; pending readiness waits end.
  ~AsyncFd();

  int native_handle() const noexcept;

  // Ready with success when the caller should try the I/O now, or with the reactor's error.
  Poll<std::expected<void, std::error_code>> poll_ready(Direction dir, Context& cx) noexcept;
  Poll<std::expected<void, std::error_code>> poll_read_ready(Context& cx) noexcept {
    return poll_ready(Direction::Read, cx);
  }
  Poll<std::expected<void, std::error_code>> poll_write_ready(Context& cx) noexcept {
    return poll_ready(Direction::Write, cx);
  }
  // The attempt the last ready poll allowed met would-block.
  void clear_ready(Direction dir) noexcept;
  void clear_read_ready() noexcept { clear_ready(Direction::Read); }
  void clear_write_ready() noexcept { clear_ready(Direction::Write); }

  // Polls readiness and runs `io` (a non-blocking attempt returning
  // `std::expected<R, std::error_code>`) until it yields something other than would-block.
  template <typename Io>
  auto poll_io(Direction dir, Context& cx, Io&& io) -> Poll<std::invoke_result_t<Io&>> {
    for (;;) {
      auto r = poll_ready(dir, cx);
      if (r.is_pending()) return pending;
      if (!r.value()) return std::invoke_result_t<Io&>(std::unexpected(r.value().error()));
      auto out = io();
      if (!out && is_would_block(out.error())) {
        clear_ready(dir);
        continue;
      }
      return out;
    }
  }
  template <typename Io>
  auto poll_read_io(Context& cx, Io&& io) {
    return poll_io(Direction::Read, cx, std::forward<Io>(io));
  }
  template <typename Io>
  auto poll_write_io(Context& cx, Io&& io) {
    return poll_io(Direction::Write, cx, std::forward<Io>(io));
  }

  static bool is_would_block(const std::error_code& ec) noexcept {
    return ec == std::errc::operation_would_block ||
           ec == std::errc::resource_unavailable_try_again;
  }

 private:
  AsyncFd(std::shared_ptr<detail::Core> core, std::unique_ptr<detail::FdRegistration> reg,
          std::shared_ptr<detail::FdReadiness> readiness) noexcept;
  void close() noexcept;

  std::shared_ptr<detail::Core> core_;  // keeps the reactor alive while registered
  std::unique_ptr<detail::FdRegistration> reg_;
  std::shared_ptr<detail::FdReadiness> readiness_;
};

}  // namespace runtime
