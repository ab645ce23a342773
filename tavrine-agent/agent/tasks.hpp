// Supervision of the agent's long-running tasks (the DNS request receiver and the driver): none
// of them may end while the agent is up. When one ends while the agent's token is not yet
// cancelled, the monitor cancels the token and asks for the agent's stop sequence, so that no
// route or DNS setting is left pointing at services that are gone.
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
// `stop_agent` is called at most once, after the token was cancelled on account of a task that
// ended early or failed; it must not block (spawn the stop sequence). Logs on
// `tavrine_agent::agent`: "Task prematurely finished. Cancel token." (trace), "Task failed. Cancel
// token: {}" (error), "Monitoring task cancelled." (trace).
runtime::Task<void> run_task_monitor(TaskSet tasks, runtime::CancellationToken token,
                                     std::function<void()> stop_agent);

}  // namespace tavrine_agent::agent::tasks
