#include "runtime/runtime.hpp"

#include <asio/bind_allocator.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#ifdef __linux__
#include <sched.h>
#endif
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/alarm.hpp"
#include "runtime/handler_memory.hpp"
#include "runtime/task_room.hpp"

namespace runtime {
namespace detail {

namespace {

// An intrusive FIFO of tasks; the owner guards it.
struct TaskQueue {
  TaskHeader* head = nullptr;
  TaskHeader* tail = nullptr;
  void push(TaskHeader* t) noexcept {
    t->queue_next = nullptr;
    if (tail) {
      tail->queue_next = t;
    } else {
      head = t;
    }
    tail = t;
  }
  TaskHeader* pop() noexcept {
    TaskHeader* t = head;
    if (t) {
      head = t->queue_next;
      if (!head) tail = nullptr;
      t->queue_next = nullptr;
    }
    return t;
  }
  bool empty() const noexcept { return head == nullptr; }
  // The head's time in the queue is short, and a worker queued it that comes back for it.
  bool head_is_fresh(Instant now, Duration bound) const noexcept {
    return head->queued_by_worker && now - head->queued_at < bound;
  }
};

}  // namespace

class ThreadedCore;

// The worker this thread is, if any: its runtime, the task to run next, whether it holds the
// reactor role (the runtime's `owner_` says for sure) and is inside the reactor right now, how
// many turns away from it it has taken since the reactor last kept it waiting long, when it
// last looked at the reactor, and when the poll it runs began.
struct WorkerLocal {
  ThreadedCore* core = nullptr;
  TaskHeader* next = nullptr;
  bool owner = false;
  bool in_reactor = false;
  int turns_since_idle = 0;
  bool after_quiet = false;  // running the tasks that a long wait in the reactor ended with
  Instant reactor_at{};
  Instant busy_since{};
};
thread_local WorkerLocal tls_worker;

// A worker asleep on the queue. Sleepers form a stack, and work wakes the one that went to sleep
// last: its caches still hold the tasks it ran, and in a virtual machine its processor may not yet
// have been handed back. The one that has slept longest is the coldest to wake. Each belongs to
// the runtime, not to its thread: a waker signals it after letting go of the lock, when the
// worker may have woken already and even ended.
struct Sleeper {
  std::condition_variable cv;
  Sleeper* below = nullptr;
  bool woken = false;  // taken off the stack by a waker, not by a spurious wake
};

constexpr int kSlotBudget = 32;
// How long the reactor may be left undriven by its owner running tasks, or a queued task wait
// with a worker idle, before the watchdog hands them to another worker.
constexpr Duration kWatchdogDelay = std::chrono::milliseconds(1);
// When the owner leaves a reactor that kept it waiting long, the watchdog first looks after this.
// An alarm due before the processor's next scheduler tick costs the kernel a reprogramming of its
// timer hardware to set and again to cancel, a trap to the hypervisor in a virtual machine, and
// in sparse traffic that is on every packet's path. Most kernels tick at least this often, and
// what such a wake brings is mostly one packet's short chain of tasks.
constexpr Duration kQuietWatchdogDelay = std::chrono::milliseconds(5);
// A task that a busy worker queued and that has waited less than this is left to that worker: a
// chain of short tasks runs on one thread, where waking another would cost more than it saves.
constexpr Duration kQueueWait = std::chrono::microseconds(250);
// Turns after a long wait in the reactor that still count as sparse traffic: before blocking
// again the owner takes back the watchdog's alarm rather than let it ring for nothing, unless
// the watchdog keeps time for steady traffic.
constexpr int kSparseTurns = 4;
// Quiet wakes in a row, each within two quiet delays of the one before, that make traffic steady.
// An idle node's keep-alives and their acknowledgements come at random, and some of them fall
// that close now and then: taken as steady, each such run kept the watchdog ringing for nothing,
// a thread's wake-up each time where the run's own alarm settings cost two system calls. An idle
// node of a mesh of 50 wakes some 30 times a second, and four in a row came that close almost
// once a second; eight do about once in four minutes, and steady traffic gets there within a
// few packets all the same.
constexpr int kSteadyWakes = 8;
// An owner that queued tasks keep from the reactor looks at it this often without blocking: a
// task that keeps yielding never lets the queue run dry, and on one worker nobody else would
// serve readiness and timers meanwhile.
constexpr Duration kReactorGlance = std::chrono::microseconds(200);
// A poll that has run this long is batch work: a task it wakes would wait in the slot behind the
// rest of it, so it goes to another worker instead. A lone packet's polls end well within this,
// and its chain of tasks stays on one thread.
constexpr Duration kSpreadAfter = std::chrono::microseconds(50);
// The same for the chain of tasks that the reactor's owner runs on waking from a long wait. Code
// that waited long runs cold, its caches emptied and, in a virtual machine, its processor handed
// to others meanwhile: a lone packet's polls then take several times their usual time, and a
// hand-off would add another thread's wake-up to that packet's path.
constexpr Duration kSparseSpreadAfter = std::chrono::microseconds(250);
// A worker that took a handed-off task watches the queue this long before it sleeps: the next
// batch of a steady pipeline comes within it, and needs no wake-up of a sleeping thread.
constexpr Duration kLinger = std::chrono::microseconds(50);
// Polls in a row after which a task that woke itself counts as a loaded pipeline stage, in dense
// traffic. In sparse traffic a driver goes round its own loop a few times for one packet's chain,
// where a hand-off would cost a sleeper's wake-up each time: only a task that keeps coming back
// well past that is loaded there.
constexpr int kRerunsBeforeSpread = 2;
constexpr int kSparseRerunsBeforeSpread = 8;

namespace {
// The processors this process may run on, which is fewer than the machine has when it is pinned
// or confined to a CPU set: more workers than that would only take turns on them.
unsigned usable_cpus() noexcept {
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

// Threads a program starts beside the runtime's (a signal watcher, helpers of its libraries),
// for which a task limit must leave room.
constexpr std::size_t kThreadsBesideRuntime = 4;

struct ThreadShares {
  std::size_t workers;
  std::optional<std::size_t> blocking;  // none: as the options say
};

// One worker a processor. Under a task limit the runtime takes what the program's other threads
// leave, half for the workers (with the watchdog's thread when there are more than one) and half
// for the blocking pool, which would otherwise grow into the room of threads started later.
ThreadShares shares_for(std::size_t cpus, std::optional<std::size_t> task_room) {
  if (!task_room) return {cpus, std::nullopt};
  const std::size_t ours =
      *task_room > kThreadsBesideRuntime ? *task_room - kThreadsBesideRuntime : 0;
  const std::size_t workers = ours / 2 >= 3 ? std::min(cpus, ours / 2 - 1) : 1;
  const std::size_t used = workers > 1 ? workers + 1 : workers;
  return {workers, std::max<std::size_t>(1, ours > used ? ours - used : 0)};
}
}  // namespace

// Eases a spin-wait on the core it runs on.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

class ThreadedCore final : public Core {
 public:
  explicit ThreadedCore(const Runtime::Options& options)
      : flavor_(options.flavor),
        max_blocking_(options.max_blocking_threads == 0 ? 1 : options.max_blocking_threads),
        io_(1),  // run by one thread at a time: the reactor's owner
        work_(asio::make_work_guard(io_)),
        timer_watch_(io_, timer_.native_handle()) {}

