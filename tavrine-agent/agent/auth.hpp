// The device authorization flow's shared record: its status with a change notifier, the running
// flow task (so a newer login can abort an older flow) and a generation, so that a stale flow can
// neither overwrite nor clear a newer flow's bookkeeping.
//
// Flow: the record lives under the agent state lock; the Login handler, its wait and the flow
// task (all on the agent's runtime) take the lock briefly and wake waiters after unlocking.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/poison_mutex.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"
#include "tavrine-agent/agent/config_secret.hpp"

namespace tavrine_agent::agent::auth {

struct Pending {
  std::string user_code;
  std::string verification_url;
  std::optional<std::string> verification_url_complete;
};
struct Failed {
  std::string message;
};
struct Succeeded {
  config::SecretString access_token;  // wiped when released
  std::optional<std::string> email;
};
using DeviceAuthFlowStatus = std::variant<std::monostate, Pending, Failed, Succeeded>;

struct DeviceAuthFlowState {
  DeviceAuthFlowStatus status;
  std::shared_ptr<runtime::Notify> status_changed = std::make_shared<runtime::Notify>();
  std::optional<runtime::JoinHandle<void>> task;
  std::uint64_t generation = 0;
};

using FlowLock = base::PoisonMutex<DeviceAuthFlowState>;

// Replaces the status and wakes every waiter after unlocking. Fatal on a poisoned lock.
void device_auth_flow_set_status(FlowLock& state, DeviceAuthFlowStatus status);

// Bumps the generation, spawns the flow (given its generation) and registers its handle unless a
// newer start ran meanwhile or the flow already ended; such a flow is aborted instead.
void start_device_auth_flow(FlowLock& state,
                            std::function<runtime::Task<void>(std::uint64_t generation)> flow);

// The Login handler before a new flow: takes the registered task out (status None when there was
// one), aborts it after unlocking and wakes the waiters, which then end as cancelled.
void cancel_device_auth_flow(FlowLock& state);

// The flow task's end step: clears the registered handle only while the generation is its own.
void clear_device_auth_flow_handle(FlowLock& state, std::uint64_t generation);

// The Login wait: waits while Pending; takes a Failed or Succeeded result out (leaving None).
// None: "Login process was not started or was cancelled".
inline constexpr std::string_view kLoginNotStarted =
    "Login process was not started or was cancelled";
runtime::Task<std::variant<std::string, Failed, Succeeded>> wait_for_login_result(FlowLock& state);

}  // namespace tavrine_agent::agent::auth
