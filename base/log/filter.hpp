// Directive filters: which targets log at which levels.
//
// A filter text is a comma-separated list of directives. Each directive is a level, which sets
// the default, a target and a level joined by "=", or a bare target, which enables every level
// for it. A target names a module path and covers itself and every path below it
// ("tavrine_agent" covers "tavrine_agent::agent::dns"); the longest matching target wins.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/level.hpp"
#include "base/poison_mutex.hpp"

namespace base::log {

// A rejected filter text: the directive that failed and why.
struct FilterError {
  std::string directive;
  std::string reason;

  // "invalid filter directive '<directive>'".
  std::string message() const;
  // message, ": ", reason.
  std::string display() const;
};

struct Directive {
  std::string target;  // empty: the default level
  LevelFilter level = LevelFilter::Off;
  bool operator==(const Directive&) const = default;
};

class Filter {
 public:
  // A filter with no directives lets errors through and nothing else.
  Filter() = default;

  // Every directive must be valid; the first bad one rejects the whole text.
  static std::expected<Filter, FilterError> parse_strict(std::string_view text);
  // Bad directives are skipped.
  static Filter parse_lenient(std::string_view text);
  // A filter that lets nothing through.
  static Filter off();

  LevelFilter level_for(std::string_view target) const;
  bool enabled(std::string_view target, Level level) const {
    return passes(level, level_for(target));
  }

  const std::vector<Directive>& directives() const { return directives_; }

 private:
  static std::expected<void, FilterError> add(Filter& f, std::string_view directive);

  std::vector<Directive> directives_;  // targeted ones, longest target first
  LevelFilter default_ = LevelFilter::Error;
};

// The current filter of one output, replaced whole while events read it from any thread.
//
// A holder that fails in the middle of an update marks the cell poisoned. Readers go on using
// the filter regardless (a replacement is a single swap, so the filter is always whole), while
// replacements report "lock poisoned" instead of taking the calling thread down.
class FilterCell {
 public:
  explicit FilterCell(Filter filter) : filter_("log filter", std::move(filter)) {}

  LevelFilter level_for(std::string_view target) const;

  // Fails with "lock poisoned" when the cell is poisoned; the old filter then stays.
  std::expected<void, std::string> replace(Filter filter);

  // For a holder that failed part-way through an update.
  void mark_poisoned();
  bool poisoned() const { return filter_.is_poisoned(); }

 private:
  mutable base::PoisonRwLock<Filter> filter_;
};

}  // namespace base::log
