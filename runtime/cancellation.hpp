// CancellationToken: a cancel signal shared by clones and passed down a tree.
//
// Clones of a token share one state. `child_token()` makes a new token below this one:
// cancelling a token cancels every descendant, cancelling a child leaves its parent and its
// siblings alone. A child whose clones are all gone leaves its parent's child list (a child that
// still has live descendants stays as their link to the tree until they go too). All operations
// may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

#include "runtime/notify.hpp"
#include "runtime/poll.hpp"

namespace runtime {

class WaitForCancellation;

namespace detail {

struct CancelWaiter : WaitLink {
  Waker waker;
  bool fired = false;
};

// One node of the tree. Its WaitLink base links it into the parent's child list, guarded by the
// parent's mutex.
struct CancelNode : WaitLink, std::enable_shared_from_this<CancelNode> {
  ~CancelNode();

  std::shared_ptr<CancelNode> parent;  // set at creation, never changed
  std::mutex mutex;
  std::atomic<bool> cancelled{false};  // written under mutex, read anywhere
  WaitList<CancelNode> children;       // guarded by mutex
  WaitList<CancelWaiter> waiters;      // guarded by mutex
};

}  // namespace detail

class CancellationToken {
 public:
  // A new root token, not cancelled.
  CancellationToken();
  // A clone: the same token. (A token is never empty, so moving copies.)
  CancellationToken(const CancellationToken&) = default;
  CancellationToken& operator=(const CancellationToken&) = default;

  // Cancels this token and all its descendants and wakes every wait on them. Idempotent.
  void cancel() const noexcept;
  bool is_cancelled() const noexcept;
  // A new token below this one; cancelled from birth when this one already is.
  CancellationToken child_token() const;
  // A future that is ready once this token is cancelled. It keeps the token's state alive.
  WaitForCancellation cancelled() const noexcept;

  // Number of children linked below this token; for diagnostics and tests.
  std::size_t child_count() const;

 private:
  explicit CancellationToken(std::shared_ptr<detail::CancelNode> node) : node_(std::move(node)) {}
  std::shared_ptr<detail::CancelNode> node_;
};

class [[nodiscard]] WaitForCancellation {
 public:
  WaitForCancellation(WaitForCancellation&& other) noexcept;
  WaitForCancellation& operator=(WaitForCancellation&&) = delete;
  ~WaitForCancellation();

  Poll<void> poll(Context& cx);

 private:
  friend class CancellationToken;
  explicit WaitForCancellation(std::shared_ptr<detail::CancelNode> node) noexcept
      : node_(std::move(node)) {}

  std::shared_ptr<detail::CancelNode> node_;
  detail::CancelWaiter waiter_;  // guarded by node_->mutex
};

}  // namespace runtime
