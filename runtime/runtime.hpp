// The real runtime: a scheduler over worker threads, Asio's `io_context` as the reactor for
// socket readiness and timers, and a bounded blocking pool.
//
// Flow: tasks run on the worker threads (multi-thread flavour) or on the thread inside
// `block_on` (current-thread flavour), taken from one shared queue. A task woken by a worker runs
// next on that worker, so it waits for the waker's poll to return: a poll must not spin waiting
// for a task it woke. The `io_context`'s handlers only wake wakers. A worker with nothing to run
// drives the `io_context` itself, one at a time (the reactor's owner), and keeps that role across
// events: a task woken by readiness or a timer runs next on the thread that saw the event, which
// then goes back to the reactor, so an event wakes no other thread. Under load that would chain a
// pipeline's stages on one thread: a task woken by a poll that has already run long goes to the
// shared queue instead, for another worker, which after such a task watches the queue a little
// while before it sleeps, to take the next batch without a wake-up. In the multi-thread flavour a
// watchdog thread hands the reactor to a sleeping worker when its owner has been running tasks
// for about a millisecond, and gets a sleeper to queued work left waiting as long. In the
// current-thread flavour the thread inside `block_on` is the owner. Blocking jobs run on pool
// threads started on demand, up to a bound, and stay until shutdown.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "runtime/core.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/poll.hpp"

namespace runtime {

namespace detail {
class ThreadedCore;

// Type-erased "poll the main future once" for `block_on`.
struct MainPoll {
  void* future;
  bool (*poll)(void* future, Context& cx);
};
}  // namespace detail

class Runtime {
 public:
  enum class Flavor { MultiThread, CurrentThread };
  struct Options {
    Flavor flavor = Flavor::MultiThread;
    // Worker threads of the multi-thread flavour; 0 means one per hardware thread.
    std::size_t worker_threads = 0;
    // Upper bound on blocking-pool threads; further jobs wait for a free one.
    std::size_t max_blocking_threads = 64;
  };

  explicit Runtime(Options options);
  static Runtime multi_thread(std::size_t workers = 0) {
    return Runtime(Options{.flavor = Flavor::MultiThread, .worker_threads = workers});
  }
  static Runtime current_thread() { return Runtime(Options{.flavor = Flavor::CurrentThread}); }

  Runtime(Runtime&&) noexcept;
  Runtime& operator=(Runtime&&) = delete;
  // Shuts down (see `shutdown`).
  ~Runtime();

  Handle handle() const noexcept;

  template <Future F>
  JoinHandle<FutureOutput<F>> spawn(F&& future) const {
    return handle().spawn(std::forward<F>(future));
  }
  template <typename Fn>
  auto spawn_blocking(Fn&& fn) const {
    return handle().spawn_blocking(std::forward<Fn>(fn));
  }

  // Runs `future` to completion on the calling thread and returns its output. Spawned tasks run
  // on the workers (or, in the current-thread flavour, on this thread while it waits). Must not be
  // called from inside a runtime.
  template <Future F>
  FutureOutput<F> block_on(F&& future) {
    using T = FutureOutput<F>;
    auto& f = future;
    if constexpr (std::is_void_v<T>) {
      detail::MainPoll main{
          &f, [](void* p, Context& cx) {
            return static_cast<std::remove_reference_t<F>*>(p)->poll(cx).is_ready();
          }};
      run_main(main);
    } else {
      struct State {
        std::remove_reference_t<F>* f;
        std::optional<T> out;
      } state{&f, std::nullopt};
      detail::MainPoll main{&state, [](void* p, Context& cx) {
                              auto* st = static_cast<State*>(p);
                              auto r = st->f->poll(cx);
                              if (r.is_pending()) return false;
                              st->out.emplace(std::move(r).value());
                              return true;
                            }};
      run_main(main);
      return std::move(*state.out);
    }
  }

  // Stops the workers after their current poll, waits for running blocking jobs, stops the
  // reactor and drops every remaining task (their join handles report cancelled). Idempotent.
  // Must not be called from one of this runtime's own threads.
  void shutdown() noexcept;

 private:
  void run_main(detail::MainPoll& main);
  std::shared_ptr<detail::ThreadedCore> core_;
};

}  // namespace runtime
