// Hexadecimal text of byte strings: two digits a byte, the high digit first, no separators.
//
// Encoding writes lower case (or upper case where asked); decoding accepts both cases. Pure
// functions, callable from any thread.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

std::string hex_encode_lower(std::span<const std::uint8_t> bytes);
std::string hex_encode_upper(std::span<const std::uint8_t> bytes);
// Appends the lower-case text to `out` (no temporary string).
void hex_append_lower(std::span<const std::uint8_t> bytes, std::string& out);

// Why a text is not the hexadecimal form asked for. Display texts:
//   kInvalidLength    "Invalid hex string length"
//   kInvalidCharacter "Invalid hex character: {}" with the offending byte's value in decimal
struct HexError {
  enum class Kind { kInvalidLength, kInvalidCharacter };
  Kind kind = Kind::kInvalidLength;
  std::uint8_t byte = 0;     // kInvalidCharacter: the first byte that is not a digit
  std::size_t position = 0;  // kInvalidCharacter: its offset in the text

  std::string message() const;
  friend bool operator==(const HexError&, const HexError&) = default;
};

// Decodes a text of even length. An odd length is kInvalidLength; otherwise the first non-digit
// (scanning from the start) is reported.
std::expected<std::vector<std::uint8_t>, HexError> hex_decode(std::string_view text);

// Decodes exactly `out.size()` bytes: the text must be 2 * out.size() characters long, else
// kInvalidLength (checked before any character). On failure `out` is left unchanged.
std::expected<void, HexError> hex_decode_to(std::string_view text, std::span<std::uint8_t> out);

}  // namespace base

template <>
struct fmt::formatter<base::HexError> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const base::HexError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
