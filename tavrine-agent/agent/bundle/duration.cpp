/*
 * Converts durations between text and nanoseconds and formats sizes and counts for people to read.
 * parse_duration adds up pairs of number and unit, looking units up in kUnits, and reports bad
 * input as a message rather than an exception. format_duration goes the other way by splitting off
 * the largest unit first, with the same lengths for month and year. The functions keep no state,
 * so they can be called from any thread.
 */
#include "tavrine-agent/agent/bundle/duration.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace tavrine_agent::agent::bundle {
namespace {

using u128 = unsigned __int128;

constexpr std::uint64_t kSec = 1'000'000'000ull;

struct Unit {
  std::string_view name;
  std::uint64_t ns;
};

// Names are matched exactly and case counts: "m" is a minute, "M" a month. A month is 30.44 days
// and a year 365.25, so twelve months are 2592 seconds longer than a year and format_duration
// shows them as "1year 43m 12s". Those lengths are repeated in format_duration and must stay
// equal.
constexpr std::array<Unit, 40> kUnits = {{
    {"ns", 1},
    {"nsec", 1},
    {"nanos", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},
    {"usec", 1000},
    {"ms", 1'000'000},
    {"msec", 1'000'000},
    {"millis", 1'000'000},
    {"s", kSec},
    {"sec", kSec},
    {"secs", kSec},
    {"second", kSec},
    {"seconds", kSec},
    {"m", 60 * kSec},
    {"min", 60 * kSec},
    {"mins", 60 * kSec},
    {"minute", 60 * kSec},
    {"minutes", 60 * kSec},
    {"h", 3600 * kSec},
    {"hr", 3600 * kSec},
    {"hrs", 3600 * kSec},
    {"hour", 3600 * kSec},
    {"hours", 3600 * kSec},
    {"d", 86400 * kSec},
    {"day", 86400 * kSec},
    {"days", 86400 * kSec},
    {"w", 604800 * kSec},
    {"wk", 604800 * kSec},
    {"wks", 604800 * kSec},
    {"week", 604800 * kSec},
    {"weeks", 604800 * kSec},
    {"M", 2630016 * kSec},
    {"month", 2630016 * kSec},
    {"months", 2630016 * kSec},
    {"y", 31557600 * kSec},
    {"yr", 31557600 * kSec},
    {"yrs", 31557600 * kSec},
    {"year", 31557600 * kSec},
    {"years", 31557600 * kSec},
}};

std::optional<std::uint64_t> unit_ns(std::string_view u) {
  for (const auto& x : kUnits)
    if (x.name == u) return x.ns;
  return std::nullopt;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
// Letters of a unit: ASCII letters and the two bytes of "µ".
bool is_unit_byte(char c) {
  // char may be signed, which would make the two bytes above 0x7F negative and the comparisons
  // with them fail.
  auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || u == 0xC2 || u == 0xB5;
}

constexpr std::string_view kTooLarge =
    "number is too large or cannot be represented without a lack of precision (values below 1ns "
    "are not supported)";

}  // namespace

// Reads one or more pairs with optional whitespace around each part, so "1h 30m" and "1 h30m" both
// give 3600 + 1800 = 5400 seconds. Order is free and repeated units add up. Positions in the
// messages are byte offsets from zero.
std::expected<std::chrono::nanoseconds, std::string> parse_duration(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("value was empty"));
  u128 total = 0;
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  if (i == text.size()) return std::unexpected(std::string("value was empty"));
  while (i < text.size()) {
    // A pair has to start with a digit. "s" gives "expected number at 0" and "-5s" gives "invalid
    // character at 0", so signs are refused.
    if (!is_digit(text[i])) {
      if (is_unit_byte(text[i])) return std::unexpected(fmt::format("expected number at {}", i));
      return std::unexpected(fmt::format("invalid character at {}", i));
    }
    std::size_t start = i;
    u128 number = 0;
    while (i < text.size() && is_digit(text[i])) {
      number = number * 10 + static_cast<unsigned>(text[i] - '0');
      // Checked after every digit, so the number can't outgrow the 128-bit type however long the
      // input is.
      if (number > static_cast<u128>(UINT64_MAX)) return std::unexpected(std::string(kTooLarge));
      ++i;
    }
    std::string_view digits = text.substr(start, i - start);
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t ustart = i;
    while (i < text.size() && is_unit_byte(text[i])) ++i;
    std::string_view unit = text.substr(ustart, i - ustart);
    // "5.5s" stops at the dot with "invalid character at 1". "5" and "5 6s" lack a unit after the
    // 5 and get the hint with their own digits, "5sec or 5ms". A bare "0" needs a unit too.
    if (unit.empty()) {
      if (i < text.size() && !is_digit(text[i]))
        return std::unexpected(fmt::format("invalid character at {}", i));
      return std::unexpected(
          fmt::format("time unit needed, for example {}sec or {}ms", digits, digits));
    }
    auto ns = unit_ns(unit);
    if (!ns) {
      return std::unexpected(fmt::format(
          "unknown time unit \"{}\", supported units: ns, us/\xC2\xB5s, ms, sec, min, hours, days, "
          "weeks, months, years (and few variations)",
          unit));
    }
    // Number and factor each fit in 64 bits, so the product fits in 128. The limit is that of
    // signed 64-bit nanoseconds: "292y" passes and "293y" is too large.
    total += number * *ns;
    if (total > static_cast<u128>(INT64_MAX)) return std::unexpected(std::string(kTooLarge));
    while (i < text.size() && is_space(text[i])) ++i;
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

// Zero and negative durations both give "0s". Other values list their non-zero parts from large to
// small: 90061.5 seconds become "1day 1h 1m 1s 500ms".
std::string format_duration(std::chrono::nanoseconds d) {
  std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  if (ns == 0) return "0s";
  std::uint64_t secs = ns / kSec;
  std::uint64_t sub = ns % kSec;
  struct Part {
    std::uint64_t value;
    std::string_view one, many;
  };
  std::uint64_t years = secs / 31557600;
  secs %= 31557600;
  std::uint64_t months = secs / 2630016;
  secs %= 2630016;
  std::uint64_t days = secs / 86400;
  secs %= 86400;
  // Years, months and days have been taken out of secs by now, so the hours stay below 24. Only
  // those three have a plural form.
  Part parts[] = {
      {years, "year", "years"},      {months, "month", "months"},     {days, "day", "days"},
      {secs / 3600, "h", "h"},       {secs % 3600 / 60, "m", "m"},    {secs % 60, "s", "s"},
      {sub / 1'000'000, "ms", "ms"}, {sub / 1000 % 1000, "us", "us"}, {sub % 1000, "ns", "ns"}};
  std::string out;
  for (const auto& p : parts) {
    if (p.value == 0) continue;
    if (!out.empty()) out += ' ';
    out += fmt::format("{}{}", p.value, p.value > 1 ? p.many : p.one);
  }
  return out;
}

// Divides by 1024 until the value drops below it: 1536 gives "1.5 KiB". Anything under 1024 is
// printed as whole bytes without a decimal.
std::string format_byte_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::string_view kUnitNames[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(bytes);
  std::size_t u = 0;
  v /= 1024;
  // The second condition keeps the index inside the table. Even the largest input, at 16.0 EiB,
  // ends on the last name.
  while (v >= 1024 && u + 1 < std::size(kUnitNames)) {
    v /= 1024;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, kUnitNames[u]);
}

std::string format_count(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three. For 1234567 that is
    // at i = 1 and i = 4, giving "1,234,567"; the check on i avoids a leading comma for "123".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace tavrine_agent::agent::bundle