  ~ThreadedCore() override {
    (void)timer_watch_.release();  // the descriptor is the timer's to close
    // Entries queued after shutdown belong to completed tasks; only their references remain.
    while (TaskHeader* t = queue_.pop()) t->release();
    while (TaskHeader* t = blocking_queue_.pop()) t->release();
  }

  void start(std::size_t workers) {
    // The current-thread flavour's only worker is the thread inside `block_on`.
    if (flavor_ == Runtime::Flavor::CurrentThread) return;
    if (workers == 0) {
      const auto shares = shares_for(usable_cpus(), cgroup_task_room());
      workers = shares.workers;
      if (shares.blocking) max_blocking_ = std::min(max_blocking_, *shares.blocking);
    }
    // With one worker nobody could take over from a busy owner.
    if (workers > 1) {
      alarm_.emplace();
      try {
        watchdog_ = std::thread([this] { watchdog_loop(); });
        spread_ = true;
      } catch (const std::system_error&) {
        alarm_.reset();
        workers = 1;
      }
    }
    workers_.reserve(workers);
    worker_sleepers_ = std::make_unique<Sleeper[]>(workers);
    // A limit on tasks (a container's, a service's) can leave room for fewer threads than there
    // are cores: the runtime runs on those that started. Workers register as they fall asleep, so
    // a sleeper without its thread is never woken.
    for (std::size_t i = 0; i < workers; ++i) {
      try {
        workers_.emplace_back([this, me = &worker_sleepers_[i]] {
          CurrentGuard guard(this);
          run_worker(*me);
        });
      } catch (const std::system_error&) {
        if (workers_.empty()) runtime_fatal("cannot start a worker thread");
        break;
      }
    }
  }

