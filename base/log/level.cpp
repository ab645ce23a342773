/*
 * Converts levels to text and filter names back to levels. Parsing compares against the same name
 * table that printing uses, so the two agree.
 */
#include "base/log/level.hpp"

#include <array>

namespace base::log {

std::string_view level_column(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return " WARN";
    case Level::Info:
      return " INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  // Reached only by a value outside the enumerators; it keeps the column five wide.
  return "?????";
}

std::string_view level_filter_name(LevelFilter filter) {
  static constexpr std::array<std::string_view, 6> kNames = {"off",  "error", "warn",
                                                             "info", "debug", "trace"};
  // The enum value is the index, so the names must stand in enum order: Warn is 2 and picks
  // "warn".
  auto i = static_cast<std::size_t>(filter);
  return i < kNames.size() ? kNames[i] : "off";
}

std::optional<LevelFilter> parse_level_filter(std::string_view text) {
  auto equals = [&](std::string_view word) {
    if (text.size() != word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      // Only `text` is folded, and only ASCII letters, so the table must stay in lower case.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return true;
  };
  for (int i = 0; i <= 5; ++i) {
    auto filter = static_cast<LevelFilter>(i);
    if (equals(level_filter_name(filter))) return filter;
  }
  return std::nullopt;
}

}  // namespace base::log
