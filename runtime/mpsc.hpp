// mpsc: FIFO channels from any number of senders to one receiver.
//
// Bounded (`channel<T>(capacity)`): `send` waits for room, senders are served in the order they
// started waiting, `try_send` fails with `full` while the queue is full or others wait.
// Unbounded (`unbounded_channel<T>()`): `send` never waits.
// Either queue takes its storage on the first send and doubles it only when it is full, a bounded
// one up to its bound: a channel that stays idle holds almost nothing, and once a channel has
// held as many values as it will hold, sending and receiving never allocate.
//
// Senders are clonable; when the last one goes, the receiver takes what is queued and then gets
// none. When the receiver goes (or closes), sends fail and hand the value back; values already
// queued stay receivable after `close()`. All ends may live on different threads. Futures borrow
// the end that made them, which must outlive them. A receiving task takes at most its poll's
// budget of values (runtime/budget.hpp) before it is scheduled again.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "runtime/budget.hpp"
#include "runtime/notify.hpp"
#include "runtime/poll.hpp"

namespace runtime::mpsc {

// The receiver is gone or closed; the value comes back. Display text "channel closed".
template <typename T>
struct SendError {
  T value;
  std::string_view message() const noexcept { return "channel closed"; }
};

// Display texts: full "no available capacity", closed "channel closed".
template <typename T>
struct TrySendError {
  enum class Kind { full, closed };
  Kind kind;
  T value;
  std::string_view message() const noexcept {
    return kind == Kind::full ? "no available capacity" : "channel closed";
  }
};

enum class TryRecvError {
  empty,         // "receiving on an empty channel"
  disconnected,  // "receiving on a closed channel"
};
inline std::string_view to_string(TryRecvError e) noexcept {
  return e == TryRecvError::empty ? "receiving on an empty channel"
                                  : "receiving on a closed channel";
}

namespace detail {

// A FIFO ring over raw storage whose capacity is zero or a power of two; it takes storage on
// the first push and grows by doubling.
template <typename T>
class Ring {
 public:
  // `limit`, when not zero, caps the capacity at the power of two that holds it.
  explicit Ring(std::size_t limit = 0) : limit_(limit == 0 ? 0 : std::bit_ceil(limit)) {}
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() {
    clear();
    if (slots_) std::allocator<T>().deallocate(slots_, capacity_);
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  void push_back(T&& value) {
    if (size_ == capacity_) grow();
    new (&slots_[(head_ + size_) & (capacity_ - 1)]) T(std::move(value));
    ++size_;
  }
  T pop_front() {
    T& slot = slots_[head_];
    T out(std::move(slot));
    slot.~T();
    head_ = (head_ + 1) & (capacity_ - 1);
    --size_;
    return out;
  }
  void clear() noexcept {
    while (size_ > 0) {
      slots_[head_].~T();
      head_ = (head_ + 1) & (capacity_ - 1);
      --size_;
    }
  }
  std::size_t capacity() const noexcept { return capacity_; }
  // Gives back the slots beyond the power of two that holds `keep` values (or the values
  // queued, when more); none are kept when both are zero.
  void shrink_to(std::size_t keep) {
    const std::size_t want = std::max(keep, size_);
    const std::size_t smaller = want == 0 ? 0 : std::bit_ceil(want);
    if (smaller >= capacity_) return;
    T* slots = smaller == 0 ? nullptr : std::allocator<T>().allocate(smaller);
    for (std::size_t i = 0; i < size_; ++i) {
      T& from = slots_[(head_ + i) & (capacity_ - 1)];
      new (&slots[i]) T(std::move(from));
      from.~T();
    }
    std::allocator<T>().deallocate(slots_, capacity_);
    slots_ = slots;
    capacity_ = smaller;
    head_ = 0;
  }
  void swap(Ring& other) noexcept {
    std::swap(limit_, other.limit_);
    std::swap(capacity_, other.capacity_);
    std::swap(slots_, other.slots_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

 private:
  // Two slots first: most channels carry a value now and then, and a burst doubles its way up.
  void grow() {
    std::size_t bigger = capacity_ == 0 ? 2 : capacity_ * 2;
    if (limit_ != 0) bigger = std::min(bigger, limit_);
    T* slots = std::allocator<T>().allocate(bigger);
    for (std::size_t i = 0; i < size_; ++i) {
      T& from = slots_[(head_ + i) & (capacity_ - 1)];
      new (&slots[i]) T(std::move(from));
      from.~T();
    }
    if (slots_) std::allocator<T>().deallocate(slots_, capacity_);
    slots_ = slots;
    capacity_ = bigger;
    head_ = 0;
  }

  std::size_t limit_;
  std::size_t capacity_ = 0;
  T* slots_ = nullptr;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

struct SendWaiter : runtime::detail::WaitLink {
  Waker waker;
  bool granted = false;  // a slot is reserved for this sender
  bool closed = false;   // the receiver closed while it waited
};

template <typename T>
struct Chan {
  explicit Chan(std::size_t capacity) : queue(capacity), bound(capacity) {}

  std::mutex mutex;
  // All guarded by mutex.
  Ring<T> queue;
  const std::size_t bound;   // 0: unbounded
  std::size_t reserved = 0;  // slots granted to waiting senders, not yet filled
  std::size_t senders = 1;
  bool closed = false;  // the receiver closed or went
  bool receiver_gone = false;
  Waker receiver_waker;
  runtime::detail::WaitList<SendWaiter> send_waiters;

  bool has_room() const noexcept {
    return bound == 0 || (send_waiters.empty() && queue.size() + reserved < bound);
  }
  // Pushes and returns the receiver's waker to wake after unlocking.
  Waker push_locked(T&& value) {
    queue.push_back(std::move(value));
    return std::move(receiver_waker);
  }
  // After a slot was freed: reserves it for the oldest waiting sender; returns its waker.
  Waker grant_locked() noexcept {
    if (bound == 0) return {};
    SendWaiter* next = send_waiters.pop_front();
    if (!next) return {};
    next->granted = true;
    ++reserved;
    return std::move(next->waker);
  }
  // Gives an unused grant back: to the next waiter, or to the pool.
  Waker return_grant_locked() noexcept {
    --reserved;
    return grant_locked();
  }
};

}  // namespace detail

template <typename T>
class Receiver;
template <typename T>
class Sender;
template <typename T>
class UnboundedSender;

// Bounded sending end.
template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : chan_(other.chan_) {
    std::lock_guard lock(chan_->mutex);
    ++chan_->senders;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(chan_, other.chan_);
    return *this;
  }
  ~Sender() { release(); }

  // The future of one send: waits for room, then queues the value. Fails with the value when the
  // receiver is gone or closed (also while waiting). Movable, also while waiting.
  class [[nodiscard]] Send {
   public:
    Send(Send&& other) noexcept
        : chan_(other.chan_), value_(std::move(other.value_)), state_(other.state_) {
      if (state_ != State::waiting) return;
      std::lock_guard lock(chan_->mutex);
      waiter_.waker = std::move(other.waiter_.waker);
      waiter_.granted = std::exchange(other.waiter_.granted, false);
      waiter_.closed = other.waiter_.closed;
      if (other.waiter_.linked()) other.waiter_.move_link_to(waiter_);
      other.state_ = State::done;
    }
    Send& operator=(Send&&) = delete;
    ~Send() {
      if (state_ != State::waiting) return;
      std::unique_lock lock(chan_->mutex);
      Waker next;
      if (waiter_.linked()) {
        waiter_.unlink();
      } else if (waiter_.granted) {
        next = chan_->return_grant_locked();
      }
      lock.unlock();
      next.wake();
    }

    Poll<std::expected<void, SendError<T>>> poll(Context& cx) {
      using Result = std::expected<void, SendError<T>>;
      if (state_ == State::done) runtime::detail::sync_fatal("mpsc send polled after completion");
      std::unique_lock lock(chan_->mutex);
      if (state_ == State::waiting) {
        if (waiter_.linked()) {
          if (!waiter_.waker.will_wake(cx.waker())) waiter_.waker = cx.waker();
          return pending;
        }
        state_ = State::done;
        if (waiter_.granted) {
          // A slot was reserved for us; it stays usable after a later close(), not after the
          // receiver went.
          --chan_->reserved;
          waiter_.granted = false;
          if (!chan_->receiver_gone) {
            Waker receiver = chan_->push_locked(std::move(*value_));
            lock.unlock();
            receiver.wake();
            return Result();
          }
        }
        return Result(std::unexpect, SendError<T>{std::move(*value_)});
      }
      if (chan_->closed) {
        state_ = State::done;
        return Result(std::unexpect, SendError<T>{std::move(*value_)});
      }
      if (chan_->has_room()) {
        state_ = State::done;
        Waker receiver = chan_->push_locked(std::move(*value_));
        lock.unlock();
        receiver.wake();
        return Result();
      }
      waiter_.waker = cx.waker();
      chan_->send_waiters.push_back(waiter_);
      state_ = State::waiting;
      return pending;
    }

   private:
    friend class Sender;
    enum class State : std::uint8_t { init, waiting, done };
    Send(detail::Chan<T>* chan, T&& value) : chan_(chan), value_(std::move(value)) {}

    detail::Chan<T>* chan_;
    std::optional<T> value_;
    State state_ = State::init;
    detail::SendWaiter waiter_;  // guarded by chan_->mutex
  };

  Send send(T value) { return Send(chan_.get(), std::move(value)); }

  // Queues the value now, or fails with `full` (also while other senders wait) or `closed`.
  std::expected<void, TrySendError<T>> try_send(T value) {
    using Error = TrySendError<T>;
    std::unique_lock lock(chan_->mutex);
    if (chan_->closed) return std::unexpected(Error{Error::Kind::closed, std::move(value)});
    if (!chan_->has_room()) return std::unexpected(Error{Error::Kind::full, std::move(value)});
    Waker receiver = chan_->push_locked(std::move(value));
    lock.unlock();
    receiver.wake();
    return {};
  }

  // True when the receiver is gone or closed.
  bool is_closed() const {
    std::lock_guard lock(chan_->mutex);
    return chan_->closed;
  }
  // Values sent and not yet received (with the slots granted to waiting senders): a sender that
  // must never wait sees from it whether a send would find room.
  std::size_t queued() const {
    std::lock_guard lock(chan_->mutex);
    return chan_->queue.size() + chan_->reserved;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::Chan<T>> chan) : chan_(std::move(chan)) {}

  void release() noexcept {
    if (!chan_) return;
    std::unique_lock lock(chan_->mutex);
    if (--chan_->senders != 0) return;
    Waker receiver = std::move(chan_->receiver_waker);
    lock.unlock();
    receiver.wake();
  }

  std::shared_ptr<detail::Chan<T>> chan_;
};

// Unbounded sending end.
template <typename T>
class UnboundedSender {
 public:
  UnboundedSender(const UnboundedSender& other) : chan_(other.chan_) {
    std::lock_guard lock(chan_->mutex);
    ++chan_->senders;
  }
  UnboundedSender(UnboundedSender&&) noexcept = default;
  UnboundedSender& operator=(UnboundedSender other) noexcept {
    std::swap(chan_, other.chan_);
    return *this;
  }
  ~UnboundedSender() {
    if (!chan_) return;
    std::unique_lock lock(chan_->mutex);
    if (--chan_->senders != 0) return;
    Waker receiver = std::move(chan_->receiver_waker);
    lock.unlock();
    receiver.wake();
  }

  // Queues the value; never waits. Fails with the value when the receiver is gone or closed.
  std::expected<void, SendError<T>> send(T value) {
    std::unique_lock lock(chan_->mutex);
    if (chan_->closed) return std::unexpected(SendError<T>{std::move(value)});
    Waker receiver = chan_->push_locked(std::move(value));
    lock.unlock();
    receiver.wake();
    return {};
  }

  bool is_closed() const {
    std::lock_guard lock(chan_->mutex);
    return chan_->closed;
  }

 private:
  template <typename U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  explicit UnboundedSender(std::shared_ptr<detail::Chan<T>> chan) : chan_(std::move(chan)) {}
  std::shared_ptr<detail::Chan<T>> chan_;
};

// The receiving end of either kind. Move-only.
template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      chan_ = std::move(other.chan_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next value; none once every sender is gone (or the channel is closed) and the queue is
  // empty. A task that has used its poll's budget gets pending with a value still queued, and is
  // scheduled again.
  // (GCC 12 takes the payload of the moved empty optional for uninitialised.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  Poll<std::optional<T>> poll_recv(Context& cx) {
    std::unique_lock lock(chan_->mutex);
    if (!chan_->queue.empty()) {
      if (!consume_budget(cx)) return pending;
      std::optional<T> value(chan_->queue.pop_front());
      Waker sender = chan_->grant_locked();
      lock.unlock();
      sender.wake();
      return value;
    }
    if (chan_->senders == 0 || (chan_->closed && chan_->reserved == 0)) return std::optional<T>();
    if (!chan_->receiver_waker.will_wake(cx.waker())) chan_->receiver_waker = cx.waker();
    return pending;
  }
#pragma GCC diagnostic pop

  std::expected<T, TryRecvError> try_recv() {
    std::unique_lock lock(chan_->mutex);
    if (!chan_->queue.empty()) {
      std::expected<T, TryRecvError> value(chan_->queue.pop_front());
      Waker sender = chan_->grant_locked();
      lock.unlock();
      sender.wake();
      return value;
    }
    if (chan_->senders == 0 || (chan_->closed && chan_->reserved == 0))
      return std::unexpected(TryRecvError::disconnected);
    return std::unexpected(TryRecvError::empty);
  }

  // Future form of poll_recv; borrows this Receiver.
  class [[nodiscard]] Recv {
   public:
    Poll<std::optional<T>> poll(Context& cx) { return receiver_->poll_recv(cx); }

   private:
    friend class Receiver;
    explicit Recv(Receiver* receiver) : receiver_(receiver) {}
    Receiver* receiver_;
  };
  Recv recv() {
    return Recv(this);
  }

  // Gives back the queue's storage beyond room for `keep` values (or those queued, when more),
  // which a burst grew it to: for a receiver that finds its channel quiet again. The next burst
  // grows it by doubling, as the first did.
  void shrink_to(std::size_t keep) {
    std::lock_guard lock(chan_->mutex);
    chan_->queue.shrink_to(keep);
  }
  // Slots the queue holds, used or free.
  std::size_t queue_capacity() const {
    std::lock_guard lock(chan_->mutex);
    return chan_->queue.capacity();
  }

  // Refuses further sends (waiting senders fail with their value); what is queued, and what
  // senders already granted a slot deliver, can still be received.
  void close() {
    std::unique_lock lock(chan_->mutex);
    close_locked(lock);
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  template <typename U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::Chan<T>> chan) : chan_(std::move(chan)) {}

  void close_locked(std::unique_lock<std::mutex>& lock) {
    chan_->closed = true;
    runtime::detail::wake_list(chan_->send_waiters, lock,
                               [](detail::SendWaiter& waiter) { waiter.closed = true; });
  }

  void release() noexcept {
    if (!chan_) return;
    std::unique_lock lock(chan_->mutex);
    chan_->receiver_gone = true;
    close_locked(lock);
    // Queued values are destroyed outside the lock: their destructors may use other channels.
    detail::Ring<T> unread;
    lock.lock();
    unread.swap(chan_->queue);
    lock.unlock();
    chan_.reset();
  }

  std::shared_ptr<detail::Chan<T>> chan_;
};

// A bounded channel of `capacity` values (at least 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) runtime::detail::sync_fatal("mpsc channel capacity must be at least 1");
  auto chan = std::make_shared<detail::Chan<T>>(capacity);
  return {Sender<T>(chan), Receiver<T>(chan)};
}

template <typename T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto chan = std::make_shared<detail::Chan<T>>(0);
  return {UnboundedSender<T>(chan), Receiver<T>(chan)};
}

}  // namespace runtime::mpsc

template <typename T>
struct fmt::formatter<runtime::mpsc::SendError<T>> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const runtime::mpsc::SendError<T>& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
template <typename T>
struct fmt::formatter<runtime::mpsc::TrySendError<T>> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const runtime::mpsc::TrySendError<T>& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
template <>
struct fmt::formatter<runtime::mpsc::TryRecvError> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(runtime::mpsc::TryRecvError e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(runtime::mpsc::to_string(e), ctx);
  }
};
