// Named locks that remember a holder's failure.
//
// `PoisonMutex<T>` owns a `T` and hands it out only under the lock. A guard destroyed while its
// thread is unwinding from a failure that began after it locked, or one told `poison()`, marks the
// mutex poisoned: the state it guards may be half-changed. From then on `lock()` returns a
// `PoisonError` whose text is "<name> lock poisoned" (just "poisoned" for an unnamed lock); the
// task that meets it ends with that text. Release paths that must go on regardless use
// `lock_ignoring_poison()`. `PoisonRwLock<T>` is the same for a reader-writer lock (only a
// writer's failure poisons it).
//
// The name is not copied: pass a string literal or other text that outlives the lock. Guards must
// be released on the thread that took them and never be held across a suspension point.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// The lock was poisoned by an earlier holder's failure.
class PoisonError {
 public:
  explicit PoisonError(std::string_view lock_name) noexcept : name_(lock_name) {}
  std::string_view lock_name() const noexcept { return name_; }
  // "<name> lock poisoned", or "poisoned" for an unnamed lock.
  std::string message() const;

 private:
  std::string_view name_;
};

namespace detail {

// Unlocks on destruction; records poisoning first when the holder failed. `Lock` is the
// std::unique_lock / std::shared_lock owning the mutex.
template <typename Lock>
class PoisonGuardBase {
 public:
  PoisonGuardBase(PoisonGuardBase&& other) noexcept
      : lock_(std::move(other.lock_)),
        poisoned_(other.poisoned_),
        unwinding_at_lock_(other.unwinding_at_lock_),
        poison_on_failure_(other.poison_on_failure_),
        poison_now_(other.poison_now_) {}
  PoisonGuardBase& operator=(PoisonGuardBase&&) = delete;
  PoisonGuardBase(const PoisonGuardBase&) = delete;
  PoisonGuardBase& operator=(const PoisonGuardBase&) = delete;

  ~PoisonGuardBase() {
    if (!lock_.owns_lock()) return;
    if (poison_now_ || (poison_on_failure_ && std::uncaught_exceptions() > unwinding_at_lock_)) {
      poisoned_->store(true, std::memory_order_release);
    }
  }

  // Marks the lock poisoned when this guard is released: the caller knows it left the guarded
  // state broken.
  void poison() noexcept { poison_now_ = true; }

 protected:
  PoisonGuardBase(Lock lock, std::atomic<bool>* poisoned, bool poison_on_failure) noexcept
      : lock_(std::move(lock)),
        poisoned_(poisoned),
        unwinding_at_lock_(std::uncaught_exceptions()),
        poison_on_failure_(poison_on_failure) {}

 private:
  Lock lock_;
  std::atomic<bool>* poisoned_;
  int unwinding_at_lock_;  // a guard taken during unwinding must not poison on that same unwind
  bool poison_on_failure_;
  bool poison_now_ = false;
};

}  // namespace detail

template <typename T>
class PoisonMutex {
 public:
  class Guard : public detail::PoisonGuardBase<std::unique_lock<std::mutex>> {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }
    T& get() const noexcept { return *value_; }

   private:
    friend class PoisonMutex;
    Guard(std::unique_lock<std::mutex> lock, std::atomic<bool>* poisoned, T* value) noexcept
        : PoisonGuardBase(std::move(lock), poisoned, true), value_(value) {}
    T* value_;
  };

  template <typename... Args>
  explicit PoisonMutex(std::string_view name, Args&&... args)
      : name_(name), value_(std::forward<Args>(args)...) {}

  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Blocks until the lock is free. Fails, holding nothing, when the lock is poisoned.
  std::expected<Guard, PoisonError> lock() {
    std::unique_lock<std::mutex> l(mutex_);
    if (is_poisoned()) return std::unexpected(PoisonError(name_));
    return Guard(std::move(l), &poisoned_, &value_);
  }

  // Does not wait: nothing when the lock is held elsewhere, else as `lock()`.
  std::optional<std::expected<Guard, PoisonError>> try_lock() {
    std::unique_lock<std::mutex> l(mutex_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    if (is_poisoned()) return std::unexpected(PoisonError(name_));
    return Guard(std::move(l), &poisoned_, &value_);
  }

  // Enters even a poisoned lock, for release paths that must proceed; the poison mark stays.
  Guard lock_ignoring_poison() {
    return Guard(std::unique_lock<std::mutex>(mutex_), &poisoned_, &value_);
  }

  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  // Declares the guarded state sound again.
  void clear_poison() noexcept { poisoned_.store(false, std::memory_order_release); }
  std::string_view name() const noexcept { return name_; }

 private:
  std::string_view name_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;  // guarded by mutex_
};

template <typename T>
class PoisonRwLock {
 public:
  class ReadGuard : public detail::PoisonGuardBase<std::shared_lock<std::shared_mutex>> {
   public:
    const T& operator*() const noexcept { return *value_; }
    const T* operator->() const noexcept { return value_; }
    const T& get() const noexcept { return *value_; }

   private:
    friend class PoisonRwLock;
    // Readers cannot change the state, so their failure does not poison it.
    ReadGuard(std::shared_lock<std::shared_mutex> lock, std::atomic<bool>* poisoned,
              const T* value) noexcept
        : PoisonGuardBase(std::move(lock), poisoned, false), value_(value) {}
    const T* value_;
  };

  class WriteGuard : public detail::PoisonGuardBase<std::unique_lock<std::shared_mutex>> {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }
    T& get() const noexcept { return *value_; }

   private:
    friend class PoisonRwLock;
    WriteGuard(std::unique_lock<std::shared_mutex> lock, std::atomic<bool>* poisoned,
               T* value) noexcept
        : PoisonGuardBase(std::move(lock), poisoned, true), value_(value) {}
    T* value_;
  };

  template <typename... Args>
  explicit PoisonRwLock(std::string_view name, Args&&... args)
      : name_(name), value_(std::forward<Args>(args)...) {}

  PoisonRwLock(const PoisonRwLock&) = delete;
  PoisonRwLock& operator=(const PoisonRwLock&) = delete;

  std::expected<ReadGuard, PoisonError> read() {
    std::shared_lock<std::shared_mutex> l(mutex_);
    if (is_poisoned()) return std::unexpected(PoisonError(name_));
    return ReadGuard(std::move(l), &poisoned_, &value_);
  }
  std::expected<WriteGuard, PoisonError> write() {
    std::unique_lock<std::shared_mutex> l(mutex_);
    if (is_poisoned()) return std::unexpected(PoisonError(name_));
    return WriteGuard(std::move(l), &poisoned_, &value_);
  }
  ReadGuard read_ignoring_poison() {
    return ReadGuard(std::shared_lock<std::shared_mutex>(mutex_), &poisoned_, &value_);
  }
  WriteGuard write_ignoring_poison() {
    return WriteGuard(std::unique_lock<std::shared_mutex>(mutex_), &poisoned_, &value_);
  }

  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  void clear_poison() noexcept { poisoned_.store(false, std::memory_order_release); }
  std::string_view name() const noexcept { return name_; }

 private:
  std::string_view name_;
  std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;  // guarded by mutex_
};

}  // namespace base

template <>
struct fmt::formatter<base::PoisonError> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const base::PoisonError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
