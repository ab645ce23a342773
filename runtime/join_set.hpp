// A set of spawned tasks joined in the order they finish.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/core.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/poll.hpp"

namespace runtime {

// Owns the handles of its tasks. `join_next` gives the result of some finished task (a cancelled
// `JoinError` for an aborted one) and removes it; none once the set is empty. Dropping the set
// aborts every task still in it. Used by one task at a time.
template <typename T>
class JoinSet {
 public:
  using Result = std::expected<T, JoinError>;

  JoinSet() = default;
  JoinSet(JoinSet&&) noexcept = default;
  JoinSet& operator=(JoinSet&& other) noexcept {
    if (this != &other) {
      abort_all();
      handles_ = std::move(other.handles_);
    }
    return *this;
  }
  ~JoinSet() { abort_all(); }

  template <Future F>
  void spawn(F&& future) {
    handles_.push_back(runtime::spawn(std::forward<F>(future)));
  }
  template <Future F>
  void spawn_on(const Handle& handle, F&& future) {
    handles_.push_back(handle.spawn(std::forward<F>(future)));
  }
  // Adds a task spawned elsewhere.
  void insert(JoinHandle<T> handle) { handles_.push_back(std::move(handle)); }

  // Tasks not joined yet, finished or not.
  std::size_t len() const noexcept { return handles_.size(); }
  bool is_empty() const noexcept { return handles_.empty(); }

  // Asks every task to stop; they stay in the set until joined.
  void abort_all() noexcept {
    for (auto& h : handles_) h.abort();
  }
  // Lets every task run on unjoined and empties the set.
  void detach_all() noexcept { handles_.clear(); }

  Poll<std::optional<Result>> poll_join_next(Context& cx) {
    if (handles_.empty()) return std::optional<Result>();
    for (std::size_t i = 0; i < handles_.size(); ++i) {
      auto r = handles_[i].poll(cx);  // stores the waker when pending
      if (r.is_ready()) {
        if (i + 1 != handles_.size()) handles_[i] = std::move(handles_.back());
        handles_.pop_back();
        return std::optional<Result>(std::move(r).value());
      }
    }
    return pending;
  }

  // A future of `poll_join_next`; borrows the set.
  auto join_next() noexcept {
    struct JoinNext {
      JoinSet* set;
      Poll<std::optional<Result>> poll(Context& cx) { return set->poll_join_next(cx); }
    };
    return JoinNext{this};
  }

 private:
  std::vector<JoinHandle<T>> handles_;
};

}  // namespace runtime
