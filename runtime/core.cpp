/*
 * Runs tasks, fires timers and keeps the registry of live tasks. A wake-up marks a task in its
 * atomic state word and queues it with a reference of its own; run() takes that reference over,
 * polls the future once, then completes, requeues or parks the task. Timers sit in a binary
 * min-heap ordered by deadline, and each entry records its heap index so it can be moved or
 * removed without a search. Shutdown closes all registry shards before it cancels their tasks, so
 * none can be added behind it.
 */
#include "runtime/core.hpp"

#include <fmt/format.h>

#include <array>

#include "base/fatal.hpp"
#include "runtime/budget.hpp"
#include "runtime/task.hpp"

namespace runtime {

std::string JoinError::message() const {
  return fmt::format("task {} was cancelled", task_id_);
}

namespace detail {

void runtime_fatal(const char* message) noexcept {
  base::fatal(std::string_view(message));
}

void PromiseBase::fatal_exception(const char* what) noexcept {
  base::fatal("exception escaped a coroutine task: {}", what);
}

namespace {
std::atomic<std::uint64_t> next_task_id{1};
// The core this thread works for, or null outside a runtime; CurrentGuard sets and restores it.
thread_local Core* tls_current = nullptr;
}  // namespace

// ---- TaskHeader ----

TaskHeader::TaskHeader(std::shared_ptr<Core> core, bool blocking) noexcept
    : core_(std::move(core)),
      id_(next_task_id.fetch_add(1, std::memory_order_relaxed)),
      blocking_(blocking) {}

TaskHeader::~TaskHeader() = default;

void TaskHeader::push_to_scheduler(bool yielded) noexcept {
  retain();  // the queue entry's
  if (blocking_) {
    core_->schedule_blocking(this);
  } else if (yielded) {
    core_->reschedule(this);
  } else {
    core_->schedule(this);
  }
}

// Queues a task at most once. An idle task gets kScheduled and one queue entry; further wakes find
// the bit and return. A running task gets only kNotified, and run() requeues it after the poll, so
// two threads don't poll it at once.
void TaskHeader::wake() noexcept {
  std::uint32_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (s & kComplete) return;
    if (s & kRunning) {
      if (s & kNotified) return;
      if (state_.compare_exchange_weak(s, s | kNotified, std::memory_order_acq_rel)) return;
      continue;
    }
    if (s & kScheduled) return;
    if (state_.compare_exchange_weak(s, s | kScheduled, std::memory_order_acq_rel)) {
      push_to_scheduler(false);
      return;
    }
  }
}

// Only marks the task and wakes it; the future is dropped later by run(), on the thread that would
// have polled it. If a poll is in progress, the wake sets kNotified and the next run sees
// kCancelled.
void TaskHeader::abort() noexcept {
  std::uint32_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (s & (kComplete | kCancelled)) return;
    if (state_.compare_exchange_weak(s, s | kCancelled, std::memory_order_acq_rel)) break;
  }
  wake();
}

// Owns the reference of the queue entry it was called for, and each way out gives that up: by
// release(), or through the waker's destructor.
void TaskHeader::run() noexcept {
  std::uint32_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (s & kComplete) {
      release();  // a stale queue entry
      return;
    }
    if (state_.compare_exchange_weak(s, (s & ~kScheduled) | kRunning, std::memory_order_acq_rel))
      break;
  }
  if (s & kCancelled) {
    drop_future();
    cancelled_output_ = true;
    complete();
    release();
    return;
  }
  // The waker adopts the queue entry's reference for the duration of the poll.
  Waker waker = Waker::adopt(this);
  Context cx(waker);
  bool done;
  {
    BudgetScope budget;
    done = poll_future(cx);
  }
  // complete() may drop the registry's reference, but the waker still holds one, so the task
  // outlives this call.
  if (done) {
    complete();
    return;
  }
  s = state_.load(std::memory_order_acquire);
  for (;;) {
    // Woken during its own poll. The running and scheduled bits change in one exchange, so no
    // other wake can queue it a second time in between.
    if (s & kNotified) {
      if (state_.compare_exchange_weak(s, (s & ~(kRunning | kNotified)) | kScheduled,
                                       std::memory_order_acq_rel)) {
        if (reruns < 255) ++reruns;
        push_to_scheduler(true);
        return;
      }
    } else {
      // Cleared before the task can be woken and run elsewhere.
      reruns = 0;
      // Fails if a wake set kNotified since the last look; the loop then takes the requeue branch,
      // so that wake isn't lost.
      if (state_.compare_exchange_weak(s, s & ~kRunning, std::memory_order_acq_rel)) return;
    }
  }
}

// Drops the future without queueing the task. It doesn't check whether kRunning was already set,
// so no other thread may be polling the task at this point. Setting the bit makes wakes caused by
// dropping the future only leave a note, which complete() clears.
void TaskHeader::cancel_now() noexcept {
  std::uint32_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (s & kComplete) return;
    if (state_.compare_exchange_weak(s, s | kCancelled | kRunning, std::memory_order_acq_rel))
      break;
  }
  drop_future();
  cancelled_output_ = true;
  complete();
}

