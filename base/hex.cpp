#include "base/hex.hpp"

namespace base {
namespace {

constexpr char kLower[] = "0123456789abcdef";
constexpr char kUpper[] = "0123456789ABCDEF";

std::string encode(std::span<const std::uint8_t> bytes, const char* digits) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return out;
}

int digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Validates every character first so that a failed decode writes nothing.
std::expected<void, HexError> check_digits(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (digit_value(text[i]) < 0) {
      return std::unexpected(
          HexError{HexError::Kind::kInvalidCharacter, static_cast<std::uint8_t>(text[i]), i});
    }
  }
  return {};
}

void decode_checked(std::string_view text, std::uint8_t* out) noexcept {
  for (std::size_t i = 0; i < text.size() / 2; ++i) {
    out[i] =
        static_cast<std::uint8_t>(digit_value(text[2 * i]) << 4 | digit_value(text[2 * i + 1]));
  }
}

}  // namespace

std::string hex_encode_lower(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kLower);
}
std::string hex_encode_upper(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kUpper);
}

void hex_append_lower(std::span<const std::uint8_t> bytes, std::string& out) {
  out.reserve(out.size() + bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kLower[b >> 4]);
    out.push_back(kLower[b & 0x0f]);
  }
}

std::string HexError::message() const {
  switch (kind) {
    case Kind::kInvalidLength:
      return "Invalid hex string length";
    case Kind::kInvalidCharacter:
      return fmt::format("Invalid hex character: {}", byte);
  }
  return "Invalid hex string length";
}

std::expected<std::vector<std::uint8_t>, HexError> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(HexError{});
  if (auto ok = check_digits(text); !ok) return std::unexpected(ok.error());
  std::vector<std::uint8_t> out(text.size() / 2);
  decode_checked(text, out.data());
  return out;
}

std::expected<void, HexError> hex_decode_to(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) return std::unexpected(HexError{});
  if (auto ok = check_digits(text); !ok) return std::unexpected(ok.error());
  decode_checked(text, out.data());
  return {};
}

}  // namespace base
