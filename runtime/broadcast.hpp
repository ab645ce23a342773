// broadcast: every receiver gets every value sent after it subscribed, from a ring of fixed
// capacity. The ring takes its slots as values are sent, so a channel that carries little holds
// little; once it has carried `capacity` values, sending no longer allocates for the ring.
//
// A send never waits: the value overwrites the oldest slot. A receiver that fell more than the
// capacity behind gets one `lagged` error telling how many values it missed, then continues with
// the oldest value still held. Receivers see `closed` once every sender is gone and they have
// taken what is left. A send with no receiver fails and hands the value back. Values are copied
// to each receiver; a slot lets its value go once every receiver that was there when it was sent
// has taken it or gone, and the last of them gets it moved. Any thread.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/notify.hpp"
#include "runtime/poll.hpp"

namespace runtime::broadcast {

// Why a receive gave no value. Display texts: closed "channel closed", lagged "channel lagged by
// {missed}".
struct RecvError {
  enum class Kind { closed, lagged };
  Kind kind = Kind::closed;
  std::uint64_t missed = 0;  // lagged: values lost

  static RecvError closed() noexcept { return {Kind::closed, 0}; }
  static RecvError lagged(std::uint64_t missed) noexcept { return {Kind::lagged, missed}; }
  std::string message() const {
    return kind == Kind::closed ? std::string("channel closed")
                                : fmt::format("channel lagged by {}", missed);
  }
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

// As RecvError, plus empty "channel empty".
struct TryRecvError {
  enum class Kind { empty, closed, lagged };
  Kind kind = Kind::empty;
  std::uint64_t missed = 0;

  std::string message() const {
    switch (kind) {
      case Kind::empty:
        return "channel empty";
      case Kind::closed:
        return "channel closed";
      case Kind::lagged:
        break;
    }
    return fmt::format("channel lagged by {}", missed);
  }
  friend bool operator==(const TryRecvError&, const TryRecvError&) = default;
};

namespace detail {

struct Waiter : runtime::detail::WaitLink {
  Waker waker;
};

template <typename T>
struct State {
  explicit State(std::size_t capacity) : capacity(capacity) {}

  struct Slot {
    std::optional<T> value;
    std::uint64_t pos = 0;
    std::size_t unread = 0;  // receivers that have yet to take the value
  };

  std::mutex mutex;
  // All guarded by mutex.
  const std::size_t capacity;
  std::vector<Slot> ring;  // grows to `capacity` slots, then wraps
  std::uint64_t tail = 0;  // position of the next value sent
  std::size_t senders = 1;
  std::size_t receivers = 1;
  runtime::detail::WaitList<Waiter> waiters;

  void wake_all(std::unique_lock<std::mutex>& lock) noexcept {
    runtime::detail::wake_list(waiters, lock);
  }
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (--state_->senders == 0) state_->wake_all(lock);
  }

  // Publishes `value` to every receiver; returns how many there are. With none, fails and hands
  // the value back. Never waits.
  std::expected<std::size_t, T> send(T value) {
    std::unique_lock lock(state_->mutex);
    if (state_->receivers == 0) return std::unexpected(std::move(value));
    auto& ring = state_->ring;
    if (ring.size() < state_->capacity) {
      if (ring.size() == ring.capacity())
        ring.reserve(std::min(state_->capacity, std::max<std::size_t>(2, ring.size() * 2)));
      ring.emplace_back();
    }
    auto& slot = ring[state_->tail % state_->capacity];
    // The overwritten value is released outside the lock.
    [[maybe_unused]] std::optional<T> old =
        std::exchange(slot.value, std::optional<T>(std::move(value)));
    slot.pos = state_->tail++;
    slot.unread = state_->receivers;
    std::size_t receivers = state_->receivers;
    state_->wake_all(lock);
    return receivers;
  }