  // A task woken by a worker of this runtime goes to that worker's slot and runs next on the same
  // thread, while its data is hot and without waking another thread; the task it displaces
  // goes to the shared queue. A task woken by a long poll is handed to another worker instead, so
  // that the stages of a loaded pipeline run side by side.
  void schedule(TaskHeader* task) noexcept override {
    if (tls_worker.core == this) {
      const Duration spread_after = tls_worker.after_quiet ? kSparseSpreadAfter : kSpreadAfter;
      if (spread_ && !tls_worker.in_reactor &&
          Clock::now() - tls_worker.busy_since >= spread_after) {
        // A task this poll woke earlier, while it was short, would wait in the slot for the rest.
        if (TaskHeader* earlier = std::exchange(tls_worker.next, nullptr)) hand_off(earlier);
        hand_off(task);
        return;
      }
      task = std::exchange(tls_worker.next, task);
      if (!task) return;
    }
    push_global(task);
  }

  // A task woken while it ran goes behind the others. One that keeps coming back is a stage of a
  // loaded pipeline that stops at its work bound: if this worker has other work lined up, the
  // stage would take turns with it while a worker sleeps, so it is handed off instead.
  void reschedule(TaskHeader* task) noexcept override {
    const int reruns_before_spread =
        sparse_.load(std::memory_order_relaxed) ? kSparseRerunsBeforeSpread : kRerunsBeforeSpread;
    if (spread_ && tls_worker.core == this && task->reruns >= reruns_before_spread &&
        (tls_worker.next || queued_.load(std::memory_order_relaxed))) {
      hand_off(task);
      return;
    }
    push_global(task);
  }

  // A task queued by a worker waits for that worker, which turns to the queue as soon as its slot
  // is done, while whatever is queued ahead of it is fresh: waking a sleeper would only move the
  // task to another thread, to run no sooner. The watchdog looks in case the worker stays away.
  void push_global(TaskHeader* task) noexcept {
    const bool ours = tls_worker.core == this;
    const Instant now = Clock::now();
    task->queued_by_worker = ours;
    task->handed_off = false;
    task->queued_at = now;
    bool quiet;
    Rouse rouse;
    {
      std::lock_guard lock(mu_);
      quiet = ours && (queue_.empty() || queue_.head_is_fresh(now, kQueueWait));
      push_locked(task);
      if (!quiet) rouse = rouse_locked();
    }
    if (quiet) watch_by(now + kWatchdogDelay);
    apply(rouse);
  }

  // Queues a task that its waker will not be back for soon, and rouses a worker to take it.
  void hand_off(TaskHeader* task) noexcept {
    task->queued_by_worker = false;
    task->handed_off = true;
    task->queued_at = Clock::now();
    Rouse rouse;
    {
      std::lock_guard lock(mu_);
      push_locked(task);
      rouse = rouse_locked();
    }
    apply(rouse);
  }

  void schedule_blocking(TaskHeader* task) noexcept override {
    std::unique_lock lock(blocking_mu_);
    blocking_queue_.push(task);
    if (blocking_closed_) return;
    if (blocking_idle_ > 0) {
      lock.unlock();
      blocking_cv_.notify_one();
      return;
    }
    if (blocking_threads_.size() < max_blocking_) {
      try {
        blocking_threads_.emplace_back([this] { blocking_loop(); });
      } catch (const std::system_error&) {
        // Queued: an existing pool thread takes it once free.
        if (blocking_threads_.empty()) runtime_fatal("cannot start a blocking-pool thread");
      }
    }
  }

  Instant now() const noexcept override { return Clock::now(); }
  const base::Clock& clock() const noexcept override { return base::SystemClock::instance(); }
  asio::io_context* reactor() noexcept override { return &io_; }

  // The owner lowers timers mostly from the tasks it runs away from the reactor: it re-arms as it
  // goes back, which a post would cost a reactor turn of its own. While away_ is odd some owner
  // is away and enters the reactor next (or the watchdog hands the role to one that does), so
  // the debt is seen; otherwise the role was taken and the reactor may be blocked: it is posted.
  void timers_lowered() noexcept override {
    if (tls_worker.core == this && tls_worker.owner && !tls_worker.in_reactor) {
      rearm_owed_.store(true, std::memory_order_seq_cst);
      if (away_.load(std::memory_order_seq_cst) & 1) return;
      if (!rearm_owed_.exchange(false, std::memory_order_seq_cst)) return;
    }
    if (!rearm_posted_.exchange(true, std::memory_order_acq_rel)) {
      asio::post(io_, asio::bind_allocator(HandlerAllocator<void>(&rearm_memory_),
                                           [this] { rearm_timer(); }));
    }
  }

