// A runtime for tests: one run queue on the calling thread and virtual time that moves only when
// the test says so, or when `run_until` finds nothing runnable and jumps to the next timer.
// Spawn, join handles and timers work against it unchanged, so timing behaviour (backoffs,
// deadlines) is exact and takes no real time. There is no reactor: `AsyncFd` is unavailable;
// use the in-memory network (`runtime/sim_net.hpp`) instead of real sockets.
//
// Blocking jobs run inline on the run queue, as ordinary tasks.
// All methods are for the thread that owns the runtime; wakers may fire from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/clock.hpp"
#include "runtime/core.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/poll.hpp"

namespace runtime {

namespace detail {
class ManualCore;
}

class ManualRuntime {
 public:
  ManualRuntime();
  ManualRuntime(const ManualRuntime&) = delete;
  ManualRuntime& operator=(const ManualRuntime&) = delete;
  // Drops every task left (see `shutdown`).
  ~ManualRuntime();

  Handle handle() const noexcept;
  template <Future F>
  JoinHandle<FutureOutput<F>> spawn(F&& future) const {
    return handle().spawn(std::forward<F>(future));
  }
  template <typename Fn>
  auto spawn_blocking(Fn&& fn) const {
    return handle().spawn_blocking(std::forward<Fn>(fn));
  }

  Instant now() const noexcept;
  // The virtual clock, for code that takes a clock seam.
  const base::Clock& clock() const noexcept;

  // Polls runnable tasks until none is left; time does not move. Returns the number of polls.
  std::size_t run_until_stalled();
  // Moves virtual time forward by `d`, stopping at every timer deadline on the way to fire it and
  // run what it woke, so each task sees the time it asked for.
  void advance(Duration d);
  // Like `advance`, to an absolute instant; an instant in the past only runs what is runnable.
  void advance_to(Instant t);
  // Runs until `future` is ready and returns its output. Whenever nothing is runnable, time jumps
  // to the next armed timer. Nothing runnable and no timer armed means the future can never
  // complete: that is a fatal error of the test.
  template <Future F>
  FutureOutput<F> run_until(F&& future) {
    using T = FutureOutput<F>;
    auto& f = future;
    if constexpr (std::is_void_v<T>) {
      run_main(&f, [](void* p, Context& cx) {
        return static_cast<std::remove_reference_t<F>*>(p)->poll(cx).is_ready();
      });
    } else {
      struct State {
        std::remove_reference_t<F>* f;
        std::optional<T> out;
      } state{&f, std::nullopt};
      run_main(&state, [](void* p, Context& cx) {
        auto* st = static_cast<State*>(p);
        auto r = st->f->poll(cx);
        if (r.is_pending()) return false;
        st->out.emplace(std::move(r).value());
        return true;
      });
      return std::move(*state.out);
    }
  }
  template <Future F>
  FutureOutput<F> block_on(F&& future) {
    return run_until(std::forward<F>(future));
  }

  // Drops every remaining task; their join handles report cancelled. Idempotent.
  void shutdown() noexcept;

 private:
  void run_main(void* future, bool (*poll)(void*, Context&));
  std::shared_ptr<detail::ManualCore> core_;
};

}  // namespace runtime
