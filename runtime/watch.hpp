// watch: a single value that senders replace and receivers observe.
//
// Each send bumps a version; a receiver remembers the version it has seen, so `changed()` is
// ready once there is a newer value (changes between two looks coalesce into the latest value).
// When every sender is gone, `changed()` fails with `closed` once the receiver has seen the last
// value. The sending side can count receivers and wait until none is left. Senders and receivers
// are clonable and may live on any thread.
//
// `borrow()` holds a read lock on the value: keep it short, never across a suspension, and never
// send on the same thread while holding it.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "runtime/notify.hpp"
#include "runtime/poll.hpp"

namespace runtime::watch {

enum class RecvError {
  closed,  // "channel closed"
};
inline std::string_view to_string(RecvError) noexcept {
  return "channel closed";
}

namespace detail {

// Success, built so that GCC 12 does not take the unused error member of the moved value for
// uninitialised.
inline std::expected<void, RecvError> changed_ok() noexcept {
  std::expected<void, RecvError> ok(std::unexpect, RecvError::closed);
  ok.emplace();
  return ok;
}

struct Waiter : runtime::detail::WaitLink {
  Waker waker;
};

template <typename T>
struct State {
  template <typename U>
  explicit State(U&& init) : value(std::forward<U>(init)) {}

  std::shared_mutex value_mutex;
  T value;                                // guarded by value_mutex
  std::atomic<std::uint64_t> version{0};  // bumped with value_mutex held exclusively

  std::mutex mutex;
  // All guarded by mutex.
  std::size_t senders = 1;
  std::size_t receivers = 1;
  runtime::detail::WaitList<Waiter> receiver_waiters;
  runtime::detail::WaitList<Waiter> sender_waiters;

  static void wake_all(std::unique_lock<std::mutex>& lock,
                       runtime::detail::WaitList<Waiter>& list) noexcept {
    runtime::detail::wake_list(list, lock);
  }
  void notify_receivers() noexcept {
    std::unique_lock lock(mutex);
    wake_all(lock, receiver_waiters);
  }
};

// A waiter registered on one of the lists of a State; moved by relinking under the lock.
struct WaitSlot {
  WaitSlot() = default;
  WaitSlot(WaitSlot&& other, std::mutex& mutex) noexcept {
    std::lock_guard lock(mutex);
    waiter.waker = std::move(other.waiter.waker);
    if (other.waiter.linked()) other.waiter.move_link_to(waiter);
  }
  void leave(std::mutex& mutex) noexcept {
    std::lock_guard lock(mutex);
    if (waiter.linked()) waiter.unlink();
  }
  // Registers (or refreshes) the waker; call with the lock held.
  void enter(runtime::detail::WaitList<Waiter>& list, const Waker& waker) {
    if (!waiter.waker.will_wake(waker)) waiter.waker = waker;
    if (!waiter.linked()) list.push_back(waiter);
  }
  Waiter waiter;
};

}  // namespace detail

// Read access to the current value; holds the read lock while it lives.
template <typename T>
class Ref {
 public:
  const T& operator*() const noexcept { return *value_; }
  const T* operator->() const noexcept { return value_; }

