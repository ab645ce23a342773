/*
 * Turns directive texts into filters and answers which level a target gets. Both parsers split the
 * text at commas, hand each trimmed, non-empty piece to `add`, and then sort the directives
 * longest target first. `level_for` depends on that order, because it stops at the first directive
 * that covers the target. `FilterCell` puts one filter behind a lock that can be poisoned: lookups
 * ignore the poison, replacement does not.
 */
#include "base/log/filter.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace base::log {
namespace {

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool target_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '-' || c == '.';
}

// A match must end at a path boundary. "tavrine" against "tavrine_agent" leaves "_agent", which
// does not start with "::", so it is not covered; against "tavrine::a" it leaves "::a" and is.
bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  if (target.size() == directive.size()) return true;
  return target.substr(directive.size()).starts_with("::");
}

}  // namespace

std::string FilterError::message() const {
  return fmt::format("invalid filter directive '{}'", directive);
}

std::string FilterError::display() const {
  return fmt::format("{}: {}", message(), reason);
}

// Changes `f` only after the whole directive has passed its checks, so a caller may ignore a
// failure and carry on with the same filter.
std::expected<void, FilterError> Filter::add(Filter& f, std::string_view directive) {
  auto fail = [&](std::string reason) {
    return std::unexpected(FilterError{std::string(directive), std::move(reason)});
  };
  // Runs before the character check, which would also refuse brackets but with a less specific
  // reason.
  if (directive.find_first_of("[]{}") != std::string_view::npos) {
    return fail("span and field directives are not supported");
  }
  std::string_view target = directive;
  // Stays Trace when there is no '=' and the text is not a level name: a bare target enables
  // everything.
  std::optional<LevelFilter> level = LevelFilter::Trace;
  if (auto eq = directive.find('='); eq != std::string_view::npos) {
    target = trim(directive.substr(0, eq));
    auto word = trim(directive.substr(eq + 1));
    if (word.empty()) return fail("a level is missing after '='");
    level = parse_level_filter(word);
    if (!level) {
      return fail(fmt::format(
          "'{}' is not a level; expected off, error, warn, info, debug or trace", word));
    }
    if (target.empty()) return fail("a target is missing before '='");
  } else if (auto bare = parse_level_filter(directive)) {
    f.default_ = *bare;
    return {};
  }
  for (char c : target) {
    if (!target_char(c)) {
      return fail(fmt::format("'{}' is not a module path", target));
    }
  }
  // Keeps one entry per target: "x=debug,x=error" ends as a single x at Error.
  auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                           [&](const Directive& d) { return d.target == target; });
  if (same != f.directives_.end()) {
    same->level = *level;  // the later directive for a target wins
  } else {
    f.directives_.push_back(Directive{std::string(target), *level});
  }
  return {};
}

std::expected<Filter, FilterError> Filter::parse_strict(std::string_view text) {
  Filter f;
  while (true) {
    auto comma = text.find(',');
    // Without a further comma `comma` is npos and `substr` takes the rest, so the last piece is
    // handled before the loop ends.
    auto piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      if (auto r = add(f, piece); !r) return std::unexpected(std::move(r.error()));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Of two targets covering the same path, one is a prefix of the other, so length decides which
  // is more specific: "tavrine::a::b" meets "tavrine::a" before "tavrine".
  std::stable_sort(
      f.directives_.begin(), f.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

Filter Filter::parse_lenient(std::string_view text) {
  Filter f;
  while (true) {
    auto comma = text.find(',');
    auto piece = trim(text.substr(0, comma));
    if (!piece.empty()) (void)add(f, piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  std::stable_sort(
      f.directives_.begin(), f.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

Filter Filter::off() {
  Filter f;
  f.default_ = LevelFilter::Off;
  return f;
}

LevelFilter Filter::level_for(std::string_view target) const {
  for (const auto& d : directives_) {
    if (covers(d.target, target)) return d.level;
  }
  return default_;
}

LevelFilter FilterCell::level_for(std::string_view target) const {
  // The temporary from the read lives to the end of the full expression, so the lookup is finished
  // before it is destroyed.
  return filter_.read_ignoring_poison()->level_for(target);
}

std::expected<void, std::string> FilterCell::replace(Filter filter) {
  auto guard = filter_.write();
  if (!guard) return std::unexpected(std::string("lock poisoned"));
  **guard = std::move(filter);
  return {};
}

void FilterCell::mark_poisoned() { filter_.write_ignoring_poison().poison(); }

}  // namespace base::log
