// Windows strings: UTF-16 to and from UTF-8. Ill-formed input (an unpaired surrogate, a bad
// UTF-8 sequence) becomes U+FFFD rather than failing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

std::u16string to_utf16(std::string_view utf8);
std::string from_utf16(std::u16string_view utf16);
// The text of `units` up to its first NUL, or all of it when there is none.
std::string from_utf16_until_nul(std::u16string_view units);
// A NUL-terminated string read up to its NUL, at most `max_units` units.
std::string from_utf16_cstr(const char16_t* text,
                            std::size_t max_units = static_cast<std::size_t>(-1));

}  // namespace platform