void TaskHeader::complete() noexcept {
  std::uint32_t s = state_.load(std::memory_order_acquire);
  while (!state_.compare_exchange_weak(s, (s & ~(kRunning | kNotified)) | kComplete,
                                       std::memory_order_acq_rel)) {
  }
  // `s` is the state just before kComplete was set. If the join side had already gone, the output
  // is dropped here; if it goes later, drop_join_interest() sees kComplete and drops it. The
  // atomic order of the two changes picks exactly one side.
  if (!(s & kJoinInterest)) drop_output();
  Waker joiner;
  {
    std::lock_guard lock(join_mu_);
    joiner = std::move(join_waker_);
  }
  // Woken after the lock is released, so the joiner can poll again without meeting join_mu_ held.
  joiner.wake();
  core_->unbind(this);  // may release the last reference
}

bool TaskHeader::poll_join(Context& cx) noexcept {
  if (is_complete()) return true;
  {
    std::lock_guard lock(join_mu_);
    if (!join_waker_.will_wake(cx.waker())) join_waker_ = cx.waker();
  }
  // Looks again after storing the waker: a task completing in between may have taken the old,
  // empty waker, and then no wake-up would come for this one.
  return is_complete();
}

void TaskHeader::drop_join_interest() noexcept {
  std::uint32_t prev = state_.fetch_and(~kJoinInterest, std::memory_order_acq_rel);
  if (prev & kComplete) drop_output();
}

// ---- TimerDriver ----

// The earliest deadline only needs announcing when it came closer: a front entry that stays at or
// after its old deadline leaves the armed wake-up early, and that wake-up re-arms for the rest.
// Announcing every re-poll of a pending sleep would wake the timer thread each time.
void TimerDriver::arm(TimerEntry& entry, Instant deadline, const Waker& waker) noexcept {
  bool lowered = false;
  {
    std::lock_guard lock(mu_);
    if (!entry.waker.will_wake(waker)) entry.waker = waker;
    const bool was_front = !heap_.empty() && heap_.front().entry == &entry;
    const Instant before = entry.deadline;
    entry.deadline = deadline;
    if (entry.heap_index == TimerEntry::kUnregistered) {
      heap_.push_back({deadline, &entry});
      entry.heap_index = heap_.size() - 1;
      sift_up(entry.heap_index);
    } else {
      heap_[entry.heap_index].deadline = deadline;
      sift_up(entry.heap_index);
      sift_down(entry.heap_index);
    }
    // With the front at 100, moving it to 150 announces nothing if it stays in front, while moving
    // it to 50 does. An entry that has just become the front is announced too.
    lowered = heap_.front().entry == &entry && !(was_front && deadline >= before);
  }
  if (lowered) owner_.timers_lowered();
}

// Changes the deadline but keeps the stored waker. An entry not in the heap just records the
// deadline and needs arm() to be registered.
void TimerDriver::rearm(TimerEntry& entry, Instant deadline) noexcept {
  bool lowered = false;
  {
    std::lock_guard lock(mu_);
    const bool was_front = !heap_.empty() && heap_.front().entry == &entry;
    const Instant before = entry.deadline;
    entry.deadline = deadline;
    if (entry.heap_index == TimerEntry::kUnregistered) return;
    heap_[entry.heap_index].deadline = deadline;
    sift_up(entry.heap_index);
    sift_down(entry.heap_index);
    lowered = heap_.front().entry == &entry && !(was_front && deadline >= before);
  }
  if (lowered) owner_.timers_lowered();
}

void TimerDriver::disarm(TimerEntry& entry) noexcept {
  // Declared outside the locked block so that the waker is destroyed after mu_ is released; its
  // destructor may give up a task reference.
  Waker dropped;
  {
    std::lock_guard lock(mu_);
    if (entry.heap_index != TimerEntry::kUnregistered) remove_at(entry.heap_index);
    dropped = std::move(entry.waker);
  }
}

std::optional<Instant> TimerDriver::fire_due(Instant now) noexcept {
  // Wake outside the lock, a batch at a time, so that a woken task may re-arm at once.
  std::array<Waker, 32> batch;
  for (;;) {
    // With 70 timers due, the rounds take 32, 32 and 6. A full batch may have left more behind, so
    // the loop goes round again; a short one means the rest lie in the future.
    std::size_t n = 0;
    std::optional<Instant> next;
    {
      std::lock_guard lock(mu_);
      while (!heap_.empty() && heap_.front().deadline <= now && n < batch.size()) {
        TimerEntry* e = heap_.front().entry;
        batch[n++] = std::move(e->waker);
        remove_at(0);
      }
      // Read after the due entries are gone. A woken task that arms an earlier timer later
      // announces it through arm().
      if (!heap_.empty()) next = heap_.front().deadline;
      if (n == 0) return next;
    }
    for (std::size_t i = 0; i < n; ++i) batch[i].wake();
    if (n < batch.size()) return next;
  }
}

