/*
 * Converts between bytes and base64 text in either of two alphabets. Encoding reads three bytes at
 * a time as one 24-bit number and cuts it into four symbols, with a separate step for a shorter
 * remainder. Decoding checks the whole text first and builds the output only once the checks have
 * passed, so an error never follows partial work. Its lookup tables are derived from the encoding
 * alphabets at compile time.
 */
#include "base/base64.hpp"

#include <array>

namespace base {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<std::int8_t, 256>;

// Inverts an alphabet: the entry at a symbol's byte value is its 6-bit value. Bytes outside the
// alphabet hold -1, because 0 is already the value of 'A'.
constexpr DecodeTable make_table(const char* alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr DecodeTable kStandardTable = make_table(kStandard);
constexpr DecodeTable kUrlSafeTable = make_table(kUrlSafe);

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet,
                          Base64Padding padding) {
  const char* sym = alphabet == Base64Alphabet::kStandard ? kStandard : kUrlSafe;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v =
        std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out.push_back(sym[v >> 18 & 63]);
    out.push_back(sym[v >> 12 & 63]);
    out.push_back(sym[v >> 6 & 63]);
    out.push_back(sym[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest != 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(sym[v >> 18 & 63]);
    // With one byte left, this symbol carries its low two bits and four zero bits: "f" is 0x66,
    // which gives 25 and 32, so "Zg".
    out.push_back(sym[v >> 12 & 63]);
    if (rest == 2) out.push_back(sym[v >> 6 & 63]);
    if (padding == Base64Padding::kPadded) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return base64_encode(bytes, Base64Alphabet::kUrlSafe, Base64Padding::kNone);
}

std::string Base64Error::message() const {
  switch (kind) {
    case Kind::kInvalidSymbol:
      return fmt::format("Invalid symbol {}, offset {}.", symbol, offset);
    case Kind::kInvalidLength:
      return fmt::format("Invalid input length: {}", length);
    case Kind::kInvalidLastSymbol:
      return fmt::format("Invalid last symbol {}, offset {}.", symbol, offset);
    case Kind::kInvalidPadding:
      return "Invalid padding";
  }
  return "Invalid padding";
}

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text,
                                                                    Base64Alphabet alphabet,
                                                                    Base64DecodePadding padding) {
  using Kind = Base64Error::Kind;
  const DecodeTable& table = alphabet == Base64Alphabet::kStandard ? kStandardTable : kUrlSafeTable;

  // Symbols: everything before the first "=" must be in the alphabet, everything after it "=".
  std::size_t data_len = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    if (c == '=') {
      data_len = i;
      break;
    }
    if (table[c] < 0) return std::unexpected(Base64Error{Kind::kInvalidSymbol, c, i, 0});
  }
  for (std::size_t i = data_len; i < text.size(); ++i) {
    if (text[i] != '=') {
      // The error names the first "=", not the character after it: "ab=d" reports symbol 61 at
      // offset 2.
      return std::unexpected(Base64Error{Kind::kInvalidSymbol, '=', data_len, 0});
    }
  }
  const std::size_t pad_len = text.size() - data_len;
  const std::size_t tail = data_len % 4;

  // One leftover symbol holds six bits, too few for a byte. This runs before the padding checks,
  // so "abcde===" reports length 5.
  if (tail == 1) return std::unexpected(Base64Error{Kind::kInvalidLength, 0, 0, data_len});

  // Two leftover symbols need two "=" and three need one; a tail of one has already returned.
  const std::size_t canonical_pad = tail == 0 ? 0 : 4 - tail;
  switch (padding) {
    case Base64DecodePadding::kRefuse:
      if (pad_len != 0) return std::unexpected(Base64Error{Kind::kInvalidPadding});
      break;
    case Base64DecodePadding::kRequire:
      if (pad_len != canonical_pad) return std::unexpected(Base64Error{Kind::kInvalidPadding});
      break;
    case Base64DecodePadding::kAccept:
      if (pad_len != 0 && pad_len != canonical_pad) {
        return std::unexpected(Base64Error{Kind::kInvalidPadding});
      }
      break;
  }

  if (tail != 0) {
    const auto last = static_cast<std::uint8_t>(text[data_len - 1]);
    // Two symbols hold 12 bits, four more than one byte needs; three hold 18, two more than two
    // bytes need. 'R' is 17, or 010001, so "QR" fails on its lowest bit, while "QQ" passes.
    const int spare_mask = tail == 2 ? 0x0f : 0x03;
    if ((table[last] & spare_mask) != 0) {
      return std::unexpected(Base64Error{Kind::kInvalidLastSymbol, last, data_len - 1, 0});
    }
  }

  std::vector<std::uint8_t> out;
  out.reserve(data_len / 4 * 3 + (tail == 0 ? 0 : tail - 1));
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    // The first loop has ruled out -1 for these symbols, so the cast cannot flood the accumulator
    // with sign bits.
    acc = acc << 6 | static_cast<std::uint32_t>(table[static_cast<std::uint8_t>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Bits above the low eight were written earlier, and the cast drops them.
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, Base64Error> base64url_decode(std::string_view text) {
  return base64_decode(text, Base64Alphabet::kUrlSafe, Base64DecodePadding::kRefuse);
}

}  // namespace base
