#include "tunkit/log_hook.hpp"

#include <atomic>
#include <mutex>

namespace tunkit::log_hook {
namespace {

std::atomic<LevelFilter> g_max{LevelFilter::Off};

struct SinkCell {
  std::mutex mu;
  Sink sink;  // guarded by mu
};
SinkCell& sink_cell() {
  static SinkCell c;
  return c;
}

}  // namespace

void set_max_level(LevelFilter filter) noexcept {
  g_max.store(filter, std::memory_order_relaxed);
}
LevelFilter max_level() noexcept {
  return g_max.load(std::memory_order_relaxed);
}

void set_sink(Sink sink) {
  auto& c = sink_cell();
  std::lock_guard lock(c.mu);
  c.sink = std::move(sink);
}

bool enabled(Level level) noexcept {
  return base::log::passes(level, max_level());
}

void emit(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  auto& c = sink_cell();
  std::lock_guard lock(c.mu);
  if (c.sink) c.sink(level, target, message);
}

}  // namespace tunkit::log_hook