  // The current-thread flavour's main future was woken.
  void notify_main() noexcept {
    Rouse rouse;
    {
      std::lock_guard lock(mu_);
      main_notified_ = true;
      rouse = rouse_locked();
    }
    apply(rouse);
  }

  void run_main(MainPoll& main);
  void shutdown() noexcept;

 private:
  // Who must be told of work that arrived: one sleeper, or else the reactor's owner if it may be
  // blocked in the reactor. When every worker is busy nobody is: each looks at the queue next.
  struct Rouse {
    Sleeper* notify = nullptr;
    bool interrupt = false;
  };
  Rouse rouse_locked() noexcept {
    Rouse r;
    if (lingering_ > 0) return r;  // it takes the work without a wake-up
    if (sleepers_ || signalled_ > 0) {  // some worker sleeps, signalled or not
      // At most one sleeper is signalled at a time; once awake it signals the next if work is
      // left, so a burst of wakes does not become a burst of futex calls.
      if (signalled_ == 0) r.notify = pop_sleeper_locked();
    } else {
      r.interrupt = owner_ != nullptr && !(away_.load(std::memory_order_relaxed) & 1) &&
                    !(tls_worker.core == this && tls_worker.in_reactor);
    }
    return r;
  }
  void apply(Rouse r) noexcept {
    if (r.notify) r.notify->cv.notify_one();
    if (r.interrupt) interrupt_reactor();
  }

  void push_locked(TaskHeader* task) noexcept {
    queue_.push(task);
    queued_.store(true, std::memory_order_release);
  }
  TaskHeader* pop_locked() noexcept {
    TaskHeader* t = queue_.pop();
    if (queue_.empty()) queued_.store(false, std::memory_order_relaxed);
    return t;
  }

  // With `lock` held: watches the queue for a while without it, for the caller to look again.
  void linger(std::unique_lock<std::mutex>& lock) noexcept {
    ++lingering_;
    lock.unlock();
    const Instant until = Clock::now() + kLinger;
    for (int spins = 0; !queued_.load(std::memory_order_acquire); ++spins) {
      cpu_relax();
      if (spins % 64 == 63 && Clock::now() >= until) break;
    }
    lock.lock();
    --lingering_;
  }

  // With mu_ held: the sleeper to signal, counted as signalled until it is awake.
  Sleeper* pop_sleeper_locked() noexcept {
    Sleeper* s = sleepers_;
    if (!s) return nullptr;
    sleepers_ = s->below;
    s->woken = true;
    ++signalled_;
    return s;
  }

  // Waits with `lock` held until signalled (or a spurious wake); keeps signalled_ and the stack
  // straight either way.
  void sleep_on_queue(std::unique_lock<std::mutex>& lock, Sleeper& me) noexcept {
    me.woken = false;
    me.below = sleepers_;
    sleepers_ = &me;
    me.cv.wait(lock);
    if (me.woken) {
      --signalled_;
      return;
    }
    for (Sleeper** at = &sleepers_; *at; at = &(*at)->below) {
      if (*at == &me) {
        *at = me.below;
        break;
      }
    }
  }

  // A worker with nothing queued drives the reactor itself if nobody else does (it becomes the
  // reactor's owner); the others sleep. The owner keeps the role across events: the task a
  // readiness event or a timer wakes lands in its slot and runs there, and the owner goes back to
  // the reactor after it, so an event costs no other thread's wake-up. While the owner runs tasks
  // the reactor is undriven; if that lasts, the watchdog takes the role from it and signals a
  // sleeper to take it up. In the current-thread flavour the thread inside `block_on` is the
  // only worker, which also polls the main future when it is woken (`main`), until it is ready.
  void run_worker(Sleeper& me, MainPoll* main = nullptr, Context* main_cx = nullptr) noexcept {
    tls_worker.core = this;
    bool took_hand_off = false;
    std::unique_lock lock(mu_);
    for (;;) {
      if (main && main_notified_) {
        main_notified_ = false;
        const bool done = run_unlocked(lock, [&] { return main->poll(main->future, *main_cx); });
        if (done) break;
        continue;
      }
      if (closed_ && !main) break;
      if (tls_worker.owner && owner_ == &tls_worker && !queue_.empty() &&
          Clock::now() - tls_worker.reactor_at >= kReactorGlance) {
        glance_reactor(lock);
        continue;
      }
      if (TaskHeader* task = pop_locked()) {
        took_hand_off = task->handed_off;
        // Whoever takes a task leaves a successor for what it cannot do meanwhile: the rest of
        // the queue (unless a worker will be back for it soon), or a reactor nobody drives.
        const bool more = !queue_.empty() && !queue_.head_is_fresh(Clock::now(), kQueueWait);
        Sleeper* notify = (more || !owner_) && signalled_ == 0 ? pop_sleeper_locked() : nullptr;
        run_unlocked(lock, [&] {
          if (notify) notify->cv.notify_one();
          task->run();
          return false;
        });
        continue;
      }
      if (closed_ || (owner_ && owner_ != &tls_worker)) {
        if (std::exchange(took_hand_off, false) && !closed_) {
          linger(lock);
          continue;
        }
        sleep_on_queue(lock, me);
        continue;
      }
      if (!owner_) {
        owner_ = &tls_worker;
        tls_worker.owner = true;
      }
      if (tls_worker.turns_since_idle < kSparseTurns) unwatch();
      lock.unlock();
      const bool went_away = turn_reactor();
      lock.lock();
      if (went_away) end_away();
    }
    if (owner_ == &tls_worker) owner_ = nullptr;
    tls_worker = WorkerLocal{};
  }

