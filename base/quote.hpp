// Texts in their debug form, as error messages show a value that came from outside.
#pragma once

#include <string>
#include <string_view>

namespace base {

// `text` in double quotes, with `"`, `\`, line feed, carriage return, tab and NUL escaped by
// backslash and other control characters as `\u{hex}`.
std::string debug_quoted(std::string_view text);

}  // namespace base
