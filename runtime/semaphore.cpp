/*
 * Hands out permits from a shared count and queues the requests it can't fill yet, all under the
 * one mutex in `SemaphoreState`. An `Acquire` takes what it can on its first poll and links its
 * waiter into the queue for the rest. Permits coming back through `release_locked` go to the queue
 * head first; once a waiter has all it wants it is unlinked and woken, and its next poll turns the
 * assigned count into a `SemaphorePermit`.
 */
#include "runtime/semaphore.hpp"

namespace runtime {

std::string_view to_string(AcquireError) noexcept {
  return "semaphore closed";
}

std::string_view to_string(TryAcquireError e) noexcept {
  switch (e) {
    case TryAcquireError::closed:
      return "semaphore closed";
    case TryAcquireError::no_permits:
      return "no permits available";
  }
  return "no permits available";
}

namespace detail {

namespace {

// Distributes `n` permits with the lock held; wakes the served waiters after unlocking.
void release_locked(SemaphoreState& s, std::unique_lock<std::mutex>& lock, std::size_t n) {
  WakeBatch batch;
  while (n > 0) {
    // The head is read afresh each round, since the unlock below lets other threads queue or
    // leave. With n = 2 and a head that has 2 of 3, the head gets 1 and the next waiter the other
    // 1.
    SemaphoreWaiter* head = s.waiters.front();
    if (!head) break;
    std::size_t give = std::min(n, head->wanted - head->assigned);
    head->assigned += give;
    n -= give;
    if (head->assigned == head->wanted) {
      s.waiters.pop_front();
      // The waker is taken while still locked: after the unlock, the `Acquire` that owns this
      // waiter may be destroyed.
      batch.push(std::move(head->waker));
      if (batch.full()) {
        lock.unlock();
        batch.wake_all();
        lock.lock();
      }
    }
  }
  // Compared by subtraction because `permits + n` could wrap for a huge n.
  if (n > Semaphore::kMaxPermits - s.permits) sync_fatal("semaphore permit count overflow");
  s.permits += n;
  lock.unlock();
  batch.wake_all();
}

}  // namespace

void SemaphoreState::release(std::size_t n) noexcept {
  std::unique_lock lock(mutex);
  release_locked(*this, lock, n);
}

}  // namespace detail

void SemaphorePermit::release() noexcept {
  if (state_ && count_ > 0) state_->release(count_);
  state_.reset();
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
  if (permits > kMaxPermits) detail::sync_fatal("semaphore permit count overflow");
  state_->permits = permits;
}

std::expected<SemaphorePermit, TryAcquireError> Semaphore::try_acquire(
    std::size_t n) const noexcept {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return std::unexpected(TryAcquireError::closed);
  if (!state_->waiters.empty() || state_->permits < n)
    return std::unexpected(TryAcquireError::no_permits);
  state_->permits -= n;
  // Moving the permit into the result empties the temporary, so its destructor doesn't lock the
  // mutex already held here.
  return SemaphorePermit(state_, n);
}

void Semaphore::add_permits(std::size_t n) const noexcept {
  state_->release(n);
}

void Semaphore::close() const noexcept {
  std::unique_lock lock(state_->mutex);
  state_->closed = true;
  detail::wake_list(state_->waiters, lock, [this](detail::SemaphoreWaiter& waiter) {
    waiter.closed = true;
    // Nobody can take permits from a closed pool; keep the count true for permits held.
    state_->permits += std::exchange(waiter.assigned, 0);
  });
}

bool Semaphore::is_closed() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t Semaphore::available_permits() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->permits;
}

Acquire::Acquire(Acquire&& other) noexcept
    : state_(other.state_), queued_(other.queued_), done_(other.done_) {
  // A releasing thread may write to `other.waiter_` through the queue, so both waiters are touched
  // under the lock. Marking `other` done makes its destructor leave the queue alone.
  std::lock_guard lock(state_->mutex);
  waiter_.wanted = other.waiter_.wanted;
  waiter_.assigned = std::exchange(other.waiter_.assigned, 0);
  waiter_.closed = other.waiter_.closed;
  waiter_.waker = std::move(other.waiter_.waker);
  if (other.waiter_.linked()) other.waiter_.move_link_to(waiter_);
  other.done_ = true;
}

Acquire::~Acquire() {
  // A wait that never queued holds nothing: its first poll either completed or has not happened.
  if (done_ || !queued_) return;
  std::unique_lock lock(state_->mutex);
  // Unlink before giving back, or `release_locked` could assign the permits to this dying waiter
  // again.
  if (waiter_.linked()) waiter_.unlink();
  std::size_t give_back = std::exchange(waiter_.assigned, 0);
  // Permits set aside (also for a served wait never polled again) go to the next in line.
  if (give_back > 0) detail::release_locked(*state_, lock, give_back);
}

Poll<std::expected<SemaphorePermit, AcquireError>> Acquire::poll(Context& cx) {
  if (done_) detail::sync_fatal("semaphore acquire polled after completion");
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  if (waiter_.linked()) {
    if (!waiter_.waker.will_wake(cx.waker())) waiter_.waker = cx.waker();
    return pending;
  }
  if (queued_) {
    // Unlinked by release (served) or by close.
    done_ = true;
    // Tests the waiter's own flag, not the pool's, so a wait served before `close` still yields
    // its permits.
    if (waiter_.closed)
      return std::expected<SemaphorePermit, AcquireError>(std::unexpect, AcquireError::closed);
    return std::expected<SemaphorePermit, AcquireError>(
        SemaphorePermit(state_, std::exchange(waiter_.assigned, 0)));
  }
  if (s.closed) {
    done_ = true;
    return std::expected<SemaphorePermit, AcquireError>(std::unexpect, AcquireError::closed);
  }
  // First poll: take what the pool has; queue for the rest unless that is everything.
  if (s.waiters.empty()) {
    // With 2 free and 4 wanted, 2 are assigned, the pool drops to 0 and the request queues for the
    // other 2.
    std::size_t take = std::min(s.permits, waiter_.wanted);
    s.permits -= take;
    waiter_.assigned = take;
    if (take == waiter_.wanted) {
      done_ = true;
      return std::expected<SemaphorePermit, AcquireError>(
          SemaphorePermit(state_, std::exchange(waiter_.assigned, 0)));
    }
  }
  waiter_.waker = cx.waker();
  s.waiters.push_back(waiter_);
  queued_ = true;
  return pending;
}

}  // namespace runtime
