// Broken invariants: `fatal` writes one line to standard error and aborts the process.
//
// For states the program built itself and that cannot happen (a value we made that does not encode,
// a lookup that cannot miss), never for bad outside input, which gets an error value. Callable from
// any thread; the line is written with a single write so that concurrent lines do not interleave.
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace base {

// Writes `message` and a line feed to standard error, then aborts. Never returns.
[[noreturn]] void fatal(std::string_view message) noexcept;

// fmt-style: `fatal("index {} out of range", i)`.
template <typename... Args>
requires(sizeof...(Args) > 0)
    [[noreturn]] void fatal(fmt::format_string<Args...> format, Args&&... args) noexcept {
  // Formatting may throw (allocation); failing to format must still end the process.
  try {
    fatal(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
  } catch (...) {
    const fmt::string_view raw = format;
    fatal(std::string_view(raw.data(), raw.size()));
  }
}

}  // namespace base