  // Runs `poll` and then the tasks it woke, with `lock` released; returns what `poll` did. For
  // the reactor's owner this is time away from the reactor.
  template <typename Poll>
  bool run_unlocked(std::unique_lock<std::mutex>& lock, Poll&& poll) noexcept {
    const bool owner = tls_worker.owner;
    lock.unlock();
    tls_worker.busy_since = Clock::now();
    if (owner) begin_away(tls_worker.busy_since);
    const bool done = poll();
    run_slot();
    lock.lock();
    if (owner) end_away();
    return done;
  }

  // Blocks in the reactor until one handler has run (or the reactor is stopped at shutdown).
  // Handlers wake tasks, which land in this thread's slot; the owner runs them before it goes
  // back. True when it did, away from the reactor: the caller ends that with the lock held.
  bool turn_reactor() noexcept {
    if (rearm_owed_.exchange(false, std::memory_order_seq_cst)) arm_next_timer();
    if (tls_worker.turns_since_idle < kSparseTurns) defer_timer();
    const Instant entered = Clock::now();
    tls_worker.in_reactor = true;
    io_.run_one();
    tls_worker.in_reactor = false;
    if (!tls_worker.next) return false;
    const Instant left = Clock::now();
    tls_worker.reactor_at = left;
    const bool quiet = left - entered >= kWatchdogDelay;
    if (quiet) {
      tls_worker.turns_since_idle = 0;
      if (!sparse_.load(std::memory_order_relaxed)) sparse_.store(true, std::memory_order_relaxed);
      // Sparse traffic that keeps coming, such as a call or a ping: keeping the alarm set from
      // the watchdog costs a ring per look, where setting and taking it back costs each packet's
      // path two system calls.
      if (left - last_quiet_wake_ >= 2 * kQuietWatchdogDelay) {
        close_quiet_wakes_ = 1;
      } else if (close_quiet_wakes_ < kSteadyWakes) {
        ++close_quiet_wakes_;
      }
      if (close_quiet_wakes_ == kSteadyWakes && !steady_.load(std::memory_order_relaxed))
        steady_.store(true, std::memory_order_relaxed);
      last_quiet_wake_ = left;
    } else if (tls_worker.turns_since_idle < kSparseTurns) {
      // Dense traffic: the owner's own alarm looks sooner.
      if (++tls_worker.turns_since_idle == kSparseTurns) {
        sparse_.store(false, std::memory_order_relaxed);
        if (steady_.load(std::memory_order_relaxed))
          steady_.store(false, std::memory_order_relaxed);
      }
    }
    begin_away(left, quiet ? kQuietWatchdogDelay : kWatchdogDelay);
    tls_worker.after_quiet = quiet;
    run_slot();
    tls_worker.after_quiet = false;
    return true;
  }

  // With `lock` held, by the owner between tasks: runs what is ready in the reactor without
  // blocking, then the task it woke.
  void glance_reactor(std::unique_lock<std::mutex>& lock) noexcept {
    lock.unlock();
    if (rearm_owed_.exchange(false, std::memory_order_seq_cst)) arm_next_timer();
    tls_worker.in_reactor = true;
    io_.poll();
    tls_worker.in_reactor = false;
    const Instant now = Clock::now();
    tls_worker.reactor_at = now;
    const bool woke = tls_worker.next != nullptr;
    if (woke) {
      begin_away(now);
      run_slot();
    }
    lock.lock();
    if (woke) end_away();
  }

