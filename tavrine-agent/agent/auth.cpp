/*
 * Keeps one device login flow's status, task handle and generation consistent under a lock.
 * Setting a status wakes the login wait, which rereads the record after each wake. Starting hands
 * out a generation that the flow later shows to clear its handle. Tasks are aborted and waiters
 * woken after the lock is released.
 */
#include "tavrine-agent/agent/auth.hpp"

#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "runtime/core.hpp"

namespace tavrine_agent::agent::auth {
namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::auth";

FlowLock::Guard lock_or_die(FlowLock& state, std::string_view label) {
  auto guard = state.lock();
  if (!guard) base::fatal(fmt::format("{}: {}", label, guard.error().message()));
  return std::move(*guard);
}

}  // namespace

void device_auth_flow_set_status(FlowLock& state, DeviceAuthFlowStatus status) {
  std::shared_ptr<runtime::Notify> notify;
  {
    auto g = lock_or_die(state, "device_auth_flow_set_status");
    g->status = std::move(status);
    notify = g->status_changed;
  }
  notify->notify_waiters();
}

void start_device_auth_flow(FlowLock& state,
                            std::function<runtime::Task<void>(std::uint64_t generation)> flow) {
  BASE_LOG_TRACE(kLog, "Starting device auth flow token exchange");
  std::uint64_t generation;
  {
    auto g = lock_or_die(state, "bump_device_auth_flow_generation");
    generation = ++g->generation;
  }
  auto handle = runtime::spawn(flow(generation));
  std::optional<runtime::JoinHandle<void>> lost;
  {
    auto g = lock_or_die(state, "store_device_auth_flow_handle");
    // The lock was free while the flow was spawned, so both cases can occur. If a second start
    // raised the generation from 1 to 2 meanwhile, the first sees 2 != 1 and gives up its own
    // flow. A finished flow has already run its end step, so storing its handle would leave a
    // stale one behind.
    if (g->generation != generation || handle.is_finished()) {
      lost.emplace(std::move(handle));
    } else {
      g->task.emplace(std::move(handle));
    }
  }
  if (lost) lost->abort();
}

void cancel_device_auth_flow(FlowLock& state) {
  std::optional<runtime::JoinHandle<void>> taken;
  std::shared_ptr<runtime::Notify> notify;
  {
    auto g = lock_or_die(state, "grpc_login_cancel_device_auth_flow");
    taken = std::exchange(g->task, std::nullopt);
    // With no registered task the status stays as it is, so an untaken result survives a cancel.
    if (taken) {
      g->status = std::monostate{};
      notify = g->status_changed;
    }
  }
  if (taken) taken->abort();
  // A stream still waiting on the cancelled flow would otherwise wait for a status change that
  // never comes when the cancelling login fails before it records its own pending login.
  if (notify) notify->notify_waiters();
}

void clear_device_auth_flow_handle(FlowLock& state, std::uint64_t generation) {
  auto g = lock_or_die(state, "clear_device_auth_flow_handle");
  if (g->generation == generation) g->task.reset();
}

runtime::Task<std::variant<std::string, Failed, Succeeded>> wait_for_login_result(FlowLock& state) {
  for (;;) {
    std::optional<runtime::Notified> changed;
    std::shared_ptr<runtime::Notify> notify;
    {
      auto g = lock_or_die(state, "grpc_login_status_read_current");
      if (std::holds_alternative<std::monostate>(g->status))
        co_return std::variant<std::string, Failed, Succeeded>(std::string(kLoginNotStarted));
      if (auto* f = std::get_if<Failed>(&g->status)) {
        // Taking the result resets the status, so one waiter gets it and a later one is told that
        // no login was started.
        Failed out = std::move(*f);
        g->status = std::monostate{};
        co_return out;
      }
      if (auto* s = std::get_if<Succeeded>(&g->status)) {
        Succeeded out = std::move(*s);
        g->status = std::monostate{};
        co_return out;
      }
      // Registered under the lock, so a change made right after the unlock is not missed.
      notify = g->status_changed;
      changed.emplace(notify->notified());
    }
    // Reached only while Pending and with the lock released. The loop then reads the status
    // afresh, since a wake may just bring another Pending.
    co_await std::move(*changed);
  }
}

}  // namespace tavrine_agent::agent::auth
