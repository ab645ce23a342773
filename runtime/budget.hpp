// The share of work a task may do in one poll.
//
// A task that keeps finding values in a channel would otherwise hold its thread for as long as
// others keep the channel filled, and with it the tasks it woke, which run on the same worker
// once its poll returns. Each poll of a task starts with a budget; every value taken from a
// channel spends one unit, and once none is left the channel reports nothing for now and
// schedules the task again. Code polled outside a task (a test's own polls, the future inside
// `block_on`) has no bound.
#pragma once

#include <utility>

#include "runtime/poll.hpp"

namespace runtime {

namespace detail {

inline constexpr int kPollBudget = 128;
inline constexpr int kUnbounded = -1;

// What is left to the task this thread is polling.
inline thread_local int poll_budget = kUnbounded;

// A fresh budget for one task poll; the previous one comes back afterwards.
class BudgetScope {
 public:
  BudgetScope() noexcept : saved_(std::exchange(poll_budget, kPollBudget)) {}
  ~BudgetScope() { poll_budget = saved_; }
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

 private:
  int saved_;
};

}  // namespace detail

// Spends one unit of the current task's budget. False when none is left; the task has then been
// woken to run again, and the caller reports pending.
inline bool consume_budget(const Context& cx) noexcept {
  int& left = detail::poll_budget;
  if (left < 0) return true;
  if (left == 0) {
    cx.waker().wake_by_ref();
    return false;
  }
  --left;
  return true;
}

}  // namespace runtime
