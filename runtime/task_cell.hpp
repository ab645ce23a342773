// The task: a future owned by a scheduler, in one allocation with its header.
//
// Flow: `spawn` allocates a `TaskCell` and pushes it on the run queue. A worker pops it and calls
// `run`, which polls the future with a waker that points back at the header. Waking only flips
// state bits and, when the task is idle, pushes it on the queue; a wake that lands while the task
// is being polled sets `kNotified`, and the worker requeues it once the poll returns, so no wake-up
// is lost and no two threads ever poll one task.
//
// References: the scheduler's registry holds one until the task completes, each queue entry one,
// each waker clone one, and a `JoinHandle` one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/poll.hpp"

namespace runtime {

namespace detail {
class Core;
[[noreturn]] void runtime_fatal(const char* message) noexcept;
}  // namespace detail

// Why awaiting a task gave no value.
class JoinError {
 public:
  enum class Kind { Cancelled };
  JoinError(Kind kind, std::uint64_t task_id) noexcept : kind_(kind), task_id_(task_id) {}
  Kind kind() const noexcept { return kind_; }
  bool is_cancelled() const noexcept { return kind_ == Kind::Cancelled; }
  std::uint64_t task_id() const noexcept { return task_id_; }
  // "task 7 was cancelled"
  std::string message() const;
  friend bool operator==(const JoinError&, const JoinError&) = default;

 private:
  Kind kind_;
  std::uint64_t task_id_;
};

namespace detail {

struct Unit {};
template <typename T>
using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;

class TaskHeader : public WakeTarget {
 public:
  static constexpr std::uint32_t kScheduled = 1;
  static constexpr std::uint32_t kRunning = 2;
  static constexpr std::uint32_t kNotified = 4;
  static constexpr std::uint32_t kComplete = 8;
  static constexpr std::uint32_t kCancelled = 16;
  static constexpr std::uint32_t kJoinInterest = 32;

  void wake() noexcept override;
  // Polls the task once. The caller hands over the queue entry's reference.
  void run() noexcept;
  // Drops the future without polling it and completes the task as cancelled. Only for a task no
  // thread is running: scheduler shutdown, or a spawn onto a closed scheduler.
  void cancel_now() noexcept;
  void abort() noexcept;
  bool is_complete() const noexcept { return state_.load(std::memory_order_acquire) & kComplete; }
  std::uint64_t id() const noexcept { return id_; }
  bool is_blocking() const noexcept { return blocking_; }

  // For `JoinHandle`: true when the output (or the cancellation) is ready to be taken; otherwise
  // the waker is stored and woken on completion.
  bool poll_join(Context& cx) noexcept;
  // Gives up the handle's interest in the output; the output is dropped by whoever sees the task
  // complete last.
  void drop_join_interest() noexcept;

  // Intrusive links, guarded by the owning queue's or registry's lock.
  TaskHeader* queue_next = nullptr;
  TaskHeader* reg_prev = nullptr;
  TaskHeader* reg_next = nullptr;
  bool registered = false;
  // Whether a worker queued it (and turns to the queue itself once free), or a busy worker
  // handed it off to another, and when; guarded by the queue's lock.
  bool queued_by_worker = false;
  bool handed_off = false;
  std::chrono::steady_clock::time_point queued_at{};
  // Polls in a row that ended with the task woken again, so that it runs once more at once: a
  // stage of a loaded pipeline that stops at its work bound. Only its running thread touches it.
  std::uint8_t reruns = 0;

 protected:
  TaskHeader(std::shared_ptr<Core> core, bool blocking) noexcept;
  ~TaskHeader() override;
  // Polls the future; on ready stores the output, destroys the future and returns true.
  virtual bool poll_future(Context& cx) noexcept = 0;
  virtual void drop_future() noexcept = 0;
  virtual void drop_output() noexcept = 0;

  bool cancelled_output_ = false;

 private:
  void complete() noexcept;
  void push_to_scheduler(bool yielded) noexcept;

  std::atomic<std::uint32_t> state_{kScheduled | kJoinInterest};
  std::shared_ptr<Core> core_;
  std::uint64_t id_;
  bool blocking_;
  std::mutex join_mu_;
  Waker join_waker_;  // guarded by join_mu_
};

template <typename T>
class TaskOutput : public TaskHeader {
 public:
  // Takes the output once `poll_join` said it is ready.
  std::expected<T, JoinError> take_output() noexcept {
    if (cancelled_output_ || !output_)
      return std::unexpected(JoinError(JoinError::Kind::Cancelled, id()));
    if constexpr (std::is_void_v<T>) {
      output_.reset();
      return {};
    } else {
      T value = std::move(*output_);
      output_.reset();
      return value;
    }
  }

 protected:
  using TaskHeader::TaskHeader;
  void drop_output() noexcept override { output_.reset(); }
  std::optional<Stored<T>> output_;
};

template <Future F>
class TaskCell final : public TaskOutput<FutureOutput<F>> {
  using T = FutureOutput<F>;

 public:
  template <typename G>
  TaskCell(G&& future, std::shared_ptr<Core> core, bool blocking)
      : TaskOutput<T>(std::move(core), blocking) {
    std::construct_at(&future_, std::forward<G>(future));
    alive_ = true;
  }
  ~TaskCell() override { drop_future(); }

 protected:
  bool poll_future(Context& cx) noexcept override {
    try {
      auto p = future_.poll(cx);
      if (p.is_pending()) return false;
      if constexpr (std::is_void_v<T>) {
        this->output_.emplace();
      } else {
        this->output_.emplace(std::move(p).value());
      }
    } catch (const std::exception& e) {
      runtime_fatal(("exception escaped a task: " + std::string(e.what())).c_str());
    } catch (...) {
      runtime_fatal("exception escaped a task");
    }
    drop_future();
    return true;
  }
  void drop_future() noexcept override {
    if (alive_) {
      alive_ = false;
      std::destroy_at(&future_);
    }
  }

 private:
  union {
    F future_;
  };
  bool alive_ = false;
};

}  // namespace detail
}  // namespace runtime
