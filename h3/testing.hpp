// Test helpers for the sans-I/O parts of the HTTP/3 layer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/fatal.hpp"
#include "base/hex.hpp"
#include "h3/frame.hpp"

namespace h3::testing {

// Bytes from hex digits; spaces are ignored.
inline Bytes hex(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c != ' ') digits.push_back(c);
  auto v = base::hex_decode(digits);
  if (!v) base::fatal("bad hex in a test");
  return Bytes(std::move(*v));
}

// One frame: type, length, payload.
inline std::vector<std::uint8_t> frame_bytes(std::uint64_t type, std::string_view payload) {
  std::vector<std::uint8_t> out;
  append_frame_header(out, type, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline std::string str(const Bytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace h3::testing
