// Helpers shared by this folder's tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorel_proto::testing {

// Accepts either letter case and skips every character that is not a hex digit, so "0a 1B" gives
// 0x0a, 0x1b. A trailing unpaired digit yields no byte: "abc" gives just 0xab.
inline std::vector<std::uint8_t> from_hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (char c : h) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    // -1 marks that no high digit is pending.
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(const std::vector<std::uint8_t>& v) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto b : v) {
    // High nibble first, matching from_hex.
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

}  // namespace quorel_proto::testing