  // Runs the tasks woken into this thread's slot, up to a budget so the shared queue is not
  // starved by two tasks waking each other.
  void run_slot() noexcept {
    for (int budget = kSlotBudget; tls_worker.next; --budget) {
      TaskHeader* next = std::exchange(tls_worker.next, nullptr);
      if (budget == 0) {
        push_global(next);
        break;
      }
      tls_worker.busy_since = Clock::now();
      next->run();
    }
  }

  // The owner leaves the reactor to run tasks. Only the owner moves away_ to odd, and only the
  // owner (or the watchdog taking the role, both under mu_) moves it back.
  void begin_away(Instant now, Duration watch_after = kWatchdogDelay) noexcept {
    away_since_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    away_.fetch_add(1, std::memory_order_seq_cst);
    watch_by(now + watch_after);
  }
  // With mu_ held. The role may have been taken meanwhile.
  void end_away() noexcept {
    if (owner_ == &tls_worker) {
      away_.fetch_add(1, std::memory_order_seq_cst);
    } else {
      tls_worker.owner = false;
    }
  }

  // Asks the watchdog to look by `at` (at the latest), `at` being a delay from now: an alarm set
  // already rings sooner. The alarm is left set for later turns: setting a kernel timer costs a
  // system call, so it is set at most once per ring.
  void watch_by(Instant at) noexcept {
    if (alarm_ && !alarm_armed_.load(std::memory_order_seq_cst)) set_alarm(at);
  }
  void set_alarm(Instant at) noexcept {
    std::lock_guard lock(alarm_mu_);
    if (alarm_armed_.load(std::memory_order_relaxed) && alarm_at_ <= at) return;
    alarm_at_ = at;
    alarm_armed_.store(true, std::memory_order_seq_cst);
    alarm_->set(at);
  }
  // The owner is about to block with nothing queued: nothing is left for the watchdog to look at.
  void unwatch() noexcept {
    if (!alarm_ || steady_.load(std::memory_order_relaxed) ||
        !alarm_armed_.load(std::memory_order_seq_cst))
      return;
    std::lock_guard lock(alarm_mu_);
    if (!alarm_armed_.load(std::memory_order_relaxed)) return;
    alarm_armed_.store(false, std::memory_order_seq_cst);
    alarm_->cancel();
  }

  // Takes the reactor from an owner that has been away from it too long, and brings a sleeper
  // (or else the owner, out of the reactor) to queued work that nobody has taken for as long.
  // With every worker busy it does nothing: the first to finish takes the role or the queue.
  //
  // For steady sparse traffic it sets its next look itself, so that each packet's path finds the
  // alarm set; a look that finds no time away since the last one ends that.
  void watchdog_loop() noexcept {
    std::uint64_t seen_away = away_.load(std::memory_order_relaxed);
    for (;;) {
      alarm_->wait();
      {
        std::lock_guard lock(alarm_mu_);
        // Before looking, so that time away that begins from now on sets the alarm again.
        alarm_armed_.store(false, std::memory_order_seq_cst);
      }
      std::optional<Instant> look_again;
      Rouse rouse;
      {
        std::lock_guard lock(mu_);
        if (closed_) return;
        const Instant now = Clock::now();
        if (owner_ && (away_.load(std::memory_order_seq_cst) & 1)) {
          const Instant since{Duration(away_since_.load(std::memory_order_relaxed))};
          if (now - since >= kWatchdogDelay) {
            owner_ = nullptr;
            away_.fetch_add(1, std::memory_order_seq_cst);
            rouse = rouse_locked();
          } else {
            look_again = since + kWatchdogDelay;
          }
        }
        if (!queue_.empty()) {
          const Instant due = queue_.head->queued_at + kWatchdogDelay;
          if (now >= due) {
            if (!rouse.notify) rouse = rouse_locked();
            look_again = now + kWatchdogDelay;
          } else if (!look_again || due < *look_again) {
            look_again = due;
          }
        }
      }
      apply(rouse);
      const std::uint64_t away = away_.load(std::memory_order_seq_cst);
      const bool went_away = away != std::exchange(seen_away, away);
      if (!look_again && steady_.load(std::memory_order_relaxed)) {
        if (went_away) {
          look_again = Clock::now() + kQuietWatchdogDelay;
        } else {
          steady_.store(false, std::memory_order_relaxed);
        }
      }
      if (look_again) set_alarm(*look_again);
    }
  }

  // Makes the owner return from the reactor; one interrupt in flight at a time is enough.
  void interrupt_reactor() noexcept {
    if (interrupt_posted_.exchange(true, std::memory_order_acq_rel)) return;
    asio::post(io_, asio::bind_allocator(HandlerAllocator<void>(&interrupt_memory_), [this] {
                 interrupt_posted_.store(false, std::memory_order_release);
               }));
  }

