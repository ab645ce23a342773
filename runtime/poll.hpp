// The poll/waker contract every asynchronous operation of the system follows.
//
// A future is any object with `Poll<T> poll(Context& cx)`. It returns ready with its value, or
// pending after arranging for `cx.waker()` (or a clone of it) to be woken when polling again may
// make progress. Whoever changes the state a pending future waits on wakes the stored waker.
// Wakers may be cloned, woken and dropped from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

namespace runtime {

// What a waker points at: a task, a thread parker, a test flag. Reference counted intrusively so
// that cloning a waker is one atomic increment and never allocates.
class WakeTarget {
 public:
  // Schedules the owner to poll again. Called from any thread, possibly concurrently.
  virtual void wake() noexcept = 0;

  void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy();
  }

 protected:
  WakeTarget() = default;
  virtual ~WakeTarget() = default;
  // Frees the target once the last reference is gone.
  virtual void destroy() noexcept { delete this; }

 private:
  std::atomic<std::uint32_t> refs_{1};
};

// A handle that wakes one target. An empty waker (default constructed) does nothing when woken.
class Waker {
 public:
  Waker() noexcept = default;
  // Adopts one reference of `target` (the creator's).
  static Waker adopt(WakeTarget* target) noexcept { return Waker(target); }
  // Takes a new reference to `target`.
  static Waker retain(WakeTarget* target) noexcept {
    if (target) target->retain();
    return Waker(target);
  }

  Waker(const Waker& other) noexcept : target_(other.target_) {
    if (target_) target_->retain();
  }
  Waker(Waker&& other) noexcept : target_(std::exchange(other.target_, nullptr)) {}
  Waker& operator=(const Waker& other) noexcept {
    if (this != &other) {
      if (other.target_) other.target_->retain();
      reset();
      target_ = other.target_;
    }
    return *this;
  }
  Waker& operator=(Waker&& other) noexcept {
    if (this != &other) {
      reset();
      target_ = std::exchange(other.target_, nullptr);
    }
    return *this;
  }
  ~Waker() { reset(); }

  void wake_by_ref() const noexcept {
    if (target_) target_->wake();
  }
  // Wakes and gives up this handle.
  void wake() noexcept {
    wake_by_ref();
    reset();
  }
  // True when both wake the same target, so a stored clone need not be replaced.
  bool will_wake(const Waker& other) const noexcept { return target_ == other.target_; }
  explicit operator bool() const noexcept { return target_ != nullptr; }
  void reset() noexcept {
    if (auto* t = std::exchange(target_, nullptr)) t->release();
  }

 private:
  explicit Waker(WakeTarget* target) noexcept : target_(target) {}
  WakeTarget* target_ = nullptr;
};

// What a poll function receives: the waker of the task being polled.
class Context {
 public:
  explicit Context(const Waker& waker) noexcept : waker_(waker) {}
  const Waker& waker() const noexcept { return waker_; }

 private:
  const Waker& waker_;
};

struct Pending {};
inline constexpr Pending pending{};

// Ready with a value, or pending.
template <typename T>
class [[nodiscard]] Poll {
 public:
  using value_type = T;
  Poll(Pending) noexcept {}
  template <typename U = T>
  requires std::is_constructible_v<T, U&&> Poll(U&& value) : value_(std::forward<U>(value)) {}
  // Ready with a value built in place from args.
  template <typename... Args>
  explicit Poll(std::in_place_t, Args&&... args)
      : value_(std::in_place, std::forward<Args>(args)...) {}

  bool is_ready() const noexcept { return value_.has_value(); }
  bool is_pending() const noexcept { return !value_.has_value(); }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T& value() const& { return *value_; }
  T* operator->() { return &*value_; }
  T& operator*() & { return *value_; }

 private:
  std::optional<T> value_;
};

struct Ready {};
inline constexpr Ready ready{};

template <>
class [[nodiscard]] Poll<void> {
 public:
  using value_type = void;
  Poll(Pending) noexcept {}
  Poll(Ready) noexcept : ready_(true) {}

  bool is_ready() const noexcept { return ready_; }
  bool is_pending() const noexcept { return !ready_; }

 private:
  bool ready_ = false;
};

template <typename F>
concept Future = requires(F& f, Context& cx) {
  f.poll(cx);
};

template <Future F>
using FutureOutput = typename std::remove_cvref_t<decltype(std::declval<F&>().poll(
    std::declval<Context&>()))>::value_type;

// A future made of a poll function, so that a `poll_x(cx, ...)` operation can be awaited:
// `co_await poll_fn([&](Context& cx) { return stream.poll_read(cx); })`. What the function
// captures must live as long as the future.
template <typename F>
struct PollFn {
  F f;
  auto poll(Context& cx) { return f(cx); }
};
template <typename F>
PollFn<std::decay_t<F>> poll_fn(F&& f) {
  return PollFn<std::decay_t<F>>{std::forward<F>(f)};
}

}  // namespace runtime
