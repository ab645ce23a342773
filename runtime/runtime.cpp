#include "runtime/runtime.hpp"

#include <asio/bind_allocator.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/handler_memory.hpp"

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
};

}  // namespace

class ThreadedCore;

// The worker this thread is, if any: its runtime, the task to run next, and whether it is
// driving the reactor right now.
struct WorkerLocal {
  ThreadedCore* core = nullptr;
  TaskHeader* next = nullptr;
  bool polling = false;
};
thread_local WorkerLocal tls_worker;

constexpr int kSlotBudget = 32;

class ThreadedCore final : public Core {
 public:
  explicit ThreadedCore(const Runtime::Options& options)
      : flavor_(options.flavor),
        max_blocking_(options.max_blocking_threads == 0 ? 1 : options.max_blocking_threads),
        io_(1),  // run by one thread at a time: the poller
        work_(asio::make_work_guard(io_)),
        timer_(io_) {}

  ~ThreadedCore() override {
    // Entries queued after shutdown belong to completed tasks; only their references remain.
    while (TaskHeader* t = queue_.pop()) t->release();
    while (TaskHeader* t = blocking_queue_.pop()) t->release();
  }

  void start(std::size_t workers) {
    if (flavor_ == Runtime::Flavor::CurrentThread) {
      // The thread inside `block_on` sleeps on the queue, so the reactor gets its own thread.
      reactor_thread_ = std::thread([this] {
        CurrentGuard guard(this);
        io_.run();
      });
      return;
    }
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { worker_loop(); });
  }

  // A task woken by a worker of this runtime goes to that worker's slot and runs next on the same
  // thread, while its data is hot and without waking another thread; the task it displaces
  // goes to the shared queue.
  void schedule(TaskHeader* task) noexcept override {
    if (tls_worker.core == this) {
      task = std::exchange(tls_worker.next, task);
      if (!task) return;
    }
    push_global(task);
  }

  // A task woken while it ran goes behind the others. Its worker turns to the shared queue as
  // soon as its slot is done, so a sleeper is woken only when other work is queued ahead of it:
  // otherwise the wake would just move the task to another thread, to run no sooner.
  void reschedule(TaskHeader* task) noexcept override {
    push_global(task, tls_worker.core == this);
  }

  void push_global(TaskHeader* task, bool quiet_if_alone = false) noexcept {
    bool notify;
    bool interrupt;
    {
      std::lock_guard lock(mu_);
      const bool alone = queue_.empty();
      queue_.push(task);
      if (quiet_if_alone && alone) return;
      // At most one sleeper is signalled at a time; once awake it signals the next if work is
      // left, so a burst of wakes does not become a burst of futex calls.
      notify = idle_ > 0 && signalled_ == 0;
      if (notify) ++signalled_;
      // With nobody left to signal the poller may be blocked in the reactor; it looks at the
      // queue again once it returns. The poller itself looks anyway.
      interrupt = idle_ == 0 && polling_ && !(tls_worker.core == this && tls_worker.polling);
    }
    if (notify) cv_.notify_one();
    if (interrupt) interrupt_poller();
  }

  // Waits on cv_ with `lock` held; keeps idle_ and signalled_ straight across spurious wakes.
  void sleep_on_queue(std::unique_lock<std::mutex>& lock) noexcept {
    ++idle_;
    cv_.wait(lock);
    --idle_;
    if (signalled_ > 0) --signalled_;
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

  void timers_lowered() noexcept override {
    if (!rearm_posted_.exchange(true, std::memory_order_acq_rel)) {
      asio::post(io_, asio::bind_allocator(HandlerAllocator<void>(&rearm_memory_),
                                           [this] { rearm_timer(); }));
    }
  }

  void notify_main() noexcept {
    {
      std::lock_guard lock(mu_);
      main_notified_ = true;
    }
    cv_.notify_all();
  }

  void run_main(MainPoll& main);
  void shutdown() noexcept;

 private:
  // The multi-thread flavour has no reactor thread: a worker with nothing to run drives the
  // reactor itself, one at a time (the poller); the others sleep on cv_. A readiness event's task
  // lands in the poller's slot and runs on the thread that saw the event. The poller gives the
  // role up before it runs that task, and signals a sleeper to take it, so that a long poll does
  // not leave the reactor undriven.
  void worker_loop() noexcept {
    CurrentGuard guard(this);
    tls_worker.core = this;
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) break;
      TaskHeader* task = queue_.pop();
      if (!task && !polling_) {
        polling_ = true;
        lock.unlock();
        drive_reactor();
        lock.lock();
        polling_ = false;
        task = std::exchange(tls_worker.next, nullptr);
        if (!task) continue;  // no task woke: keep the role if nothing is queued either
      }
      if (!task) {
        sleep_on_queue(lock);
        continue;
      }
      // Whoever takes a task leaves a successor for what it cannot do meanwhile: the rest of
      // the queue, or the reactor.
      const bool notify = (!queue_.empty() || !polling_) && idle_ > 0 && signalled_ == 0;
      if (notify) ++signalled_;
      lock.unlock();
      if (notify) cv_.notify_one();
      run_with_slot(task);
      lock.lock();
    }
    tls_worker.core = nullptr;
  }

  // Blocks in the reactor until one handler has run (or the reactor is stopped at shutdown).
  // Handlers wake tasks, which land in this thread's slot; one is enough to go and run it.
  void drive_reactor() noexcept {
    tls_worker.polling = true;
    io_.run_one();
    tls_worker.polling = false;
  }

  // Runs `task`, then the tasks it woke, up to a budget so the shared queue is not starved by
  // two tasks waking each other.
  void run_with_slot(TaskHeader* task) noexcept {
    task->run();
    for (int budget = kSlotBudget; tls_worker.next; --budget) {
      TaskHeader* next = std::exchange(tls_worker.next, nullptr);
      if (budget == 0) {
        push_global(next);
        break;
      }
      next->run();
    }
  }

  // Makes the poller return from the reactor; one interrupt in flight at a time is enough.
  void interrupt_poller() noexcept {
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

  // Runs inside the reactor only (the poller, or the reactor thread of the current-thread
  // flavour), so the Asio timer is never touched concurrently.
  void rearm_timer() noexcept {
    rearm_posted_.store(false, std::memory_order_release);
    std::optional<Instant> next = timers().next_deadline();
    if (!next) return;
    if (timer_waiting_ && *next == timer_deadline_) return;
    timer_deadline_ = *next;
    timer_waiting_ = true;
    timer_.expires_at(*next);
    timer_.async_wait([this](const std::error_code& ec) {
      if (ec == asio::error::operation_aborted) return;
      timer_waiting_ = false;
      timers().fire_due(Clock::now());
      rearm_timer();
    });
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
  const std::size_t max_blocking_;

  std::mutex mu_;
  std::condition_variable cv_;
  TaskQueue queue_;             // guarded by mu_
  std::size_t idle_ = 0;        // guarded by mu_: threads waiting on cv_
  std::size_t signalled_ = 0;   // guarded by mu_: of those, signalled and not yet awake
  bool closed_ = false;         // guarded by mu_
  bool polling_ = false;        // guarded by mu_: a worker holds the poller role
  bool main_notified_ = false;  // guarded by mu_ (current-thread flavour)
  std::vector<std::thread> workers_;

  std::mutex blocking_mu_;
  std::condition_variable blocking_cv_;
  TaskQueue blocking_queue_;                   // guarded by blocking_mu_
  std::size_t blocking_idle_ = 0;              // guarded by blocking_mu_
  bool blocking_closed_ = false;               // guarded by blocking_mu_
  std::vector<std::thread> blocking_threads_;  // guarded by blocking_mu_

  // Before the reactor, which may still hold posts in them when it goes.
  HandlerMemory rearm_memory_;      // the one re-arm post in flight
  HandlerMemory interrupt_memory_;  // the one interrupt post in flight
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer timer_;
  std::atomic<bool> rearm_posted_{false};
  std::atomic<bool> interrupt_posted_{false};
  Instant timer_deadline_{};    // inside the reactor only
  bool timer_waiting_ = false;  // inside the reactor only
  std::thread reactor_thread_;  // current-thread flavour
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
  for (;;) {
    TaskHeader* task = nullptr;
    bool poll_main = false;
    {
      std::unique_lock lock(mu_);
      while (queue_.empty() && !main_notified_) sleep_on_queue(lock);
      if (main_notified_) {
        main_notified_ = false;
        poll_main = true;
      } else {
        task = queue_.pop();
      }
    }
    if (poll_main) {
      if (main.poll(main.future, cx)) return;
    } else {
      task->run();
    }
  }
}

void ThreadedCore::shutdown() noexcept {
  if (shut_down_.exchange(true)) return;
  if (current_core() == this) runtime_fatal("runtime shut down from one of its own threads");
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  io_.stop();  // brings the poller out of the reactor; it is not run again
  for (auto& t : workers_) t.join();
  std::vector<std::thread> blocking;
  {
    std::lock_guard lock(blocking_mu_);
    blocking_closed_ = true;
    blocking.swap(blocking_threads_);
  }
  blocking_cv_.notify_all();
  for (auto& t : blocking) t.join();
  work_.reset();
  if (reactor_thread_.joinable()) reactor_thread_.join();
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
