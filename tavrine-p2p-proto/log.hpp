// The narrow logging seam of the identity and configuration code: every event these modules
// emit passes through `event`, which hands it to the process's log facility. Tests install a
// sink to see what was logged.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace tavrine_p2p_proto::log {

enum class Level { Error, Warn, Info, Debug, Trace };

struct Field {
  std::string_view name;
  std::string value;
};

using Sink = void (*)(Level level, std::string_view target, std::string_view message,
                      std::span<const Field> fields);

// Emits one event. Any thread may call it.
void event(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields = {});

inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::Warn, target, message, std::span<const Field>(fields.begin(), fields.size()));
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::Info, target, message, std::span<const Field>(fields.begin(), fields.size()));
}
inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::Trace, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

// Replaces the sink (nullptr restores the default) and returns the previous one. For tests; not
// synchronised with concurrent `event` calls.
Sink set_sink(Sink sink);

}  // namespace tavrine_p2p_proto::log
