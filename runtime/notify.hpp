// Notify: a wake-up signal between tasks, carrying no data.
//
// `notify_waiters()` reaches every wait created before the call, whether or not that wait has
// been polled yet, and stores nothing for waits created later. `notify_one()` wakes the oldest
// registered wait, or stores a single permit for the next wait when none is registered.
//
// Also home of the intrusive waiter list that the other sync primitives of this folder share:
// a waiting future embeds its node, so registering never allocates, and a future that is
// dropped while registered unlinks itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

#include "runtime/poll.hpp"

namespace runtime {

namespace detail {

// A broken invariant of a sync primitive: `base::fatal`, kept out of line so that these headers
// need not include it.
[[noreturn]] void sync_fatal(const char* message) noexcept;

// A link of a circular doubly linked list. Unlinking needs no access to the list itself, so a
// node may sit in a list that its owner never sees (a batch being drained) and still leave it.
// Every link is guarded by the mutex of the primitive that owns the list.
struct WaitLink {
  WaitLink* prev = nullptr;
  WaitLink* next = nullptr;

  bool linked() const noexcept { return next != nullptr; }
  void unlink() noexcept {
    prev->next = next;
    next->prev = prev;
    prev = next = nullptr;
  }
  // Puts `to` where `this` is; used when a registered future is moved.
  void move_link_to(WaitLink& to) noexcept {
    to.prev = prev;
    to.next = next;
    prev->next = &to;
    next->prev = &to;
    prev = next = nullptr;
  }
};

// FIFO list of waiters of node type `Node` (derived from WaitLink). Not movable: the sentinel
// points at itself.
template <typename Node>
class WaitList {
 public:
  WaitList() noexcept { head_.prev = head_.next = &head_; }
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  bool empty() const noexcept { return head_.next == &head_; }
  void push_back(Node& node) noexcept {
    WaitLink* link = &node;
    link->prev = head_.prev;
    link->next = &head_;
    head_.prev->next = link;
    head_.prev = link;
  }
  Node* front() const noexcept { return empty() ? nullptr : static_cast<Node*>(head_.next); }
  Node* pop_front() noexcept {
    Node* node = front();
    if (node) static_cast<WaitLink*>(node)->unlink();
    return node;
  }
  template <typename F>
  void for_each(F&& f) const {
    for (WaitLink* link = head_.next; link != &head_; link = link->next)
      f(*static_cast<Node*>(link));
  }
  // Moves every node of this list to the back of `to`.
  void splice_into(WaitList& to) noexcept {
    if (empty()) return;
    WaitLink* first = head_.next;
    WaitLink* last = head_.prev;
    first->prev = to.head_.prev;
    to.head_.prev->next = first;
    last->next = &to.head_;
    to.head_.prev = last;
    head_.prev = head_.next = &head_;
  }

 private:
  WaitLink head_;
};

// Wakers collected under a lock and woken after it is released, so that a waker that polls
// inline cannot deadlock on the primitive and the lock is held briefly.
class WakeBatch {
 public:
  static constexpr std::size_t kCapacity = 32;
  bool full() const noexcept { return size_ == kCapacity; }
  void push(Waker&& waker) noexcept {
    if (waker) wakers_[size_++] = std::move(waker);
  }
  void wake_all() noexcept {
    for (std::size_t i = 0; i < size_; ++i) wakers_[i].wake();
    size_ = 0;
  }

 private:
  std::array<Waker, kCapacity> wakers_;
  std::size_t size_ = 0;
};

// Takes every waiter off `list`, lets `mark` record why on each, and wakes them in batches with
// `lock` released. Waits that register meanwhile stay on `list`. Returns with `lock` released.
template <typename Node, typename Mark>
void wake_list(WaitList<Node>& list, std::unique_lock<std::mutex>& lock, Mark&& mark) noexcept {
  WaitList<Node> batch_list;
  list.splice_into(batch_list);
  WakeBatch batch;
  while (Node* node = batch_list.pop_front()) {
    mark(*node);
    batch.push(std::move(node->waker));
    if (batch.full()) {
      lock.unlock();
      batch.wake_all();
      lock.lock();
    }
  }
  lock.unlock();
  batch.wake_all();
}

template <typename Node>
void wake_list(WaitList<Node>& list, std::unique_lock<std::mutex>& lock) noexcept {
  wake_list(list, lock, [](Node&) {});
}

}  // namespace detail

class Notify;

// The future of one wait on a Notify; ready once notified. Created by `Notify::notified()`;
// it borrows the Notify, which must outlive it. Movable, also while registered. Dropping a
// wait that `notify_one()` chose but that never completed hands the wake-up on.
class [[nodiscard]] Notified {
 public:
  Notified(Notified&& other) noexcept;
  Notified& operator=(Notified&&) = delete;
  ~Notified();

  Poll<void> poll(Context& cx);

 private:
  friend class Notify;
  enum class State : std::uint8_t { init, waiting, done };
  enum class By : std::uint8_t { none, one, all };
  struct Node : detail::WaitLink {
    Waker waker;
    By notified = By::none;
  };

  Notified(Notify* notify, std::uint64_t generation) noexcept
      : notify_(notify), generation_(generation) {}

  Notify* notify_;
  std::uint64_t generation_;  // notify_waiters() calls seen at creation
  State state_ = State::init;
  Node node_;  // guarded by notify_->mutex_
};

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  // Precondition: no Notified of this Notify is alive.
  ~Notify() = default;

  // A wait that counts from now. Any thread.
  Notified notified() noexcept;
  // Wakes the oldest registered wait; with none registered, stores one permit (at most one) that
  // the next wait to be polled consumes. Any thread.
  void notify_one() noexcept;
  // Wakes every wait created before this call. Stores nothing. Any thread.
  void notify_waiters() noexcept;

 private:
  friend class Notified;
  void notify_one_locked(std::unique_lock<std::mutex>& lock) noexcept;

  std::mutex mutex_;
  std::atomic<std::uint64_t> generation_{0};  // written under mutex_
  bool permit_ = false;                       // guarded by mutex_
  detail::WaitList<Notified::Node> waiters_;  // guarded by mutex_
};

}  // namespace runtime
