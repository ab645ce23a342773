// Log levels and the level filters of directives.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace base::log {

// Severity of an event; a larger value is more verbose.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The most verbose level a filter lets through; Off lets nothing through.
enum class LevelFilter : std::uint8_t {
  Off = 0,
  Error = 1,
  Warn = 2,
  Info = 3,
  Debug = 4,
  Trace = 5
};

constexpr bool passes(Level level, LevelFilter filter) {
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}

// The level in the five columns of a log line: "ERROR", " WARN", " INFO", "DEBUG", "TRACE".
std::string_view level_column(Level level);

// Lower-case name: "error" .. "trace", "off".
std::string_view level_filter_name(LevelFilter filter);

// Reads "off", "error", "warn", "info", "debug" or "trace" in any letter case.
std::optional<LevelFilter> parse_level_filter(std::string_view text);

}  // namespace base::log
