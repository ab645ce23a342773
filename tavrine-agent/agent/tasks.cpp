#include "tavrine-agent/agent/tasks.hpp"

#include "base/log/log.hpp"

namespace tavrine_agent::agent::tasks {
namespace {
constexpr std::string_view kLog = "tavrine_agent::agent";
}

runtime::Task<void> run_task_monitor(TaskSet tasks, runtime::CancellationToken token) {
  for (;;) {
    auto next = co_await tasks.join_next();
    if (!next) break;
    if (*next) {
      if (!token.is_cancelled()) {
        BASE_LOG_TRACE(kLog, "Task prematurely finished. Cancel token.");
        token.cancel();
      }
      continue;
    }
    BASE_LOG_ERROR(kLog, "Task failed. Cancel token: {}", next->error().message());
    token.cancel();
    break;
  }
  BASE_LOG_TRACE(kLog, "Monitoring task cancelled.");
  tasks = TaskSet();
  co_return;
}

}  // namespace tavrine_agent::agent::tasks
