// The TUN device layer's own log hook, apart from the program's structured log. Its maximum level
// starts at off, and the program leaves it there; tests raise it and catch the events in a sink.
// Callable from any thread, including the driver library's.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/log/level.hpp"

namespace tunkit::log_hook {

using base::log::Level;
using base::log::LevelFilter;

using Sink = std::function<void(Level level, std::string_view target, std::string_view message)>;

void set_max_level(LevelFilter filter) noexcept;
LevelFilter max_level() noexcept;
// Replaces the sink (none: events go nowhere).
void set_sink(Sink sink);

bool enabled(Level level) noexcept;
// Hands one event to the sink when `level` passes the maximum level.
void emit(Level level, std::string_view target, std::string_view message);

}  // namespace tunkit::log_hook
