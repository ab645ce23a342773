// Handles to spawned tasks.
#pragma once

#include <expected>
#include <utility>

#include "runtime/poll.hpp"
#include "runtime/task_cell.hpp"

namespace runtime {

// Owns the right to a task's output. Polling it gives the output once the task completes, or a
// cancelled `JoinError` when the task was aborted (or its runtime shut down first).
//
// Dropping a `JoinHandle` detaches the task: it keeps running and its output is dropped. Wrap it
// in `AbortOnDrop` (or call `abort_on_drop()`) where dropping the handle must stop the task.
// A handle may be moved between threads; it is polled by one task at a time.
template <typename T>
class JoinHandle {
 public:
  using Output = std::expected<T, JoinError>;

  JoinHandle() noexcept = default;
  explicit JoinHandle(detail::TaskOutput<T>* task) noexcept : task_(task) {}
  JoinHandle(JoinHandle&& other) noexcept : task_(std::exchange(other.task_, nullptr)) {}
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
      detach();
      task_ = std::exchange(other.task_, nullptr);
    }
    return *this;
  }
  ~JoinHandle() { detach(); }

  // Ready with the output (once; polling again after that is a contract violation).
  Poll<Output> poll(Context& cx) {
    if (!task_) detail::runtime_fatal("JoinHandle polled after it gave its output");
    if (!task_->poll_join(cx)) return pending;
    Output out = task_->take_output();
    release();
    return out;
  }

  // Asks the task to stop: it is dropped at its next suspension point, without being polled
  // again. No effect on a task that has completed; a blocking job already running finishes.
  void abort() const noexcept {
    if (task_) task_->abort();
  }
  bool is_finished() const noexcept { return !task_ || task_->is_complete(); }
  // Lets the task run on with nobody to take its output.
  void detach() noexcept {
    if (task_) {
      task_->drop_join_interest();
      release();
    }
  }
  std::uint64_t id() const noexcept { return task_ ? task_->id() : 0; }
  explicit operator bool() const noexcept { return task_ != nullptr; }

  // This handle as one that aborts the task when dropped.
  auto abort_on_drop() && noexcept;

 private:
  void release() noexcept {
    if (auto* t = std::exchange(task_, nullptr)) t->release();
  }
  detail::TaskOutput<T>* task_ = nullptr;
};

// A `JoinHandle` whose drop aborts the task.
template <typename T>
class AbortOnDrop {
 public:
  AbortOnDrop() noexcept = default;
  explicit AbortOnDrop(JoinHandle<T> handle) noexcept : handle_(std::move(handle)) {}
  AbortOnDrop(AbortOnDrop&&) noexcept = default;
  AbortOnDrop& operator=(AbortOnDrop&& other) noexcept {
    if (this != &other) {
      handle_.abort();
      handle_ = std::move(other.handle_);
    }
    return *this;
  }
  ~AbortOnDrop() { handle_.abort(); }

  Poll<typename JoinHandle<T>::Output> poll(Context& cx) { return handle_.poll(cx); }
  void abort() const noexcept { handle_.abort(); }
  bool is_finished() const noexcept { return handle_.is_finished(); }
  // Gives the plain handle back; dropping it then no longer aborts.
  JoinHandle<T> into_inner() && noexcept { return std::move(handle_); }
  explicit operator bool() const noexcept { return static_cast<bool>(handle_); }

 private:
  JoinHandle<T> handle_;
};

template <typename T>
auto JoinHandle<T>::abort_on_drop() && noexcept {
  return AbortOnDrop<T>(std::move(*this));
}

}  // namespace runtime
