/*
 * Two independent single-pass scanners accept the same sequences by different means. The first
 * decodes each code point and checks its value afterwards; the second bounds the second byte up
 * front, so it knows where an ill-formed sequence stops. They share no code, so a change to the
 * accepted set must be made in both.
 */
#include "base/utf8.hpp"

#include <cstring>
#include <string>

namespace base {

bool is_utf8(std::span<const std::uint8_t> bytes) noexcept {
  const std::uint8_t* s = bytes.data();
  const std::size_t len = bytes.size();
  std::size_t i = 0;
  while (i < len) {
    // ASCII fast path, eight bytes at a time.
    while (i + 8 <= len) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      // A high bit anywhere leaves i at the block's start; the code below steps over leading ASCII
      // singly.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= len) break;
    std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    if (b >= 0xc2 && b <= 0xdf) {
      n = 1;
      cp = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
      n = 2;
      cp = b & 0x0f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      n = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    // i + n indexes the sequence's last byte, so this keeps the reads below in bounds.
    if (i + n >= len) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      std::uint8_t c = s[i + k];
      if ((c & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    // Two-byte forms need no minimum, as leads C0 and C1 were refused above.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t needed = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      needed = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      needed = 2;
      if (c == 0xE0) lo = 0xA0;
      // ED A0 80 fails at A0, so each of its three bytes yields its own replacement.
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      needed = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 0; k < needed; ++k, ++j) {
      const auto b = j < in.size() ? static_cast<unsigned char>(in[j]) : 0;
      if (j >= in.size() || b < lo || b > hi) {
        ok = false;
        break;
      }
      lo = 0x80;
      hi = 0xBF;
    }
    if (ok) {
      out.append(in.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    // On failure j rests on the offending byte, which is read again as a lead.
    i = j;
  }
  return out;
}

}  // namespace base