  void blocking_loop() noexcept {
    CurrentGuard guard(this);
    for (;;) {
      TaskHeader* task;
      {
        std::unique_lock lock(blocking_mu_);
        while (blocking_queue_.empty() && !blocking_closed_) {
          ++blocking_idle_;
          blocking_cv_.wait(lock);
          --blocking_idle_;
        }
        if (blocking_closed_) return;
        task = blocking_queue_.pop();
      }
      task->run();
    }
  }

  // The timer and its watch are touched by the reactor's owner only (inside the reactor, or just
  // before it enters), so never concurrently. The timer is a kernel timer that the reactor
  // watches like any descriptor: moving it is one system call, where an Asio timer also
  // cancelled its wait, whose completion cost the reactor a turn of its own.
  void rearm_timer() noexcept {
    rearm_posted_.store(false, std::memory_order_release);
    arm_next_timer();
  }
  void arm_next_timer() noexcept {
    std::optional<Instant> next = timers().next_deadline();
    if (!next) return;
    if (timer_waiting_ && *next == timer_deadline_) return;
    arm_timer(*next);
  }
  void arm_timer(Instant at) noexcept {
    timer_deadline_ = at;
    timer_waiting_ = true;
    timer_.set(at);
    watch_timer();
  }
  // One watch stays in flight while the timer may ring; a disarmed timer just never rings it.
  void watch_timer() noexcept {
    if (timer_watched_) return;
    timer_watched_ = true;
    timer_watch_.async_wait(
        asio::posix::descriptor_base::wait_read,
        asio::bind_allocator(HandlerAllocator<void>(&timer_memory_),
                             [this](const std::error_code& ec) {
                               timer_watched_ = false;
                               if (ec) return;  // the reactor is going away
                               if (!timer_.take_ring()) {
                                 // A ring that a later setting took back.
                                 if (timer_waiting_) watch_timer();
                                 return;
                               }
                               timer_waiting_ = false;
                               timers().fire_due(Clock::now());
                               rearm_timer();
                             }));
  }
  // A deadline moved later leaves the timer armed early, and that wake-up re-arms for the rest:
  // cheaper than a re-arm per move while events come anyway. Before a quiet reactor blocks, the
  // wake-up moves to the deadline that is really next, so that it does not wake for nothing.
  void defer_timer() noexcept {
    if (!timer_waiting_) return;
    std::optional<Instant> next = timers().next_deadline();
    if (!next) {
      timer_.cancel();
      timer_waiting_ = false;
    } else if (*next > timer_deadline_) {
      arm_timer(*next);
    }
  }

  // Drops everything left in the queues: they belong to runtime that no longer runs tasks.
  bool drain_queues() noexcept {
    bool any = false;
    for (;;) {
      TaskHeader* t;
      {
        std::lock_guard lock(mu_);
        t = queue_.pop();
      }
      if (!t) {
        std::lock_guard lock(blocking_mu_);
        t = blocking_queue_.pop();
      }
      if (!t) return any;
      any = true;
      t->cancel_now();
      t->release();
    }
  }

  const Runtime::Flavor flavor_;
  std::size_t max_blocking_;  // set before the workers start

  std::mutex mu_;
  TaskQueue queue_;              // guarded by mu_
  Sleeper* sleepers_ = nullptr;  // guarded by mu_: the last to fall asleep on top
  std::unique_ptr<Sleeper[]> worker_sleepers_;  // one per worker thread
  Sleeper main_sleeper_;         // the thread inside `block_on` (current-thread flavour)
  std::size_t signalled_ = 0;    // guarded by mu_: sleepers taken off the stack, not yet awake
  bool closed_ = false;          // guarded by mu_
  const void* owner_ = nullptr;  // guarded by mu_: the worker holding the reactor role
  bool main_notified_ = false;   // guarded by mu_ (current-thread flavour)
  std::size_t lingering_ = 0;    // guarded by mu_: workers watching the queue without it
  std::atomic<bool> queued_{false};  // written under mu_: whether the queue holds any task
  // Odd while the owner is away from the reactor running tasks; since when, in clock ticks.
  std::atomic<std::uint64_t> away_{0};
  std::atomic<Duration::rep> away_since_{0};
  Instant last_quiet_wake_{};  // the owner's: when it last left a reactor that kept it waiting long
  int close_quiet_wakes_ = 0;  // the owner's: that wake's run of close ones, up to kSteadyWakes
  // Whether the watchdog keeps its alarm set between packets of steady sparse traffic.
  std::atomic<bool> steady_{false};
  // Whether the owner's recent turns were sparse: each after a long wait in the reactor, or fewer
  // than kSparseTurns since one. Read by any worker; a stale value costs one hand-off or one
  // task kept.
  std::atomic<bool> sparse_{true};
  std::vector<std::thread> workers_;
  bool spread_ = false;  // set before the workers start: more than one may take a hand-off

