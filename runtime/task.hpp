// C++20 coroutines as futures.
//
// A function returning `Task<T>` is a coroutine whose body may `co_await` any future (anything
// with `poll(Context&)`, including another `Task`). The `Task` itself is a future: polling it
// resumes the body with the poller's context. An awaited future that is pending keeps the body
// suspended; the next poll of the `Task` polls that future again and resumes the body only once
// it is ready. So a body runs only inside a poll, on whichever thread polls it.
//
// The body starts on the first poll, not at the call. Arguments taken by reference must outlive
// the `Task`; prefer taking them by value. An exception escaping the body is fatal.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/poll.hpp"
#include "runtime/task_cell.hpp"

namespace runtime {

namespace detail {

struct PromiseBase;

// Holds the awaited future (by reference for an lvalue, by value for an rvalue) in the
// coroutine frame for as long as the body is suspended on it.
template <typename F>
struct FutureAwaiter {
  using Fut = std::remove_reference_t<F>;
  using Out = FutureOutput<Fut>;

  F future;
  PromiseBase* promise;
  std::optional<Stored<Out>> result;

  bool await_ready();
  void await_suspend(std::coroutine_handle<>) noexcept;
  Out await_resume() {
    if constexpr (std::is_void_v<Out>) {
      return;
    } else {
      return std::move(*result);
    }
  }
  bool take(Context& cx) {
    auto r = future.poll(cx);
    if (r.is_pending()) return false;
    if constexpr (std::is_void_v<Out>) {
      result.emplace();
    } else {
      result.emplace(std::move(r).value());
    }
    return true;
  }
  static bool repoll(void* self, Context& cx) {
    return static_cast<FutureAwaiter*>(self)->take(cx);
  }
};

struct PromiseBase {
  Context* cx = nullptr;
  // The pending awaited future, and how to poll it again.
  void* awaiting = nullptr;
  bool (*repoll)(void*, Context&) = nullptr;

  std::suspend_always initial_suspend() noexcept { return {}; }
  std::suspend_always final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept {
    try {
      throw;
    } catch (const std::exception& e) {
      fatal_exception(e.what());
    } catch (...) {
      fatal_exception("unknown exception");
    }
  }
  [[noreturn]] static void fatal_exception(const char* what) noexcept;

  template <typename F>
  requires Future<std::remove_reference_t<F>> FutureAwaiter<F> await_transform(F&& future) {
    return FutureAwaiter<F>{std::forward<F>(future), this, std::nullopt};
  }
};

template <typename F>
bool FutureAwaiter<F>::await_ready() {
  return take(*promise->cx);
}

template <typename F>
void FutureAwaiter<F>::await_suspend(std::coroutine_handle<>) noexcept {
  promise->awaiting = this;
  promise->repoll = &FutureAwaiter::repoll;
}

template <typename T>
struct Promise : PromiseBase {
  std::optional<T> value;
  template <typename U = T>
  requires std::is_constructible_v<T, U&&>
  void return_value(U&& v) { value.emplace(std::forward<U>(v)); }
};

template <>
struct Promise<void> : PromiseBase {
  bool done = false;
  void return_void() noexcept { done = true; }
};

}  // namespace detail

template <typename T = void>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::Promise<T> {
    Task get_return_object() noexcept {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  // Ready with the body's result (once).
  Poll<T> poll(Context& cx) {
    if (!handle_ || handle_.done()) detail::runtime_fatal("Task polled after it completed");
    auto& p = handle_.promise();
    p.cx = &cx;
    if (p.repoll) {
      if (!p.repoll(p.awaiting, cx)) return pending;
      p.repoll = nullptr;
      p.awaiting = nullptr;
    }
    handle_.resume();
    if (!handle_.done()) return pending;
    if constexpr (std::is_void_v<T>) {
      return ready;
    } else {
      return std::move(*p.value);
    }
  }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) noexcept : handle_(h) {}
  std::coroutine_handle<promise_type> handle_;
};

}  // namespace runtime
