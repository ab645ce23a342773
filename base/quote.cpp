/*
 * Builds the quoted form byte by byte, so multi-byte UTF-8 characters pass through unchanged.
 */
#include "base/quote.hpp"

#include <fmt/format.h>

namespace base {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Where `char` is signed, bytes from 0x80 up are negative and would count as below 0x20; the
    // unsigned copy keeps them out of the escape branch.
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace base