std::optional<Instant> TimerDriver::next_deadline() noexcept {
  std::lock_guard lock(mu_);
  if (heap_.empty()) return std::nullopt;
  return heap_.front().deadline;
}

std::size_t TimerDriver::armed_count() noexcept {
  std::lock_guard lock(mu_);
  return heap_.size();
}

// Holds the moving slot aside and shifts later parents down into the gap, writing it once at the
// end. Equal deadlines don't swap.
void TimerDriver::sift_up(std::size_t i) noexcept {
  const Slot s = heap_[i];
  while (i > 0) {
    std::size_t parent = (i - 1) / 2;
    if (!(s.deadline < heap_[parent].deadline)) break;
    place(i, heap_[parent]);
    i = parent;
  }
  place(i, s);
}

void TimerDriver::sift_down(std::size_t i) noexcept {
  const Slot s = heap_[i];
  const std::size_t n = heap_.size();
  for (;;) {
    std::size_t child = 2 * i + 1;
    if (child >= n) break;
    // Picks the earlier of the two children; promoting the later one would put it above its
    // earlier sibling.
    if (child + 1 < n && heap_[child + 1].deadline < heap_[child].deadline) ++child;
    if (!(heap_[child].deadline < s.deadline)) break;
    place(i, heap_[child]);
    i = child;
  }
  place(i, s);
}

void TimerDriver::remove_at(std::size_t i) noexcept {
  TimerEntry* e = heap_[i].entry;
  e->heap_index = TimerEntry::kUnregistered;
  const Slot last = heap_.back();
  heap_.pop_back();
  // The entry was the last slot, so popping it was enough and index i is now past the end.
  if (last.entry == e) return;
  place(i, last);
  sift_up(i);
  // The slot that filled the gap may come from another branch and be earlier than its new parent
  // or later than its new children, so both directions are tried. Its index is read back because
  // sift_up may have moved it.
  sift_down(last.entry->heap_index);
}

// ---- Core ----

Core::~Core() = default;

// Links the task at the head of its shard's list, or returns false once shutdown has closed the
// shard. It takes no reference itself, though unbind() releases one.
bool Core::bind(TaskHeader* task) noexcept {
  RegistryShard& shard = shard_of(task);
  std::lock_guard lock(shard.mu);
  if (shard.closed) return false;
  task->registered = true;
  task->reg_prev = nullptr;
  task->reg_next = shard.head;
  if (shard.head) shard.head->reg_prev = task;
  shard.head = task;
  return true;
}

void Core::unbind(TaskHeader* task) noexcept {
  {
    RegistryShard& shard = shard_of(task);
    std::lock_guard lock(shard.mu);
    if (task->registered) {
      task->registered = false;
      if (task->reg_prev) {
        task->reg_prev->reg_next = task->reg_next;
      } else {
        shard.head = task->reg_next;
      }
      if (task->reg_next) task->reg_next->reg_prev = task->reg_prev;
      task->reg_prev = task->reg_next = nullptr;
    }
  }
  // Released outside the shard lock, as this may destroy the task. It happens even if the task was
  // never linked.
  task->release();
}

void Core::close_and_drop_tasks() noexcept {
  for (auto& shard : shards_) {
    // All shards are closed before the first future is dropped, since dropping it may try to spawn
    // into a shard not yet reached.
    std::lock_guard lock(shard.mu);
    shard.closed = true;
  }
  // Dropping one future may wake or spawn others; spawns are refused once closed.
  for (bool any = true; any;) {
    any = false;
    for (auto& shard : shards_) {
      for (;;) {
        TaskHeader* task = nullptr;
        {
          std::lock_guard lock(shard.mu);
          task = shard.head;
          // Keeps the task alive after the lock is released; cancel_now() ends in unbind(), which
          // needs the shard lock and may drop the registry's reference. That unlinking is also
          // what moves the head on to the next task.
          if (task) task->retain();
        }
        if (!task) break;
        any = true;
        task->cancel_now();
        task->release();
      }
    }
  }
}

Core* current_core() noexcept {
  return tls_current;
}

Core& current_core_or_die() noexcept {
  if (!tls_current) runtime_fatal("no runtime is running on this thread");
  return *tls_current;
}

// Saves the previous core rather than assuming null, so guards can nest and must end in reverse
// order.
CurrentGuard::CurrentGuard(Core* core) noexcept : saved_(tls_current) {
  tls_current = core;
}
CurrentGuard::~CurrentGuard() {
  tls_current = saved_;
}

}  // namespace detail

// Ends the process when the thread has no runtime; try_current() returns nullopt instead. Both
// share ownership of the core, so a handle keeps it alive.
Handle Handle::current() noexcept {
  return Handle(detail::current_core_or_die().shared_from_this());
}

std::optional<Handle> Handle::try_current() noexcept {
  if (auto* core = detail::current_core()) return Handle(core->shared_from_this());
  return std::nullopt;
}

}  // namespace runtime
