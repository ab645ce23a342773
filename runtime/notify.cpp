/*
 * Registers, wakes and withdraws waits under one mutex. A wait joins the waiter list at its first
 * pending poll. A notifier takes it off, records the reason in its node and wakes it with the
 * mutex released; the wait's next poll reads that reason and completes.
 */
#include "runtime/notify.hpp"

#include "base/fatal.hpp"

namespace runtime {

namespace detail {

void sync_fatal(const char* message) noexcept {
  base::fatal(std::string_view(message));
}

}  // namespace detail

Notified Notify::notified() noexcept {
  return Notified(this, generation_.load(std::memory_order_acquire));
}

void Notify::notify_one_locked(std::unique_lock<std::mutex>& lock) noexcept {
  Notified::Node* node = waiters_.pop_front();
  if (!node) {
    permit_ = true;
    lock.unlock();
    return;
  }
  node->notified = Notified::By::one;
  // The waker must leave the node before the unlock: once the mutex is free, the wait may be
  // polled or destroyed, and the node with it.
  Waker waker = std::move(node->waker);
  lock.unlock();
  waker.wake();
}

void Notify::notify_one() noexcept {
  std::unique_lock lock(mutex_);
  notify_one_locked(lock);
}

void Notify::notify_waiters() noexcept {
  std::unique_lock lock(mutex_);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  // Waits registered from here on belong to the new generation: drain a private copy of the
  // list, in batches, so that the wakers run without the lock.
  detail::wake_list(waiters_, lock, [](Notified::Node& node) { node.notified = Notified::By::all; });
}

Notified::Notified(Notified&& other) noexcept
    : notify_(other.notify_), generation_(other.generation_), state_(other.state_) {
  if (state_ != State::waiting) return;
  std::lock_guard lock(notify_->mutex_);
  node_.waker = std::move(other.node_.waker);
  node_.notified = other.node_.notified;
  if (other.node_.linked()) other.node_.move_link_to(node_);
  // Marking the source done makes its destructor return early. Left waiting and marked `one`, it
  // would hand on a wake-up that now belongs to the new object.
  other.state_ = State::done;
  other.node_.notified = By::none;
}

Notified::~Notified() {
  if (state_ != State::waiting) return;
  std::unique_lock lock(notify_->mutex_);
  if (node_.linked()) {
    node_.unlink();
  } else if (node_.notified == By::one) {
    // Chosen by notify_one() but never completed: the wake-up belongs to someone else.
    notify_->notify_one_locked(lock);
  }
}

Poll<void> Notified::poll(Context& cx) {
  if (state_ == State::done) return ready;
  std::lock_guard lock(notify_->mutex_);
  if (state_ == State::init) {
    // A wait created at generation 3 and first polled at 4 was reached by notify_waiters(), so it
    // completes and leaves a stored permit for others.
    if (notify_->generation_.load(std::memory_order_relaxed) != generation_) {
      state_ = State::done;
      return ready;
    }
    if (notify_->permit_) {
      notify_->permit_ = false;
      state_ = State::done;
      return ready;
    }
    node_.waker = cx.waker();
    notify_->waiters_.push_back(node_);
    state_ = State::waiting;
    return pending;
  }
  if (node_.notified != By::none) {
    state_ = State::done;
    return ready;
  }
  if (!node_.waker.will_wake(cx.waker())) node_.waker = cx.waker();
  return pending;
}

}  // namespace runtime