  // A receiver of the values sent from now on.
  Receiver<T> subscribe() const;
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::State<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    waiter_.waker = std::move(other.waiter_.waker);
    if (other.waiter_.linked()) other.waiter_.move_link_to(waiter_);
  }
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      this->~Receiver();
      new (this) Receiver(std::move(other));
    }
    return *this;
  }
  ~Receiver() {
    if (!state_) return;
    // The values it never took go outside the lock: their destructors may use other channels.
    std::vector<T> unread;
    std::lock_guard lock(state_->mutex);
    if (waiter_.linked()) waiter_.unlink();
    --state_->receivers;
    auto& s = *state_;
    for (std::uint64_t pos = std::max(next_, s.tail - std::min<std::uint64_t>(s.tail, s.capacity));
         pos < s.tail; ++pos) {
      auto& slot = s.ring[pos % s.capacity];
      if (slot.value && --slot.unread == 0) {
        unread.push_back(std::move(*slot.value));
        slot.value.reset();
      }
    }
  }

  // The next value; `lagged` once after falling behind; `closed` when every sender is gone and
  // nothing is left.
  Poll<std::expected<T, RecvError>> poll_recv(Context& cx) {
    std::lock_guard lock(state_->mutex);
    if (auto taken = take_locked()) {
      if (waiter_.linked()) waiter_.unlink();
      return std::move(*taken);
    }
    if (state_->senders == 0) {
      if (waiter_.linked()) waiter_.unlink();
      return std::expected<T, RecvError>(std::unexpect, RecvError::closed());
    }
    if (!waiter_.waker.will_wake(cx.waker())) waiter_.waker = cx.waker();
    if (!waiter_.linked()) state_->waiters.push_back(waiter_);
    return pending;
  }

  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (auto taken = take_locked()) {
      if (*taken) return std::move(**taken);
      return std::unexpected(TryRecvError{TryRecvError::Kind::lagged, taken->error().missed});
    }
    if (state_->senders == 0) return std::unexpected(TryRecvError{TryRecvError::Kind::closed, 0});
    return std::unexpected(TryRecvError{TryRecvError::Kind::empty, 0});
  }

  // Future form of poll_recv; borrows this Receiver.
  class [[nodiscard]] Recv {
   public:
    Poll<std::expected<T, RecvError>> poll(Context& cx) { return receiver_->poll_recv(cx); }

   private:
    friend class Receiver;
    explicit Recv(Receiver* receiver) : receiver_(receiver) {}
    Receiver* receiver_;
  };
  Recv recv() { return Recv(this); }

  // A new receiver of the values sent from now on.
  Receiver resubscribe() const {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return Receiver(state_, state_->tail);
  }

 private:
  template <typename>
  friend class Sender;
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  Receiver(std::shared_ptr<detail::State<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}

  // A value or a lag report when one is due, with the lock held.
  std::optional<std::expected<T, RecvError>> take_locked() {
    auto& s = *state_;
    if (next_ == s.tail) return std::nullopt;
    const std::uint64_t capacity = s.capacity;
    if (s.tail - next_ > capacity) {
      std::uint64_t oldest = s.tail - capacity;
      std::uint64_t missed = oldest - next_;
      next_ = oldest;
      return std::expected<T, RecvError>(std::unexpect, RecvError::lagged(missed));
    }
    auto& slot = s.ring[next_ % capacity];
    ++next_;
    if (--slot.unread != 0) return std::expected<T, RecvError>(*slot.value);
    std::expected<T, RecvError> last(std::move(*slot.value));
    slot.value.reset();
    return last;
  }

  std::shared_ptr<detail::State<T>> state_;
  std::uint64_t next_;
  detail::Waiter waiter_;  // guarded by state_->mutex
};

template <typename T>
Receiver<T> Sender<T>::subscribe() const {
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  return Receiver<T>(state_, state_->tail);
}

// A channel whose ring holds `capacity` values (at least 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) runtime::detail::sync_fatal("broadcast channel capacity must be at least 1");
  auto state = std::make_shared<detail::State<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state, 0)};
}

}  // namespace runtime::broadcast

template <>
struct fmt::formatter<runtime::broadcast::RecvError> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const runtime::broadcast::RecvError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
template <>
struct fmt::formatter<runtime::broadcast::TryRecvError> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const runtime::broadcast::TryRecvError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
