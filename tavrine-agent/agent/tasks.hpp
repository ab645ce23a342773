// Supervision of the agent's long-running tasks (the DNS request receiver and the driver): none
// of them may end while the agent is up. When one ends while the agent's token is not yet
// cancelled, the monitor cancels the token, so that the whole agent winds down. It never runs
// the stop sequence: that belongs to whoever holds the agent, so one agent is stopped once.
//
// Flow: the monitor runs as one detached task on the agent's runtime; it alone owns the task set.
#pragma once

#include <functional>

#include "runtime/cancellation.hpp"
#include "runtime/join_set.hpp"
#include "runtime/task.hpp"

namespace tavrine_agent::agent::tasks {

using TaskSet = runtime::JoinSet<void>;

// Watches `tasks` until none is left or one fails, then drops the set (aborting what is left).
// Logs on
// `tavrine_agent::agent`: "Task prematurely finished. Cancel token." (trace), "Task failed. Cancel
// token: {}" (error), "Monitoring task cancelled." (trace).
runtime::Task<void> run_task_monitor(TaskSet tasks, runtime::CancellationToken token);

}  // namespace tavrine_agent::agent::tasks