  std::optional<Alarm> alarm_;  // multi-thread flavour with more than one worker
  std::mutex alarm_mu_;         // orders setting and cancelling the alarm
  std::atomic<bool> alarm_armed_{false};
  Instant alarm_at_{};  // guarded by alarm_mu_: when the alarm rings, if armed
  std::thread watchdog_;

  std::mutex blocking_mu_;
  std::condition_variable blocking_cv_;
  TaskQueue blocking_queue_;                   // guarded by blocking_mu_
  std::size_t blocking_idle_ = 0;              // guarded by blocking_mu_
  bool blocking_closed_ = false;               // guarded by blocking_mu_
  std::vector<std::thread> blocking_threads_;  // guarded by blocking_mu_

  // Before the reactor, which may still hold posts in them when it goes.
  HandlerMemory rearm_memory_;      // the one re-arm post in flight
  HandlerMemory interrupt_memory_;  // the one interrupt post in flight
  HandlerMemory timer_memory_;      // the timer's one watch in flight
  Alarm timer_{Alarm::Waiter::Reactor};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::posix::stream_descriptor timer_watch_;
  bool timer_watched_ = false;
  std::atomic<bool> rearm_posted_{false};
  std::atomic<bool> rearm_owed_{false};  // by the owner, away: see `timers_lowered`
  std::atomic<bool> interrupt_posted_{false};
  Instant timer_deadline_{};    // the reactor's owner only
  bool timer_waiting_ = false;  // the reactor's owner only
  std::atomic<bool> shut_down_{false};
};

namespace {

// Wakes the thread inside `block_on`.
class MainWaker final : public WakeTarget {
 public:
  explicit MainWaker(std::shared_ptr<ThreadedCore> core) : core_(std::move(core)) {}
  void wake() noexcept override {
    if (core_) {
      core_->notify_main();
      return;
    }
    {
      std::lock_guard lock(mu_);
      notified_ = true;
    }
    cv_.notify_one();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return notified_; });
    notified_ = false;
  }

 private:
  std::shared_ptr<ThreadedCore> core_;  // set in the current-thread flavour
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
};

}  // namespace

void ThreadedCore::run_main(MainPoll& main) {
  if (current_core()) runtime_fatal("block_on called from inside a runtime");
  CurrentGuard guard(this);
  if (flavor_ == Runtime::Flavor::MultiThread) {
    auto* parker = new MainWaker(nullptr);
    Waker waker = Waker::adopt(parker);  // keeps the parker alive while we wait on it
    Context cx(waker);
    for (;;) {
      if (main.poll(main.future, cx)) return;
      parker->wait();
    }
  }
  Waker waker =
      Waker::adopt(new MainWaker(std::static_pointer_cast<ThreadedCore>(shared_from_this())));
  Context cx(waker);
  {
    std::lock_guard lock(mu_);
    main_notified_ = true;
  }
  run_worker(main_sleeper_, &main, &cx);
}

void ThreadedCore::shutdown() noexcept {
  if (shut_down_.exchange(true)) return;
  if (current_core() == this) runtime_fatal("runtime shut down from one of its own threads");
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    while (Sleeper* s = pop_sleeper_locked()) s->cv.notify_one();
  }
  io_.stop();  // brings the owner out of the reactor; it is not run again
  for (auto& t : workers_) t.join();
  if (alarm_) {
    alarm_->ring_now();
    watchdog_.join();
  }
  std::vector<std::thread> blocking;
  {
    std::lock_guard lock(blocking_mu_);
    blocking_closed_ = true;
    blocking.swap(blocking_threads_);
  }
  blocking_cv_.notify_all();
  for (auto& t : blocking) t.join();
  work_.reset();
  do {
    close_and_drop_tasks();
  } while (drain_queues());
}

}  // namespace detail

Runtime::Runtime(Options options) : core_(std::make_shared<detail::ThreadedCore>(options)) {
  core_->start(options.worker_threads);
}

Runtime::Runtime(Runtime&&) noexcept = default;

Runtime::~Runtime() {
  if (core_) core_->shutdown();
}

Handle Runtime::handle() const noexcept {
  return Handle(core_);
}

void Runtime::run_main(detail::MainPoll& main) {
  core_->run_main(main);
}

void Runtime::shutdown() noexcept {
  core_->shutdown();
}

}  // namespace runtime
