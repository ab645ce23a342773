/*
 * Encodes bytes as base32 by shifting them into an accumulator and emitting a symbol whenever five
 * bits are waiting.
 */
#include "base/base32.hpp"

namespace base {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
}  // namespace

std::string base32_encode(std::span<const std::uint8_t> bytes, Base32Padding padding) {
  std::string out;
  out.reserve((bytes.size() + 4) / 5 * 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    // Overflow drops only bits already written, since at most 12 are pending here.
    acc = acc << 8 | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[acc >> bits & 31]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[acc << (5 - bits) & 31]);
  if (padding == Base32Padding::kPadded) {
    while (out.size() % 8 != 0) out.push_back('=');
  }
  return out;
}

}  // namespace base