 private:
  template <typename>
  friend class Sender;
  template <typename>
  friend class Receiver;
  Ref(std::shared_lock<std::shared_mutex> lock, const T* value)
      : lock_(std::move(lock)), value_(value) {}
  std::shared_lock<std::shared_mutex> lock_;
  const T* value_;
};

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
    if (--state_->senders == 0) detail::State<T>::wake_all(lock, state_->receiver_waiters);
  }

  // Replaces the value and wakes the receivers. Stored also while no receiver exists, so a
  // later subscriber sees it.
  void send(T value) { (void)send_replace(std::move(value)); }
  // Replaces the value, wakes the receivers and returns the old value.
  T send_replace(T value) {
    {
      std::unique_lock lock(state_->value_mutex);
      std::swap(value, state_->value);
      state_->version.fetch_add(1, std::memory_order_release);
    }
    state_->notify_receivers();
    return value;
  }
  // Changes the value in place with `modify(T&)`, then wakes the receivers.
  template <typename F>
  void send_modify(F&& modify) {
    {
      std::unique_lock lock(state_->value_mutex);
      std::forward<F>(modify)(state_->value);
      state_->version.fetch_add(1, std::memory_order_release);
    }
    state_->notify_receivers();
  }
  // Runs `modify(T&) -> bool`; only when it returns true is the change published (version bumped,
  // receivers woken). Returns what `modify` returned.
  template <typename F>
  bool send_if_modified(F&& modify) {
    bool modified;
    {
      std::unique_lock lock(state_->value_mutex);
      modified = std::forward<F>(modify)(state_->value);
      if (modified) state_->version.fetch_add(1, std::memory_order_release);
    }
    if (modified) state_->notify_receivers();
    return modified;
  }

  Ref<T> borrow() const { return Ref<T>(std::shared_lock(state_->value_mutex), &state_->value); }
  // A new receiver that has seen the current value.
  Receiver<T> subscribe() const;
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }
  // True when no receiver is left.
  bool is_closed() const { return receiver_count() == 0; }

  // Ready once no receiver is left.
  class [[nodiscard]] Closed {
   public:
    Closed(Closed&& other) noexcept
        : state_(other.state_), slot_(std::move(other.slot_), state_->mutex) {}
    ~Closed() { slot_.leave(state_->mutex); }
    Poll<void> poll(Context& cx) {
      std::lock_guard lock(state_->mutex);
      if (state_->receivers == 0) return ready;
      slot_.enter(state_->sender_waiters, cx.waker());
      return pending;
    }

   private:
    friend class Sender;
    explicit Closed(detail::State<T>* state) : state_(state) {}
    detail::State<T>* state_;
    detail::WaitSlot slot_;
  };
  // Borrows this Sender.
  Closed closed() const { return Closed(state_.get()); }

 private:
  template <typename U, typename V>
  friend std::pair<Sender<U>, Receiver<U>> channel(V&& init);
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::State<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver(const Receiver& other) : state_(other.state_), seen_(other.seen_) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  Receiver(Receiver&& other) noexcept
      : state_(other.state_), seen_(other.seen_), slot_(std::move(other.slot_), state_->mutex) {
    other.state_.reset();
  }
  Receiver& operator=(Receiver other) noexcept {
    this->~Receiver();
    new (this) Receiver(std::move(other));
    return *this;
  }
  ~Receiver() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (slot_.waiter.linked()) slot_.waiter.unlink();
    if (--state_->receivers == 0) detail::State<T>::wake_all(lock, state_->sender_waiters);
  }

  // The current value; does not mark it seen.
  Ref<T> borrow() const { return Ref<T>(std::shared_lock(state_->value_mutex), &state_->value); }
  // The current value, marked seen.
  Ref<T> borrow_and_update() {
    std::shared_lock lock(state_->value_mutex);
    seen_ = state_->version.load(std::memory_order_acquire);
    return Ref<T>(std::move(lock), &state_->value);
  }
  // Whether a value newer than the one seen exists; `closed` when none does and every sender
  // is gone.
  std::expected<bool, RecvError> has_changed() const {
    std::lock_guard lock(state_->mutex);
    if (state_->version.load(std::memory_order_acquire) != seen_) return true;
    if (state_->senders == 0) return std::unexpected(RecvError::closed);
    return false;
  }
  // Marks the current value seen.
  void mark_unchanged() { seen_ = state_->version.load(std::memory_order_acquire); }

  // Ready with success once a newer value exists (and marks it seen), or with `closed` once every
  // sender is gone and the last value has been seen.
  Poll<std::expected<void, RecvError>> poll_changed(Context& cx) {
    auto& slot = slot_;
    std::lock_guard lock(state_->mutex);
    std::uint64_t now = state_->version.load(std::memory_order_acquire);
    if (now != seen_) {
      seen_ = now;
      if (slot.waiter.linked()) slot.waiter.unlink();
      return detail::changed_ok();
    }
    if (state_->senders == 0) {
      if (slot.waiter.linked()) slot.waiter.unlink();
      return std::expected<void, RecvError>(std::unexpect, RecvError::closed);
    }
    slot.enter(state_->receiver_waiters, cx.waker());
    return pending;
  }

  // Future form of poll_changed; borrows this Receiver.
  class [[nodiscard]] Changed {
   public:
    Poll<std::expected<void, RecvError>> poll(Context& cx) { return receiver_->poll_changed(cx); }

   private:
    friend class Receiver;
    explicit Changed(Receiver* receiver) : receiver_(receiver) {}
    Receiver* receiver_;
  };
  // Borrows this Receiver.
  Changed changed() { return Changed(this); }

 private:
  template <typename>
  friend class Sender;
  template <typename U, typename V>
  friend std::pair<Sender<U>, Receiver<U>> channel(V&& init);
  Receiver(std::shared_ptr<detail::State<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  std::shared_ptr<detail::State<T>> state_;
  std::uint64_t seen_;
  detail::WaitSlot slot_;  // the wait of poll_changed, guarded by state_->mutex
};

template <typename T>
Receiver<T> Sender<T>::subscribe() const {
  std::uint64_t seen;
  {
    std::shared_lock value_lock(state_->value_mutex);
    seen = state_->version.load(std::memory_order_acquire);
  }
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  return Receiver<T>(state_, seen);
}

// A channel holding `init`; the receiver has seen it.
template <typename T, typename V>
std::pair<Sender<T>, Receiver<T>> channel(V&& init) {
  auto state = std::make_shared<detail::State<T>>(std::forward<V>(init));
  return {Sender<T>(state), Receiver<T>(state, 0)};
}

}  // namespace runtime::watch

template <>
struct fmt::formatter<runtime::watch::RecvError> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(runtime::watch::RecvError e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(runtime::watch::to_string(e), ctx);
  }
};
