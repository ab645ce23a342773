/*
 * Spreads a cancel signal down a tree of shared nodes and wakes the futures waiting on them. A
 * node's flag is set under its mutex, and children and waiters link themselves under that same
 * mutex after checking the flag, so each is either seen by the cancelling thread or sees the flag
 * itself. Children hold strong references to their parents, while parents only link to children
 * and must upgrade to a strong reference before visiting them.
 */
#include "runtime/cancellation.hpp"

#include <vector>

namespace runtime {

namespace detail {

// A root has no parent, and a child born cancelled was never linked, hence both checks. The parent
// is still alive here because members are destroyed after this body.
CancelNode::~CancelNode() {
  if (!parent) return;
  std::lock_guard lock(parent->mutex);
  if (linked()) unlink();
}

namespace {

void cancel_tree(std::shared_ptr<CancelNode> root) {
  std::vector<std::shared_ptr<CancelNode>> todo;
  todo.push_back(std::move(root));
  while (!todo.empty()) {
    std::shared_ptr<CancelNode> node = std::move(todo.back());
    todo.pop_back();
    std::unique_lock lock(node->mutex);
    // Whoever set the flag collected the children linked at that moment; later children are
    // born cancelled.
    if (node->cancelled.load(std::memory_order_relaxed)) continue;
    node->cancelled.store(true, std::memory_order_release);
    node->children.for_each([&](CancelNode& child) {
      // A child whose destructor is waiting for this lock is going anyway.
      if (auto strong = child.weak_from_this().lock()) todo.push_back(std::move(strong));
    });
    wake_list(node->waiters, lock, [](CancelWaiter& waiter) { waiter.fired = true; });
  }
}

}  // namespace
}  // namespace detail

CancellationToken::CancellationToken() : node_(std::make_shared<detail::CancelNode>()) {}

void CancellationToken::cancel() const noexcept {
  detail::cancel_tree(node_);
}

bool CancellationToken::is_cancelled() const noexcept {
  return node_->cancelled.load(std::memory_order_acquire);
}

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<detail::CancelNode>();
  child->parent = node_;
  std::lock_guard lock(node_->mutex);
  // Checked under the parent's lock: a cancel that came first has set the flag, and one that comes
  // later finds the child in the list.
  if (node_->cancelled.load(std::memory_order_relaxed)) {
    child->cancelled.store(true, std::memory_order_relaxed);
  } else {
    node_->children.push_back(*child);
  }
  return CancellationToken(std::move(child));
}

WaitForCancellation CancellationToken::cancelled() const noexcept {
  return WaitForCancellation(node_);
}

std::size_t CancellationToken::child_count() const {
  std::lock_guard lock(node_->mutex);
  std::size_t count = 0;
  node_->children.for_each([&](detail::CancelNode&) { ++count; });
  return count;
}

// The list links waiters by address, so the new object has to take over the old one's place. The
// lock keeps a concurrent cancel from firing the waiter halfway. node_ is copied, since the old
// object's destructor still uses it.
WaitForCancellation::WaitForCancellation(WaitForCancellation&& other) noexcept
    : node_(other.node_) {
  std::lock_guard lock(node_->mutex);
  waiter_.fired = other.waiter_.fired;
  waiter_.waker = std::move(other.waiter_.waker);
  if (other.waiter_.linked()) other.waiter_.move_link_to(waiter_);
}

WaitForCancellation::~WaitForCancellation() {
  if (!node_) return;
  std::lock_guard lock(node_->mutex);
  if (waiter_.linked()) waiter_.unlink();
}

Poll<void> WaitForCancellation::poll(Context& cx) {
  if (node_->cancelled.load(std::memory_order_acquire)) return ready;
  std::lock_guard lock(node_->mutex);
  // Checked again under the lock, because a cancel may have run since the first look; linking
  // after it would wait for a wake-up that has already gone out.
  if (waiter_.fired || node_->cancelled.load(std::memory_order_relaxed)) return ready;
  if (!waiter_.linked()) {
    waiter_.waker = cx.waker();
    node_->waiters.push_back(waiter_);
  } else if (!waiter_.waker.will_wake(cx.waker())) {
    waiter_.waker = cx.waker();
  }
  return pending;
}

}  // namespace runtime
