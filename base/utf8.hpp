// UTF-8 well-formedness, for text that arrives from outside (files, environment, command lines,
// protobuf strings).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

// True when `bytes` are well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence. Callable from any thread; never allocates.
bool is_utf8(std::span<const std::uint8_t> bytes) noexcept;

inline bool is_utf8(std::string_view text) noexcept {
  return is_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// `bytes` with every ill-formed sequence replaced by U+FFFD, one per maximal subpart, as a UTF-8
// decoder reads them.
std::string utf8_lossy(std::string_view bytes);

}  // namespace base
