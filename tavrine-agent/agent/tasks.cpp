#include "tavrine-agent/agent/tasks.hpp"

#include "base/log/log.hpp"

namespace tavrine_agent::agent::tasks {
namespace {
constexpr std::string_view kLog = "tavrine_agent::agent";
}

runtime::Task<void> run_task_monitor(TaskSet tasks, runtime::CancellationToken token,
                                     std::function<void()> stop_agent) {
  bool stop_requested = false;
  auto request_stop = [&] {
    if (stop_requested || !stop_agent) return;
    stop_requested = true;
    stop_agent();
  };
  for (;;) {
    auto next = co_await tasks.join_next();
    if (!next) break;
    if (*next) {
      if (!token.is_cancelled()) {
        BASE_LOG_TRACE(kLog, "Task prematurely finished. Cancel token.");
        token.cancel();
        request_stop();
      }
      continue;
    }
    BASE_LOG_ERROR(kLog, "Task failed. Cancel token: {}", next->error().message());
    bool was_cancelled = token.is_cancelled();
    token.cancel();
    if (!was_cancelled) request_stop();
    break;
  }
  BASE_LOG_TRACE(kLog, "Monitoring task cancelled.");
  tasks = TaskSet();
  co_return;
}

}  // namespace tavrine_agent::agent::tasks
