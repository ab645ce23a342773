// Durations as the user types and reads them ("1m 30s", "90s", "1500ms"), and byte sizes and
// counts as the bundle commands print them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tavrine_agent::agent::bundle {

// Terms of a whole number and a unit (ns .. years), optionally separated by white space, added
// up. Errors are the reader's messages ("value was empty", "invalid character at 3", ...); a sum
// that does not fit in 64 bits of nanoseconds is "number is too large ...".
std::expected<std::chrono::nanoseconds, std::string> parse_duration(std::string_view text);
// The non-zero components from years down to nanoseconds, separated by one blank ("1h 2m 5s",
// "2days"); zero is "0s".
std::string format_duration(std::chrono::nanoseconds d);
// "512 B", "1.5 KiB", ... "EiB".
std::string format_byte_size(std::uint64_t bytes);
// "12,345".
std::string format_count(std::uint64_t n);

}  // namespace tavrine_agent::agent::bundle
