// Semaphore: a pool of permits handed out in request order.
//
// Copies of a Semaphore share one pool. A permit keeps the pool alive and gives its permits back
// when it is destroyed, also after every Semaphore handle is gone. Waiting acquires are served
// first come, first served: a large request at the head is not overtaken by smaller ones behind
// it; permits released meanwhile are set aside for it. All operations may be called from any
// thread.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string_view>

#include "runtime/notify.hpp"
#include "runtime/poll.hpp"

namespace runtime {

enum class AcquireError {
  closed,  // "semaphore closed"
};
enum class TryAcquireError {
  closed,      // "semaphore closed"
  no_permits,  // "no permits available"
};
std::string_view to_string(AcquireError e) noexcept;
std::string_view to_string(TryAcquireError e) noexcept;

namespace detail {

struct SemaphoreWaiter : WaitLink {
  Waker waker;
  std::size_t wanted = 0;
  std::size_t assigned = 0;  // permits set aside so far
  bool closed = false;       // woken by close()
};

struct SemaphoreState {
  std::mutex mutex;
  std::size_t permits = 0;  // free permits, guarded by mutex; 0 while anybody waits
  bool closed = false;      // guarded by mutex
  WaitList<SemaphoreWaiter> waiters;

  // Gives `n` permits back: to the waiters at the head first, the rest to the pool.
  void release(std::size_t n) noexcept;
};

}  // namespace detail

// Holds permits of one pool; gives them back when destroyed. Move-only.
class [[nodiscard]] SemaphorePermit {
 public:
  SemaphorePermit() noexcept = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept
      : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }
  ~SemaphorePermit() { release(); }

  std::size_t count() const noexcept { return count_; }
  // Keeps the permits out of the pool for good.
  void forget() noexcept {
    state_.reset();
    count_ = 0;
  }
  // Gives the permits back now.
  void release() noexcept;

 private:
  friend class Semaphore;
  friend class Acquire;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count) noexcept
      : state_(std::move(state)), count_(count) {}

  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

// The future of `Semaphore::acquire`: yields the permits, or `closed`. Dropping it while it waits
// gives back the permits set aside for it. Movable, also while waiting.
class [[nodiscard]] Acquire {
 public:
  Acquire(Acquire&& other) noexcept;
  Acquire& operator=(Acquire&&) = delete;
  ~Acquire();

  Poll<std::expected<SemaphorePermit, AcquireError>> poll(Context& cx);

 private:
  friend class Semaphore;
  Acquire(std::shared_ptr<detail::SemaphoreState> state, std::size_t n) noexcept
      : state_(std::move(state)) {
    waiter_.wanted = n;
  }

  std::shared_ptr<detail::SemaphoreState> state_;
  detail::SemaphoreWaiter waiter_;  // guarded by state_->mutex
  bool queued_ = false;
  bool done_ = false;
};

class Semaphore {
 public:
  // The largest number of permits a pool may hold.
  static constexpr std::size_t kMaxPermits = std::size_t{1} << 60;

  explicit Semaphore(std::size_t permits);

  // Waits for `n` permits (n = 0 is ready at once unless closed).
  Acquire acquire(std::size_t n = 1) const noexcept {
    if (n > kMaxPermits) detail::sync_fatal("semaphore acquire above the permit maximum");
    return Acquire(state_, n);
  }
  // Takes `n` permits now, or fails with `no_permits` (also while others wait) or `closed`.
  std::expected<SemaphorePermit, TryAcquireError> try_acquire(std::size_t n = 1) const noexcept;
  // Adds permits to the pool, serving waiters first. Exceeding kMaxPermits is fatal.
  void add_permits(std::size_t n) const noexcept;
  // Fails every waiting and later acquire with `closed`. Permits held stay valid and may be
  // given back.
  void close() const noexcept;
  bool is_closed() const noexcept;
  std::size_t available_permits() const noexcept;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace runtime

template <>
struct fmt::formatter<runtime::AcquireError> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(runtime::AcquireError e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(runtime::to_string(e), ctx);
  }
};
template <>
struct fmt::formatter<runtime::TryAcquireError> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(runtime::TryAcquireError e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(runtime::to_string(e), ctx);
  }
};
