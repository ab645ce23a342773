// oneshot: a channel that carries at most one value from one Sender to one Receiver.
//
// The Receiver is a future yielding the value, or `closed` when the Sender went away without
// sending. Sending fails, handing the value back, when the Receiver is gone or closed. The
// Sender can wait for the Receiver to go (`closed()`), so that work nobody waits for any more can
// be stopped. Both ends are move-only and may live on different threads.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "runtime/poll.hpp"

namespace runtime::oneshot {

enum class RecvError {
  closed,  // "channel closed"
};
enum class TryRecvError {
  empty,   // "channel empty"
  closed,  // "channel closed"
};
inline std::string_view to_string(RecvError) noexcept {
  return "channel closed";
}
inline std::string_view to_string(TryRecvError e) noexcept {
  return e == TryRecvError::empty ? "channel empty" : "channel closed";
}

namespace detail {

template <typename T>
struct State {
  std::mutex mutex;
  // All guarded by mutex.
  std::optional<T> value;
  bool sender_done = false;    // sent, or dropped
  bool receiver_done = false;  // closed, or dropped
  Waker receiver_waker;
  Waker sender_waker;
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { finish(); }

  // Sends the value and spends this Sender. Fails with the value when the Receiver is gone or
  // closed, or when this Sender was already spent.
  std::expected<void, T> send(T value) {
    if (!state_) return std::unexpected(std::move(value));
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    state->sender_done = true;
    if (state->receiver_done) {
      lock.unlock();
      return std::unexpected(std::move(value));
    }
    state->value.emplace(std::move(value));
    Waker waker = std::move(state->receiver_waker);
    lock.unlock();
    waker.wake();
    return {};
  }

  // True when the Receiver is gone or closed (or this Sender is spent).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_done;
  }

  // Ready once the Receiver is gone or closed.
  Poll<void> poll_closed(Context& cx) {
    if (!state_) return ready;
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_done) return ready;
    if (!state_->sender_waker.will_wake(cx.waker())) state_->sender_waker = cx.waker();
    return pending;
  }

  // Future form of poll_closed; borrows this Sender.
  class [[nodiscard]] Closed {
   public:
    Poll<void> poll(Context& cx) { return sender_->poll_closed(cx); }

   private:
    friend class Sender;
    explicit Closed(Sender* sender) : sender_(sender) {}
    Sender* sender_;
  };
  Closed closed() { return Closed(this); }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  void finish() noexcept {
    if (!state_) return;
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    state->sender_done = true;
    Waker waker = std::move(state->receiver_waker);
    lock.unlock();
    waker.wake();
  }

  std::shared_ptr<detail::State<T>> state_;
};

// A future: the value, or `closed` when the Sender went without sending. After it has yielded
// the value, further polls yield `closed`.
template <typename T>
class [[nodiscard]] Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { finish(); }

  Poll<std::expected<T, RecvError>> poll(Context& cx) {
    if (!state_) return std::expected<T, RecvError>(std::unexpect, RecvError::closed);
    std::unique_lock lock(state_->mutex);
    if (state_->value) {
      std::expected<T, RecvError> out(std::move(*state_->value));
      state_->value.reset();
      lock.unlock();
      finish();
      return out;
    }
    if (state_->sender_done) return std::expected<T, RecvError>(std::unexpect, RecvError::closed);
    if (!state_->receiver_waker.will_wake(cx.waker())) state_->receiver_waker = cx.waker();
    return pending;
  }
  Poll<std::expected<T, RecvError>> poll_recv(Context& cx) { return poll(cx); }

  std::expected<T, TryRecvError> try_recv() {
    if (!state_) return std::unexpected(TryRecvError::closed);
    std::unique_lock lock(state_->mutex);
    if (state_->value) {
      std::expected<T, TryRecvError> out(std::move(*state_->value));
      state_->value.reset();
      lock.unlock();
      finish();
      return out;
    }
    if (state_->sender_done) return std::unexpected(TryRecvError::closed);
    return std::unexpected(TryRecvError::empty);
  }

  // Refuses any later send. A value sent before can still be taken with try_recv or a poll.
  void close() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->receiver_done = true;
    Waker waker = std::move(state_->sender_waker);
    lock.unlock();
    waker.wake();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  void finish() noexcept {
    if (!state_) return;
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    state->receiver_done = true;
    [[maybe_unused]] std::optional<T> unread = std::move(state->value);
    state->value.reset();
    Waker waker = std::move(state->sender_waker);
    lock.unlock();
    waker.wake();
    // `unread` is destroyed here, outside the lock.
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace runtime::oneshot

template <>
struct fmt::formatter<runtime::oneshot::RecvError> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(runtime::oneshot::RecvError e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(runtime::oneshot::to_string(e), ctx);
  }
};
template <>
struct fmt::formatter<runtime::oneshot::TryRecvError> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(runtime::oneshot::TryRecvError e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(runtime::oneshot::to_string(e), ctx);
  }
};
