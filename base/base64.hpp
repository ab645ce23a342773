// Base64 of RFC 4648: the standard alphabet ("+", "/") and the URL-safe one ("-", "_"), with or
// without "=" padding.
//
// Decoding is strict and canonical: a symbol outside the alphabet, an impossible length, padding
// where the mode refuses it (or missing where the mode requires it), and a last symbol whose unused
// low bits are not zero all fail. Pure functions, callable from any thread.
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

enum class Base64Alphabet { kStandard, kUrlSafe };

// Whether encoding writes "=" padding.
enum class Base64Padding { kNone, kPadded };

// What decoding does with "=" padding: refuse it anywhere, require it (length a multiple of 4),
// or take either form.
enum class Base64DecodePadding { kRefuse, kRequire, kAccept };

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet,
                          Base64Padding padding);
// URL-safe alphabet, no padding: the form of shared secrets, signatures and join keys.
std::string base64url_encode(std::span<const std::uint8_t> bytes);

// Why a text does not decode. Display texts:
//   kInvalidSymbol     "Invalid symbol {}, offset {}."       byte value in decimal, its offset
//   kInvalidLength     "Invalid input length: {}"           number of symbols before any padding
//   kInvalidLastSymbol "Invalid last symbol {}, offset {}."  the last symbol has non-zero spare
//   bits kInvalidPadding    "Invalid padding"
// Checks run in that order of precedence: symbols (the first bad one, from the start; a "=" that
// is followed by anything but "=" is a bad symbol), length, padding, last symbol.
struct Base64Error {
  enum class Kind { kInvalidSymbol, kInvalidLength, kInvalidLastSymbol, kInvalidPadding };
  Kind kind = Kind::kInvalidSymbol;
  std::uint8_t symbol = 0;  // kInvalidSymbol, kInvalidLastSymbol
  std::size_t offset = 0;   // kInvalidSymbol, kInvalidLastSymbol: offset in the text
  std::size_t length = 0;   // kInvalidLength

  std::string message() const;
  friend bool operator==(const Base64Error&, const Base64Error&) = default;
};

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text,
                                                                    Base64Alphabet alphabet,
                                                                    Base64DecodePadding padding);
// URL-safe alphabet, padding refused.
std::expected<std::vector<std::uint8_t>, Base64Error> base64url_decode(std::string_view text);

}  // namespace base

template <>
struct fmt::formatter<base::Base64Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const base::Base64Error& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
